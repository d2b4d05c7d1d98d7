// The PST store: opening (by content, with the password check), the
// transaction that every change joins, durability and identifiers.
#include "internal.h"

#include "store/datafile/datafile.h"
#include "store/pst/ndb/format.h"
#include "store/pst/ndb/ndb.h"
#include "store/syserror.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QRandomGenerator>

namespace store::pststore {

using namespace pst::messaging::schema;

namespace {

QMutex promptLock;
PstPasswordPrompt &prompt()
{
    static PstPasswordPrompt p;
    return p;
}

}  // namespace

ItemType itemTypeOfClass(const QString &messageClass)
{
    for (int t = olAppointmentItem; t <= olNoteItem; ++t) {
        const QString c = messageClassOf(ItemType(t));
        if (messageClass.startsWith(c, Qt::CaseInsensitive) &&
            (messageClass.size() == c.size() || messageClass.at(c.size()) == QLatin1Char('.')))
            return ItemType(t);
    }
    return olMailItem;
}

// A failed system call on the file, with its errno: the user reads the
// cause ("spazio esaurito sul dispositivo"), the run tells a full disk.
static Error failureOf(const QString &path, const pst::ndb::SystemError &e)
{
    return Error(errorKindOf(e.error()), QStringLiteral("Il file PST %1: %2").arg(path, systemReason(e.error())), e.error());
}

[[noreturn]] void rethrow(const QString &path)
{
    try {
        throw;
    } catch (const pst::ndb::SystemError &e) {
        throw failureOf(path, e);
    } catch (const pst::ndb::Error &e) {
        throw Error(ErrorKind::Temporary,
                    QStringLiteral("Il file PST %1 non si può leggere o scrivere (%2)").arg(path, QString::fromUtf8(e.what())));
    } catch (const pst::ltp::FormatError &e) {
        throw Error(ErrorKind::InvalidData,
                    QStringLiteral("Il file PST %1 è danneggiato (%2)").arg(path, QString::fromUtf8(e.what())));
    } catch (const std::out_of_range &) {
        throw Error(ErrorKind::NotFound, QStringLiteral("L'elemento o la cartella non esiste più"));
    } catch (const std::length_error &e) {
        throw Error(ErrorKind::NotPossible,
                    QStringLiteral("Il file PST %1 non può contenere questo (%2)").arg(path, QString::fromUtf8(e.what())));
    } catch (const std::invalid_argument &e) {
        throw Error(ErrorKind::NotPossible,
                    QStringLiteral("Il file PST %1 non può contenere questo (%2)").arg(path, QString::fromUtf8(e.what())));
    }
}

PstStore::PstStore(const QString &path, std::unique_ptr<pst::messaging::MessageStore> store, const QString &displayName)
    : path_(path), displayName_(displayName), ms_(std::move(store))
{
    storeId_ = QByteArray(reinterpret_cast<const char *>(ms_->uid().data()), 16).toHex().toUpper();
    top_ = ms_->ipmSubtree();
    writable_ = ms_->writable();
}

Error ansiDataFileRefusal(const QString &path)
{
    return Error::told(ErrorKind::NotPossible,
                       QStringLiteral("Il file \"%1\" è un file di Outlook 97-2002 (ANSI): non può ricevere "
                                      "messaggi. Scegliere un file di Outlook 2003 o successivo, o un nome nuovo.")
                           .arg(path));
}

std::optional<Error> PstStore::refusalAsDataFile() const
{
    if (writable_)
        return std::nullopt;
    return ansiDataFileRefusal(path_);
}

void PstStore::requireWritable() const
{
    // Only ANSI files are opened for reading: this layer reads them, and
    // writing them is a format it does not make.
    if (!writable_)
        throw Error::told(ErrorKind::NotPossible,
                          QStringLiteral("il file \"%1\" è un file di Outlook 97-2002 (ANSI), che si può leggere "
                                         "e archiviare ma non modificare")
                              .arg(path_));
}

PstStore::~PstStore()
{
    if (ms_)
        ignoreFailure([&] { read([&] { ms_->close(); }); });
}

pst::messaging::MessageStore &PstStore::ms()
{
    if (!ms_)
        throw Error(ErrorKind::NotPossible, QStringLiteral("Il file dati %1 è chiuso").arg(path_));
    return *ms_;
}

FolderPtr PstStore::root()
{
    return folder(top_);
}

bool PstStore::hasFolder(Nid nid)
{
    return read([&] {
        if (!ms().hasFolder(nid))
            return false;
        // Only the IPM subtree and what lies below it: the search root and
        // the other folders beside it are the file's own business.
        for (Nid at = nid; ; at = ms().parentOf(at)) {
            if (at == top_)
                return true;
            if (at == ms().parentOf(at))
                return false;
        }
    });
}

FolderPtr PstStore::folder(Nid nid)
{
    if (!hasFolder(nid))
        throw Error(ErrorKind::NotFound, QStringLiteral("La cartella non esiste più"));
    return std::make_shared<PstFolder>(self(), nid);
}

ItemPtr PstStore::item(Nid nid)
{
    if (hidden(nid))
        throw Error(ErrorKind::NotFound, QStringLiteral("L'elemento non esiste più"));
    return read([&]() -> ItemPtr {
        if (!ms().folderOf(nid))
            throw Error(ErrorKind::NotFound, QStringLiteral("L'elemento non esiste più"));
        const pst::ltp::PropertySet p = ms().messageProperties(nid);
        const std::int64_t size = p.int32(PidTagMessageSize).value_or(0);
        // The source read with the properties is kept for the item's first
        // look at its message: a proof reads the message from the file once.
        QByteArray source;
        if (const auto tag = sourceTag(false))
            if (const pst::Bytes *bytes = p.get(*tag))
                source = QByteArray(reinterpret_cast<const char *>(bytes->data()), qsizetype(bytes->size()));
        return std::make_shared<PstItem>(self(), nid, recordOf(p), size, std::move(source));
    });
}

MessageRecord recordOf(const pst::ltp::PropertySet &p)
{
    MessageRecord meta;
    meta.messageClass = QString::fromStdString(p.string(PidTagMessageClass).value_or("IPM.Note"));
    meta.type = itemTypeOfClass(meta.messageClass);
    meta.subject = QString::fromStdString(pst::messaging::subjectText(p.string(PidTagSubject).value_or(std::string())));
    const auto timeOf = [&](PropTag tag) {
        const auto ft = p.int64(tag);
        return ft ? QDateTime::fromMSecsSinceEpoch((*ft - 116444736000000000ll) / 10000) : QDateTime();
    };
    meta.created = timeOf(PidTagCreationTime);
    meta.modified = timeOf(PidTagLastModificationTime);
    if (meta.type == olMailItem) {
        const QDateTime received = timeOf(PidTagMessageDeliveryTime);
        meta.received = received.isValid() ? received : meta.created;
        meta.flagStatus = p.int32(kFlagStatus).value_or(0);
    }
    meta.unread = !(p.int32(PidTagMessageFlags).value_or(kMessageFlagRead) & kMessageFlagRead);
    return meta;
}

ItemPtr PstStore::itemById(const QString &entryId)
{
    const auto nid = parseEntryId(entryId, storeId_, kItemKind);
    if (!nid || *nid <= 0 || *nid > 0xFFFFFFFFll)
        throw Error(ErrorKind::NotFound, QStringLiteral("Nessun elemento ha l'identificativo %1").arg(entryId));
    return item(Nid(*nid));
}

FolderPtr PstStore::folderById(const QString &entryId)
{
    const auto nid = parseEntryId(entryId, storeId_, kFolderKind);
    if (!nid || *nid <= 0 || *nid > 0xFFFFFFFFll)
        throw Error(ErrorKind::NotFound, QStringLiteral("Nessuna cartella ha l'identificativo %1").arg(entryId));
    return folder(Nid(*nid));
}

std::optional<PropTag> PstStore::sourceTag(bool assign)
{
    if (sourceTag_)
        return sourceTag_;
    const auto id = assign ? std::optional(ms().namedProperty(sourceProperty())) : ms().findNamedProperty(sourceProperty());
    if (id)
        sourceTag_ = pst::ltp::makeTag(*id, pst::ltp::PtypBinary);
    return sourceTag_;
}

void PstStore::lostTransaction(const QString &cause, std::optional<int> err)
{
    // Only writes that were reported done are lost: a change that failed
    // half-way on a transaction that held nothing else leaves nothing.
    const bool hadWrites = doneWrites_ > 0;
    doneWrites_ = 0;
    if (ms_)
        ignoreFailure([&] { read([&] { ms_->rollback(); }); });
    fresh_.clear();
    sourceTag_.reset();  // a tag assigned in the lost transaction is gone
    // A store opened on its own (no namespace) has nothing waiting on it.
    ignoreFailure([&] { durability().abandon(); });
    if (hadWrites && !lost_)
        lost_ = err ? Error(ErrorKind::Temporary,
                            QStringLiteral("Le scritture nel file dati %1 sono andate perse: %2").arg(path_, cause), *err)
                    : Error(ErrorKind::Temporary,
                            QStringLiteral("Le scritture nel file dati %1 sono andate perse: %2").arg(path_, cause));
}

void PstStore::write(bool addition, const std::function<void()> &change)
{
    ms();
    requireWritable();
    try {
        change();
    } catch (const Error &e) {
        lostTransaction(e.message());
        throw;
    } catch (const std::bad_alloc &) {
        lostTransaction(QStringLiteral("memoria insufficiente"));
        throw;
    } catch (const pst::ndb::SystemError &e) {
        const Error failure = failureOf(path_, e);
        lostTransaction(failure.message(), e.error());
        throw failure;
    } catch (const std::exception &e) {
        lostTransaction(QString::fromUtf8(e.what()));
        rethrow(path_);
    }
    ++doneWrites_;
    if (addition)
        ignoreFailure([&] { durability().pendingWrite(this); });
}

void PstStore::beforeDeleting(Nid message)
{
    if (!fresh_.count(message))
        durability().barrier();
}

ItemPtr PstStore::insert(Nid folder, const MessageRecord &record)
{
    Nid nid = 0;
    std::int64_t size = 0;
    write(true, [&] {
        pst::messaging::Message content = contentOf(record, *sourceTag(true));
        size = content.properties.int32(PidTagMessageSize).value_or(0);
        nid = ms().addMessage(folder, std::move(content));
        fresh_.insert(nid);
    });
    // A long run of new messages (an archive of a large folder waits for
    // one sync at its end) is committed in parts: what a transaction keeps
    // in memory until its commit (its new blocks and nodes, the changes of
    // the trees) stays bounded, whatever the number of messages. Each part
    // is a whole commit (a crash leaves it or the one before); a part that
    // fails loses the writes since the last one, as a failed sync would,
    // and the next sync says so.
    if (ms_->pendingBytes() >= kPstPartBytes)
        commitOpen();
    // The item as the file lists it, without reading back what was just
    // written (a proof reads it from the file).
    MessageRecord meta = record;
    meta.mime.clear();
    return std::make_shared<PstItem>(self(), nid, std::move(meta), size, record.mime);
}

void PstStore::commitOpen()
{
    try {
        ms_->commit();
    } catch (const pst::ndb::SystemError &e) {
        const Error failure = failureOf(path_, e);
        lostTransaction(failure.message(), e.error());
        throw Error(failure.kind(),
                    QStringLiteral("Il file dati %1 non è stato scritto: %2").arg(path_, systemReason(e.error())),
                    e.error());
    } catch (const std::exception &e) {
        const QString cause = QString::fromUtf8(e.what());
        lostTransaction(cause);
        throw Error(ErrorKind::Temporary, QStringLiteral("Il file dati %1 non è stato scritto: %2").arg(path_, cause));
    }
    fresh_.clear();
    doneWrites_ = 0;
}

void PstStore::sync()
{
    if (ms_ && ms_->changed()) {
        try {
            commitOpen();
        } catch (const Error &) {
            lost_.reset();  // the failure says it
            throw;
        }
    }
    fresh_.clear();
    doneWrites_ = 0;
    if (lost_)
        throw std::exchange(lost_, std::nullopt).value();
}

void PstStore::close()
{
    if (!ms_)
        return;
    sync();
    ignoreFailure([&] { durability().forget(this); });
    read([&] { ms_->close(); });
    ms_.reset();
}

void PstStore::copyContents(Folder &source, Nid to, bool subfolders)
{
    std::vector<FolderPtr> subs;
    if (subfolders) {
        FoldersPtr list = source.Folders();
        const int count = list->Count();
        for (int i = 1; i <= count; ++i)
            subs.push_back(list->Item(i));
    }
    const bool sameStore = source.StoreID() == storeId_;
    ItemsPtr items = source.Items();
    const int count = items->Count();
    for (int i = 1; i <= count; ++i) {
        ItemPtr item = items->Item(i);
        if (sameStore)
            if (auto *mine = dynamic_cast<PstItem *>(item.get()); mine && !mine->changed()) {
                const auto nid = parseEntryId(item->EntryID(), storeId_, kItemKind);
                fresh_.insert(ms().copyMessage(Nid(*nid), to));
                continue;
            }
        fresh_.insert(ms().addMessage(to, contentOf(recordOf(*item), *sourceTag(true))));
    }
    for (const FolderPtr &sub : subs) {
        const Nid made = ms().addFolder(to, sub->Name().toStdString(),
                                        pst::messaging::containerClassOf(sub->DefaultItemType()));
        copyContents(*sub, made, true);
    }
}

void PstStore::keepWithoutCounterpart(Nid replaced, Nid copy)
{
    // A message of the old copy has a counterpart in the new one when the
    // new one holds its bytes, or the same message in another form (a
    // compressed duplicate): the same Message-ID and received time.
    struct Seen {
        QByteArray digest;
        QByteArray messageId;
        QDateTime received;
    };
    const auto seen = [&](Nid message) {
        ItemPtr it = item(message);
        const MessageRecord r = recordOf(*it);
        Seen s{sha256Of(r.mime), {}, r.received.value_or(QDateTime())};
        const QList<QByteArray> lines = headerBlockOf(*it).split('\n');
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines[i].size() >= 11 && lines[i].left(11).toLower() == "message-id:") {
                QByteArray value = lines[i].mid(11);
                for (qsizetype j = i + 1; j < lines.size() && !lines[j].isEmpty() && (lines[j][0] == ' ' || lines[j][0] == '\t'); ++j)
                    value += lines[j];
                s.messageId = value.simplified();
                break;
            }
        return s;
    };
    // The copy's messages are read only when the old copy has messages to
    // match (a whole-folder copy usually replaces an empty mirror folder).
    std::vector<Nid> old;
    for (const pst::ltp::Table::Row &row : ms().contents(replaced))
        old.push_back(row.id);
    QSet<QByteArray> digests;
    QSet<QByteArray> sameMessage;  // Message-ID and received time
    if (!old.empty())
        for (const pst::ltp::Table::Row &row : ms().contents(copy)) {
            const Seen s = seen(row.id);
            digests.insert(s.digest);
            if (!s.messageId.isEmpty() && s.received.isValid())
                sameMessage.insert(s.messageId + '\0' + QByteArray::number(s.received.toSecsSinceEpoch()));
        }
    std::vector<Nid> keep;
    for (Nid id : old) {
        const Seen s = seen(id);
        const bool counterpart =
            digests.contains(s.digest) ||
            (!s.messageId.isEmpty() && s.received.isValid() &&
             sameMessage.contains(s.messageId + '\0' + QByteArray::number(s.received.toSecsSinceEpoch())));
        if (!counterpart)
            keep.push_back(id);
    }
    for (Nid message : keep)
        ms().moveMessage(message, copy);
    // Subfolders that hold a message at any depth move into the copy.
    const std::function<bool(Nid)> holds = [&](Nid f) {
        if (!ms().contents(f).empty())
            return true;
        for (Nid sub : ms().subfolders(f))
            if (holds(sub))
                return true;
        return false;
    };
    for (Nid sub : ms().subfolders(replaced)) {
        if (!holds(sub))
            continue;
        // Carried over folder by folder: the file has no way to give a
        // folder another parent in place.
        const std::function<void(Nid, Nid)> carry = [&](Nid from, Nid into) {
            QStringList taken;
            for (Nid s : ms().subfolders(into))
                taken << QString::fromStdString(ms().folderProperties(s).string(PidTagDisplayName).value_or(""));
            const QString name = QString::fromStdString(ms().folderProperties(from).string(PidTagDisplayName).value_or(""));
            const Nid made = ms().addFolder(into, uniqueName(name, [&](const QString &n) { return taken.contains(n); }).toStdString(),
                                            ms().folderProperties(from).string(PidTagContainerClass).value_or(""));
            std::vector<Nid> messages;
            for (const pst::ltp::Table::Row &row : ms().contents(from))
                messages.push_back(row.id);
            for (Nid m : messages)
                ms().moveMessage(m, made);
            for (Nid s : ms().subfolders(from))
                carry(s, made);
        };
        carry(sub, copy);
    }
}

}  // namespace store::pststore

namespace store {

void setPstPasswordPrompt(PstPasswordPrompt p)
{
    QMutexLocker lock(&pststore::promptLock);
    pststore::prompt() = std::move(p);
}

std::uint32_t pstPasswordCrc(const QString &password)
{
    // The file's own CRC, over the password's Latin-1 bytes.
    const QByteArray bytes = password.toLatin1();
    return pst::ndb::format::crc(reinterpret_cast<const std::uint8_t *>(bytes.constData()), std::size_t(bytes.size()));
}

BackendPtr openPstStore(const QString &path, bool create, const QString &displayName, PstUse use)
{
    using pststore::PstStore;
    const std::string file = QFile::encodeName(path).toStdString();
    std::unique_ptr<pst::messaging::MessageStore> ms;
    try {
        if (!QFileInfo::exists(path)) {
            if (!create)
                throw Error(ErrorKind::NotFound, QStringLiteral("Il file dati %1 non esiste").arg(path));
            std::array<std::uint8_t, 16> uid;
            QRandomGenerator::system()->generate(uid.begin(), uid.end());
            ms = pst::messaging::MessageStore::create(file, defaultDataFileName().toStdString(), uid,
                                                      std::uint64_t(QDateTime::currentMSecsSinceEpoch()) * 10000 +
                                                          116444736000000000ull);
        } else {
            const pst::ndb::FileKind kind = pst::ndb::probe(file);
            if (kind == pst::ndb::FileKind::Ansi && use == PstUse::DataFile)
                throw pststore::ansiDataFileRefusal(path);
            if (kind != pst::ndb::FileKind::Unicode && kind != pst::ndb::FileKind::Ansi)
                throw Error::told(ErrorKind::InvalidData,
                                  QStringLiteral("Il file \"%1\" non è un file di dati di Outlook utilizzabile (%2).")
                                      .arg(path, QString::fromStdString(pst::ndb::describe(kind))));
            // An ANSI file is read, never written: it opens without a
            // transaction, and the store refuses every change.
            ms = kind == pst::ndb::FileKind::Ansi ? pst::messaging::MessageStore::openForReading(file)
                                                  : pst::messaging::MessageStore::open(file);
        }
    } catch (const Error &) {
        throw;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const pst::ndb::SystemError &e) {
        throw pststore::failureOf(path, e);
    } catch (const pst::ndb::Error &e) {
        const QString why = QString::fromUtf8(e.what());
        if (why.contains(QLatin1String("lock")))
            throw Error(ErrorKind::InUse,
                        QStringLiteral("Il file dati %1 è aperto da un altro programma").arg(path));
        throw Error(ErrorKind::InvalidData, QStringLiteral("Il file dati %1 non si apre (%2)").arg(path, why));
    } catch (const std::exception &) {
        pststore::rethrow(path);
    }
    if (const auto crc = ms->passwordCrc()) {
        PstPasswordPrompt ask;
        {
            QMutexLocker lock(&pststore::promptLock);
            ask = pststore::prompt();
        }
        const std::optional<QString> given = ask ? ask(path) : std::nullopt;
        if (!given)
            throw Error::told(ErrorKind::Permission,
                              QStringLiteral("Il file \"%1\" è protetto da password: senza la password non può "
                                             "essere aperto.")
                                  .arg(path));
        if (pstPasswordCrc(*given) != *crc)
            throw Error::told(ErrorKind::Permission,
                              QStringLiteral("La password del file \"%1\" non è corretta.").arg(path));
    }
    return std::make_shared<PstStore>(path, std::move(ms), displayName);
}

BackendPtr openDataFileByContent(const QString &path, bool create, const QString &displayName, PstUse use)
{
    QFile f(path);
    if (!f.exists())
        return openPstStore(path, create, displayName, use);
    if (!f.open(QIODevice::ReadOnly))
        throw Error(ErrorKind::Permission, QStringLiteral("Il file dati %1 non si può leggere").arg(path));
    const QByteArray head = f.read(4);
    f.close();
    // "!BDN": the magic of every PST file, Unicode or ANSI.
    if (head == QByteArrayLiteral("!BDN"))
        return openPstStore(path, false, displayName, use);
    return openDataFile(path, false, displayName);
}

}  // namespace store
