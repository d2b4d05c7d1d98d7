// The items of a PST store: item lists and Restrict answered from the
// contents tables, reading, copying, saving, deleting and moving one item.
#include "internal.h"

#include "store/msg/msgfile.h"

namespace store::pststore {

using namespace pst::messaging::schema;

namespace {

std::optional<std::int64_t> secondsOf(const pst::ltp::PropertySet &p, PropTag tag)
{
    const auto ft = p.int64(tag);
    if (!ft)
        return std::nullopt;
    return (*ft - 116444736000000000ll) / 10000000;
}

}  // namespace

PstItems::PstItems(StorePtr store, Nid folder, std::optional<Restriction> restriction)
    : store_(std::move(store)), folder_(folder), restriction_(std::move(restriction))
{
    store_->read([&] {
        const auto &rows = store_->ms().contents(folder_);
        rows_.reserve(rows.size());
        for (const pst::ltp::Table::Row &row : rows) {
            if (pst::messaging::nidType(row.id) != pst::messaging::NidType::NormalMessage || store_->hidden(row.id))
                continue;
            if (restriction_) {
                Restriction::Values v;
                pst::ltp::PropertySet own;
                const auto cellOr = [&](PropTag tag) {
                    if (row.cells.get(tag))
                        return secondsOf(row.cells, tag);
                    if (own.empty())
                        own = store_->ms().messageProperties(row.id);
                    return secondsOf(own, tag);
                };
                const bool mail = itemTypeOfClass(QString::fromStdString(
                                      row.cells.string(PidTagMessageClass).value_or("IPM.Note"))) == olMailItem;
                v.created = cellOr(PidTagCreationTime).value_or(0);
                v.modified = cellOr(PidTagLastModificationTime).value_or(0);
                if (mail)
                    v.received = cellOr(PidTagMessageDeliveryTime).value_or(v.created);
                v.size = row.cells.int32(PidTagMessageSize).value_or(0);
                if (!restriction_->matches(v))
                    continue;
            }
            rows_.push_back(row.id);
        }
    });
}

ItemPtr PstItems::Item(int index)
{
    if (index < 1 || index > Count())
        throw Error(ErrorKind::NotFound, QStringLiteral("Nessun elemento al numero %1").arg(index));
    return store_->item(rows_[std::size_t(index - 1)]);
}

ItemsPtr PstItems::Restrict(const QString &restriction)
{
    Restriction parsed = Restriction::parse(restriction);
    if (restriction_)
        parsed = *restriction_ && parsed;
    return std::make_shared<PstItems>(store_, folder_, std::move(parsed));
}

Nid PstItem::folderNid()
{
    if (store_->hidden(nid_))
        throw Error(ErrorKind::NotFound, QStringLiteral("L'elemento non esiste più"));
    const auto at = store_->read([&] { return store_->ms().folderOf(nid_); });
    if (!at)
        throw Error(ErrorKind::NotFound, QStringLiteral("L'elemento non esiste più"));
    return *at;
}

QByteArray PstItem::loadMime()
{
    folderNid();
    if (!source_.isNull())
        return std::exchange(source_, QByteArray());
    return store_->read([&] {
        if (const auto tag = store_->sourceTag(false)) {
            const pst::ltp::PropertySet p = store_->ms().messageProperties(nid_);
            if (const pst::Bytes *source = p.get(*tag))
                return QByteArray(reinterpret_cast<const char *>(source->data()), qsizetype(source->size()));
        }
        // A message that Outlook wrote: made into MIME from its properties,
        // and kept whole for its message file.
        const pst::messaging::Message m = store_->ms().readMessage(nid_);
        // Only an ANSI file opens without writing: its strings are 8-bit.
        outlook_ = std::make_shared<const msg::MessageData>(
            outlookContent(m, store_->ms().namedProperties(), !store_->ms().writable()));
        return mimeOf(m);
    });
}

bool PstItem::outlookWhole()
{
    source();
    return outlook_ && !changed();
}

void PstItem::SaveAs(const QString &path)
{
    if (!outlookWhole()) {
        MimeItem::SaveAs(path);
        return;
    }
    const MessageRecord &r = meta();
    writeMessageFile(*outlook_, path, r.received && r.received->isValid() ? *r.received : QDateTime());
}

QByteArray PstItem::headerBlock()
{
    if (!outlookWhole())
        return MimeItem::headerBlock();
    return outlook_->properties.string(msg::PR_TRANSPORT_MESSAGE_HEADERS).toUtf8();
}

std::int64_t PstItem::Size()
{
    if (changed())
        return record().mime.size();
    folderNid();
    return size_;
}

ItemPtr PstItem::Copy()
{
    MessageRecord r = record();
    r.created = r.modified = QDateTime::currentDateTime();
    return store_->insert(folderNid(), r);
}

void PstItem::rewrittenAsMime()
{
    // A message that Outlook wrote holds more than its MIME form (the one
    // whose attachments were changed) carries: an RTF-only text, attached
    // messages, an appointment's or a contact's fields. Storing that form
    // in its place would lose them. A file that takes no changes at all
    // says so first: that is the reason whatever the item.
    store_->requireWritable();
    source();
    if (outlook_)
        throw Error::told(ErrorKind::NotPossible,
                          QStringLiteral("l'elemento del file di Outlook non viene modificato: salvarlo così "
                                         "perderebbe parte di ciò che contiene"));
}

void PstItem::Save()
{
    folderNid();
    if (!changed())
        return;
    rewrittenAsMime();
    MessageRecord r = record();
    r.modified = QDateTime::currentDateTime();
    store_->write(true, [&] { store_->ms().replaceMessage(nid_, contentOf(r, *store_->sourceTag(true))); });
    size_ = store_->read([&] { return store_->ms().messageProperties(nid_).int32(PidTagMessageSize).value_or(0); });
    saved(r);
}

void PstItem::keptWhole()
{
    // A message that another program wrote (Outlook) reaches other stores
    // and message files as MIME made from its properties, which does not
    // carry everything such a message may hold (an RTF-only text, attached
    // messages, the fields of an appointment or a contact): its copy is no
    // ground for deleting it.
    const bool ours = store_->read([&] {
        const auto tag = store_->sourceTag(false);
        return tag && store_->ms().messageProperties(nid_).get(*tag) != nullptr;
    });
    if (!ours)
        throw Error::told(ErrorKind::NotPossible,
                          QStringLiteral("l'elemento del file di Outlook non viene cancellato: la sua copia non porta "
                                         "tutto ciò che contiene"));
}

void PstItem::Delete()
{
    folderNid();
    store_->requireWritable();
    keptWhole();
    store_->beforeDeleting(nid_);
    store_->write(false, [&] { store_->ms().deleteMessage(nid_); });
}

ItemPtr PstItem::moveWithinStore(BackendFolder &folder, const MessageRecord &record)
{
    folderNid();
    auto &target = dynamic_cast<PstFolder &>(folder);
    target.DefaultItemType();  // fails when the folder is gone
    if (changed())
        rewrittenAsMime();
    store_->write(true, [&] {
        if (changed())
            store_->ms().replaceMessage(nid_, contentOf(record, *store_->sourceTag(true)));
        store_->ms().moveMessage(nid_, target.nid());
    });
    return store_->item(nid_);
}

ItemPtr PstItem::Move(const FolderPtr &folder)
{
    // A move out of a file that takes no changes would leave the item in
    // two places: refused before anything is copied.
    store_->requireWritable();
    return MimeItem::Move(folder);
}

void PstItem::removeAfterMove()
{
    keptWhole();
    store_->write(false, [&] { store_->ms().deleteMessage(nid_); });
    store_->unhide(nid_);
}

}  // namespace store::pststore
