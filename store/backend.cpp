/*
 * Code that every store backend shares: folder-type and message-class tables, identifier texts
 * that carry a store identifier, unique sibling names, the durability barrier, folder copies
 * across stores, and the MIME-backed item with its attachments and detached copies. A MimeItem
 * opens its message source once through openSource(), and parses it into a MimeMessage only when
 * attachments, full records or message files need it. changed_ stays set from an attachment change
 * until saved(). A move across stores delivers a record to the target, hides the source and hands
 * the source's removal to Durability. Durability runs that removal only after barrier() has synced
 * every store that reported a pending write.
 */
#include "backend.h"

#include "store/mime/mime.h"
#include "store/mime/mimereader.h"
#include "msg/msgfile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <memory>
#include <type_traits>
#include <sys/stat.h>
#include <unistd.h>

#include "syserror.h"

namespace store {

// ---------------------------------------------------------------------------
// Values and failures

std::pair<ItemType, QString> folderTypeInfo(int folderType)
{
    // Each folder type maps to the item type it holds and that type's message class. Any other
    // number throws InvalidData; folderTypeFor passes only the six listed types.
    switch (folderType) {
    case olFolderInbox: return {olMailItem, messageClassOf(olMailItem)};
    case olFolderCalendar: return {olAppointmentItem, messageClassOf(olAppointmentItem)};
    case olFolderContacts: return {olContactItem, messageClassOf(olContactItem)};
    case olFolderJournal: return {olJournalItem, messageClassOf(olJournalItem)};
    case olFolderNotes: return {olNoteItem, messageClassOf(olNoteItem)};
    case olFolderTasks: return {olTaskItem, messageClassOf(olTaskItem)};
    default:
        throw Error(ErrorKind::InvalidData, QStringLiteral("Unknown folder type %1").arg(folderType));
    }
}

QString messageClassOf(ItemType type)
{
    switch (type) {
    case olMailItem: return QStringLiteral("IPM.Note");
    case olAppointmentItem: return QStringLiteral("IPM.Appointment");
    case olContactItem: return QStringLiteral("IPM.Contact");
    case olTaskItem: return QStringLiteral("IPM.Task");
    case olJournalItem: return QStringLiteral("IPM.Activity");
    case olNoteItem: return QStringLiteral("IPM.StickyNote");
    }
    // Reached only for a value outside the enumeration, which then counts as mail.
    return QStringLiteral("IPM.Note");
}

QString Namespace::EntryID() const
{
    throw Error(ErrorKind::NotPossible, QStringLiteral("The namespace has no EntryID"));
}

// ---------------------------------------------------------------------------
// Identifiers

namespace {
// Shared by both identifier forms; both parsers refuse any text that does not start with it.
const QString kIdPrefix = QStringLiteral("00000000");
}

QString makeEntryId(const QString &storeId, char kind, std::int64_t number)
{
    // Example: store "AB", kind 'I' and number 255 give "00000000" + "AB" + "I" +
    // "00000000000000FF". The quint64 cast turns a negative number into its 64-bit
    // two's-complement digits.
    return kIdPrefix + storeId + QLatin1Char(kind) + QStringLiteral("%1").arg(quint64(number), 16, 16, QLatin1Char('0')).toUpper();
}

std::optional<std::int64_t> parseEntryId(const QString &entryId, const QString &storeId, char kind)
{
    // After the store id come exactly 17 characters: the kind letter and 16 digits. Any other
    // length is refused before parsing.
    const int head = kIdPrefix.size() + storeId.size();
    if (entryId.size() != head + 17 || !entryId.startsWith(kIdPrefix) ||
        QStringView(entryId).mid(kIdPrefix.size(), storeId.size()) != storeId || entryId.at(head) != QLatin1Char(kind))
        return std::nullopt;
    bool ok = false;
    const quint64 number = entryId.mid(head + 1).toULongLong(&ok, 16);
    if (!ok)
        return std::nullopt;
    // A value above the int64 range comes back negative, which mirrors the quint64 cast in
    // makeEntryId.
    return std::int64_t(number);
}

QString makeKeyEntryId(const QString &storeId, char kind, const QByteArray &key)
{
    return kIdPrefix + storeId + QLatin1Char(kind) + QString::fromLatin1(key.toHex().toUpper());
}

std::optional<std::pair<char, QByteArray>> parseKeyEntryId(const QString &entryId, const QString &storeId)
{
    // head counts the kind letter as well. The kind is not checked here; it is returned for the
    // caller to judge.
    const qsizetype head = kIdPrefix.size() + storeId.size() + 1;
    // An even hex length is required so that no half byte is lost. An identifier that ends right
    // at the kind letter passes, with an empty key.
    if (entryId.size() < head || (entryId.size() - head) % 2 != 0 || !entryId.startsWith(kIdPrefix) ||
        QStringView(entryId).mid(kIdPrefix.size(), storeId.size()) != storeId)
        return std::nullopt;
    const QByteArray hex = entryId.mid(head).toLatin1();
    // QByteArray::fromHex skips characters that are not hex digits, so each character is checked
    // here first.
    for (char c : hex)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    return std::make_pair(entryId.at(head - 1).toLatin1(), QByteArray::fromHex(hex));
}

QString newStoreId()
{
    QString id;
    // Four 32-bit values from the system generator, each padded to 8 hex digits, give 32 digits.
    for (int i = 0; i < 4; ++i)
        id += QStringLiteral("%1").arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    return id.toUpper();
}

// ---------------------------------------------------------------------------
// Names

QString uniqueName(const QString &wanted, const std::function<bool(const QString &)> &taken)
{
    // taken is asked once per candidate. Example: with "Posta" and "Posta (2)" taken, the loop
    // tries n=2 and returns "Posta (3)".
    if (!taken(wanted))
        return wanted;
    for (int n = 2;; ++n) {
        const QString candidate = QStringLiteral("%1 (%2)").arg(wanted).arg(n);
        if (!taken(candidate))
            return candidate;
    }
}

QStringList uniqueNames(const QStringList &names)
{
    const QSet<QString> own(names.begin(), names.end());
    // A list with no duplicates comes back unchanged.
    if (own.size() == names.size())
        return names;
    QSet<QString> given;
    QStringList unique;
    unique.reserve(names.size());
    for (const QString &name : names) {
        // Only a repeat is renamed, and its new name must clash neither with an original name
        // (own) nor with one already given. Example: [A, A, "A (2)"] gives A, then "A (3)" because
        // "A (2)" is in own, then "A (2)".
        const QString shown = given.contains(name)
                                  ? uniqueName(name, [&](const QString &n) { return own.contains(n) || given.contains(n); })
                                  : name;
        given.insert(shown);
        unique << shown;
    }
    return unique;
}

// ---------------------------------------------------------------------------
// Durability

Durability &Backend::durability() const
{
    // The durability comes from setDurability. Until that call, anything that needs the barrier
    // fails with NotPossible.
    if (!durability_)
        throw Error(ErrorKind::NotPossible, QStringLiteral("The store is not open"));
    return *durability_;
}

void Durability::pendingWrite(Backend *backend)
{
    // Each store is listed once however many writes it has pending, so barrier() syncs it only
    // once.
    if (std::find(pending_.begin(), pending_.end(), backend) == pending_.end())
        pending_.push_back(backend);
}

void Durability::deferDeletion(std::function<void()> deletion, std::function<void()> restore)
{
    deletions_.push_back({std::move(deletion), std::move(restore)});
    // Reaching maxWaiting (2000) passes the barrier at once, which bounds how many hidden items
    // wait. During a running barrier that call returns at once and the list keeps growing.
    if (deletions_.size() >= maxWaiting)
        barrier();
}

void Durability::abandon()
{
    // The list is moved out and the member cleared, because a moved-from vector's contents are
    // unspecified. Restores run on the moved-out copy.
    auto waiting = std::move(deletions_);
    deletions_.clear();
    for (auto &w : waiting)
        ignoreFailure(w.restore);
}

void Durability::barrier()
{
    // A sync or deletion that reaches barrier() again, for instance through deferDeletion, returns
    // at once instead of recursing.
    if (inBarrier_)
        return;
    inBarrier_ = true;
    // Reset clears the flag on every exit, including an exception thrown by sync().
    struct Reset {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{inBarrier_};
    // Sync first: a failure here leaves every deletion waiting.
    while (!pending_.empty()) {
        // A store is popped only after its sync returns. If sync throws, the store stays pending
        // and the next barrier syncs it again.
        Backend *backend = pending_.back();
        backend->sync();
        pending_.pop_back();
    }
    // The deletions taken here are those whose copies the syncs above made durable. Deletions
    // deferred while these run wait for the next barrier.
    auto deletions = std::move(deletions_);
    deletions_.clear();
    for (auto &w : deletions) {
        // A failed deletion leaves its item in place and is reported later through takeFailures(),
        // while the remaining deletions still run.
        try {
            w.deletion();
        } catch (const Error &e) {
            failures_.push_back(e);
        }
    }
}

void Durability::forget(Backend *backend)
{
    // pending_ holds raw pointers, so a closing store is taken out before it goes, and every
    // occurrence is removed.
    pending_.erase(std::remove(pending_.begin(), pending_.end(), backend), pending_.end());
}

// ---------------------------------------------------------------------------
// Folders

namespace {

class NamespaceParent : public Parent {
public:
    // Stands as the parent of a store's top-level folder.
    int Class() const override { return olNamespace; }
    QString EntryID() const override
    {
        throw Error(ErrorKind::NotPossible, QStringLiteral("The namespace has no EntryID"));
    }
};

// The folder type that makes a folder of this item type (mail for any other).
int folderTypeFor(int itemType)
{
    // Scans the six folder types for the first one whose item type matches. For example,
    // olContactItem yields olFolderContacts, and an unknown item type falls back to olFolderInbox.
    for (int t : {olFolderInbox, olFolderCalendar, olFolderContacts, olFolderJournal, olFolderNotes, olFolderTasks})
        if (folderTypeInfo(t).first == itemType)
            return t;
    return olFolderInbox;
}

// Copies the items of `from` into `to`, one record at a time, and with
// `subfolders` its subfolders as they are at the start of the call.
void copyContents(Folder &from, BackendFolder &to, bool subfolders)
{
    // Subfolders are listed before anything is added. If `to` lies under `from`, the folders made
    // during the copy are then not copied again.
    std::vector<FolderPtr> subs;
    if (subfolders) {
        FoldersPtr list = from.Folders();
        const int count = list->Count();
        // Collections count from 1.
        for (int i = 1; i <= count; ++i)
            subs.push_back(list->Item(i));
    }
    ItemsPtr items = from.Items();
    const int count = items->Count();
    for (int i = 1; i <= count; ++i)
        to.deliver(recordOf(*items->Item(i)));
    for (const FolderPtr &sub : subs) {
        // The subfolder's name is used as it is, and its type comes from its default item type.
        FolderPtr made = to.Folders()->Add(sub->Name(), folderTypeFor(sub->DefaultItemType()));
        copyContents(*sub, backendFolder(*made), true);
    }
}

}  // namespace

BackendFolder &backendFolder(Folder &folder)
{
    auto *b = dynamic_cast<BackendFolder *>(&folder);
    if (!b)
        throw Error(ErrorKind::NotPossible, QStringLiteral("The folder \"%1\" belongs to no store").arg(folder.Name()));
    return *b;
}

QString freeFolderName(Folder &parent, const QString &name, const Folder *except)
{
    FoldersPtr list = parent.Folders();
    // A NotFound lookup means the name is free; any other error propagates. A folder holding the
    // name that has the same EntryID as `except` does not count.
    const auto taken = [&](const QString &candidate) {
        try {
            FolderPtr f = list->Item(candidate);
            return !except || f->EntryID() != except->EntryID();
        } catch (const Error &e) {
            if (e.kind() != ErrorKind::NotFound)
                throw;
            return false;
        }
    };
    return uniqueName(name, taken);
}

std::shared_ptr<Parent> BackendFolder::Parent()
{
    if (FolderPtr parent = parentFolder())
        return parent;
    return std::make_shared<NamespaceParent>();
}

FolderPtr BackendFolder::receiveCopy(Folder &source, const QString &name, bool copySubfolders, Folder *replacing)
{
    // A replaced folder keeps its place until the copy is complete: the copy
    // is made under a free name and takes the final one last.
    FolderPtr copy = Folders()->Add(freeFolderName(*this, name), folderTypeFor(source.DefaultItemType()));
    try {
        copyContents(source, backendFolder(*copy), copySubfolders);
        if (replacing) {
            // The replaced folder is deleted before the rename so that the final name is free.
            // freeFolderName with except set to the copy then yields `name` itself, unless another
            // sibling holds it.
            replacing->Delete();
            copy->SetName(freeFolderName(*this, name, copy.get()));
        }
    } catch (const Error &) {
        // The partial copy is deleted and the original error is rethrown.
        ignoreFailure([&] { copy->Delete(); });
        throw;
    }
    return copy;
}

MessageRecord recordOf(Item &item)
{
    auto *mime = dynamic_cast<MimeItem *>(&item);
    if (!mime)
        throw Error(ErrorKind::NotPossible, QStringLiteral("The item belongs to no store"));
    return mime->record();
}

// ---------------------------------------------------------------------------
// Items

class MimeAttachment : public Attachment {
public:
    MimeAttachment(std::shared_ptr<MimeItem> item, QString name, mime::ObjectRef part)
        : item_(std::move(item)), name_(std::move(name)), part_(std::move(part))
    {
    }
    QString FileName() override { return name_; }
    void SaveAsFile(const QString &path) override
    {
        // A plain write: attachments go to working files, which need no
        // sync. The content goes from the message's source into the file,
        // decoded on its way.
        QFile file(path);
        // Truncate: an existing file at path is overwritten.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw Error(ErrorKind::Permission,
                        QStringLiteral("Cannot write the attachment to %1: %2").arg(path, file.errorString()));
        try {
            // writeContent hands over the decoded content in pieces. A short write throws from
            // inside the callback and lands in the catch below.
            mime::writeContent(part_.get(), [&](const char *data, std::size_t size) {
                if (file.write(data, qint64(size)) != qint64(size))
                    throw Error(ErrorKind::Permission,
                                QStringLiteral("Cannot write the attachment to %1: %2").arg(path, file.errorString()));
            });
            if (!file.flush())
                throw Error(ErrorKind::Permission,
                            QStringLiteral("Cannot write the attachment to %1: %2").arg(path, file.errorString()));
        } catch (const Error &) {
            // The partly written file is removed so that no truncated attachment stays behind.
            file.close();
            file.remove();
            throw;
        }
        file.close();
        // close() flushes too, and its failure shows only through error().
        if (file.error() != QFile::NoError) {
            const QString why = file.errorString();
            file.remove();
            throw Error(ErrorKind::Permission, QStringLiteral("Cannot write the attachment to %1: %2").arg(path, why));
        }
    }

private:
    std::shared_ptr<MimeItem> item_;  // keeps the item alive while the attachment is used
    QString name_;
    mime::ObjectRef part_;            // its content, whatever happens to the message
};

class MimeAttachments : public Attachments {
public:
    explicit MimeAttachments(std::shared_ptr<MimeItem> item) : item_(std::move(item)) {}
    // Indexes are 1-based here and 0-based in MimeMessage, hence index - 1 throughout.
    int Count() override { return item_->message().attachmentCount(); }
    AttachmentPtr Item(int index) override
    {
        MimeMessage &m = item_->message();
        check(index, m);
        return std::make_shared<MimeAttachment>(item_, m.attachmentFileName(index - 1),
                                                mime::holdObject(m.attachmentPart(index - 1)));
    }
    void Remove(int index) override
    {
        MimeMessage &m = item_->message();
        check(index, m);
        m.removeAttachment(index - 1);
        // With changed_ set, Subject() reads the subject from the parse again.
        item_->changed_ = true;
    }
    /// The file is held open, not read: a large one is never in memory. It
    /// may be removed meanwhile, but not rewritten while the item lives.
    AttachmentPtr Add(const QString &path, int type) override
    {
        if (type != olByValue)
            throw Error(ErrorKind::NotPossible, QStringLiteral("Only copies of files can be attached"));
        // O_CLOEXEC keeps the descriptor out of child processes.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw Error(ErrorKind::NotFound,
                        QStringLiteral("Il file %1 non si può leggere: %2").arg(path, systemReason(errno)),
                        errno);
        struct stat st;
        // Directories and devices are refused. The descriptor is closed by hand because nothing
        // else holds it yet.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            throw Error(ErrorKind::NotPossible, QStringLiteral("Cannot attach %1: it is no file").arg(path));
        }
        const mime::SourcePtr content = mime::Source::fromFile(fd, path);
        const QString name = QFileInfo(path).fileName();
        GMimeObject *part = item_->message().addAttachment(name, content);
        item_->changed_ = true;
        return std::make_shared<MimeAttachment>(item_, name, mime::holdObject(part));
    }

private:
    static void check(int index, const MimeMessage &m)
    {
        // Valid indexes run from 1 to attachmentCount(); 0, a negative index or one past the end
        // is NotFound.
        if (index < 1 || index > m.attachmentCount())
            throw Error(ErrorKind::NotFound, QStringLiteral("No attachment at index %1").arg(index));
    }
    std::shared_ptr<MimeItem> item_;
};

MimeItem::MimeItem(MessageRecord meta) : meta_(std::move(meta))
{
    // The record's MIME bytes are dropped, because the message is read through source(). meta_
    // then never holds a second copy of the message.
    meta_.mime.clear();
}

MimeItem::~MimeItem() = default;

mime::SourcePtr MimeItem::openSource()
{
    return mime::Source::fromBytes(loadMime());
}

QByteArray MimeItem::loadMime()
{
    throw Error(ErrorKind::NotPossible, QStringLiteral("The message of this item cannot be read"));
}

const mime::SourcePtr &MimeItem::source()
{
    // The source is opened on the first call and kept, and the parse in message() reads that same
    // source.
    if (!source_)
        source_ = openSource();
    return source_;
}

MimeMessage &MimeItem::message()
{
    if (!message_)
        message_ = std::make_unique<MimeMessage>(source());
    return *message_;
}

std::int64_t MimeItem::messageSize()
{
    // Before any parse the source's size counts. After a parse the message's own size counts,
    // changes included.
    return message_ ? message_->size() : source()->size();
}

QString MimeItem::Subject()
{
    // From here on the message is reachable without the store: a file held
    // open, or bytes read (see the class).
    source();
    // A cached subject serves until the attachments change. A null subject means it has not been
    // read yet.
    if (!meta_.subject.isNull() && !changed_)
        return meta_.subject;
    // The header block gives the subject; the whole message is parsed once,
    // when its attachments or its message file are asked for (perhaps on
    // another thread).
    meta_.subject = message_ ? message_->subject() : mime::subjectOf(*source());
    // An empty but non-null string marks a message without a subject, so its header is not
    // searched again.
    if (meta_.subject.isNull())
        meta_.subject = QLatin1String("");
    return meta_.subject;
}

QDateTime MimeItem::ReceivedTime()
{
    // Records of kinds other than mail carry no received time, and asking for one throws
    // NotPossible.
    if (!meta_.received)
        throw Error(ErrorKind::NotPossible, QStringLiteral("This kind of item has no received time"));
    return *meta_.received;
}

int MimeItem::FlagStatus()
{
    if (!meta_.flagStatus)
        throw Error(ErrorKind::NotPossible, QStringLiteral("This kind of item has no flag"));
    return *meta_.flagStatus;
}

AttachmentsPtr MimeItem::Attachments()
{
    return std::make_shared<MimeAttachments>(shared_from_this());
}

MessageRecord MimeItem::properties()
{
    MessageRecord r = meta_;
    // Subject() fills in the subject when meta_ has none yet.
    r.subject = Subject();
    return r;
}

MessageRecord MimeItem::record()
{
    MessageRecord r = properties();
    // An unparsed message is read whole from its source, while a parsed one is written out from
    // the parse, changes included.
    r.mime = message_ ? message_->bytes() : source()->readAll();
    return r;
}

Fingerprint MimeItem::fingerprint()
{
    // GnuTLS hashes with the processor's SHA instructions where it has them,
    // several times faster than QCryptographicHash; every archived item is
    // hashed twice (the original and its read-back copy).
    gnutls_hash_hd_t hash = nullptr;
    if (gnutls_hash_init(&hash, GNUTLS_DIG_SHA256) < 0)
        throw Error(ErrorKind::NotPossible, QStringLiteral("SHA-256 is not available"));
    // owner frees the hash state on every exit, including a throw while the source is copied.
    const std::unique_ptr<std::remove_pointer_t<gnutls_hash_hd_t>, void (*)(gnutls_hash_hd_t)> owner(hash, [](gnutls_hash_hd_t h) {
        gnutls_hash_deinit(h, nullptr);
    });
    const mime::Sink sink = [&](const char *data, std::size_t size) { gnutls_hash(hash, data, size); };
    Fingerprint f;
    if (message_) {
        // A parsed message is hashed as it would be written, so unsaved changes count; the size is
        // what writeBytes reports.
        f.size = message_->writeBytes(sink);
    } else {
        const mime::SourcePtr &s = source();
        s->copy(0, s->size(), sink);
        f.size = s->size();
    }
    // A SHA-256 digest is 32 bytes, which gnutls_hash_output fills.
    QByteArray digest(32, Qt::Uninitialized);
    gnutls_hash_output(hash, digest.data());
    f.sha256 = digest;
    return f;
}

QByteArray MimeItem::headerBlock()
{
    const mime::SourcePtr &s = source();
    const qint64 start = mime::headerBlockStart(*s);
    // The block is cut at kMaxHeaderBlock bytes after its start, so an overlong header is never
    // read whole.
    return s->bytes(start, std::min(mime::headerBlockEnd(*s, start), start + mime::ParsedMessage::kMaxHeaderBlock));
}

QByteArray headerBlockOf(Item &item)
{
    auto *mime = dynamic_cast<MimeItem *>(&item);
    if (!mime)
        throw Error(ErrorKind::NotPossible, QStringLiteral("The item belongs to no store"));
    return mime->headerBlock();
}

QByteArray sha256Of(QByteArrayView data)
{
    QByteArray digest(32, Qt::Uninitialized);
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), std::size_t(data.size()), digest.data()) < 0)
        throw Error(ErrorKind::NotPossible, QStringLiteral("SHA-256 is not available"));
    return digest;
}

Fingerprint fingerprintOf(Item &item)
{
    auto *mime = dynamic_cast<MimeItem *>(&item);
    if (!mime)
        throw Error(ErrorKind::NotPossible, QStringLiteral("The item belongs to no store"));
    return mime->fingerprint();
}

void proveCopy(Namespace &ns, const QString &copyId, const Fingerprint &expected)
{
    ItemPtr copy;
    try {
        // Only NotFound is reworded for the user; other errors pass as they are.
        copy = ns.GetItemFromID(copyId);
    } catch (const Error &e) {
        if (e.kind() != ErrorKind::NotFound)
            throw;
        throw Error::told(ErrorKind::NotFound, QStringLiteral("la copia archiviata non c'è più"));
    }
    // Fingerprint's operator== compares size and digest together.
    if (fingerprintOf(*copy) != expected)
        throw Error::told(ErrorKind::InvalidData, QStringLiteral("la copia archiviata non corrisponde all'originale"));
}

void MimeItem::saved(const MessageRecord &stored)
{
    // The stored values replace the cached ones, subject included. Because changed_ is cleared, a
    // later Subject() returns the stored subject.
    meta_ = stored;
    meta_.mime.clear();
    changed_ = false;
}

void MimeItem::SaveAs(const QString &path)
{
    // Everything the file needs is in the parsed message: no second parse,
    // and nothing of the store.
    MimeMessage &parsed = message();
    writeMessageFile(properties(), path, parsed);
}

namespace {

/// A copy in memory of an item: the item's properties and its message's
/// source, shared (read only), with changes of its own.
class DetachedItem : public MimeItem {
public:
    DetachedItem(MessageRecord meta, mime::SourcePtr source) : MimeItem(std::move(meta)), source_(std::move(source)) {}

    QString EntryID() override
    {
        throw Error(ErrorKind::NotPossible, QStringLiteral("A copy in memory has no EntryID"));
    }
    std::int64_t Size() override { return messageSize(); }
    // A copy of a copy shares the same source again.
    ItemPtr Copy() override { return detachedCopy(*this); }
    void Save() override {}
    void Delete() override {}
    /// The copy is stored as a new item of `folder`, of any store; the copy
    /// in memory is done with then.
    ItemPtr Move(const FolderPtr &folder) override
    {
        if (!folder)
            throw Error(ErrorKind::NotFound, QStringLiteral("No folder was given"));
        // Always delivers, even into a store, because the copy in memory has nothing to delete
        // afterwards.
        return backendFolder(*folder).deliver(record());
    }

protected:
    // The source handed in at construction is shared with the original item and never reopened.
    mime::SourcePtr openSource() override { return source_; }
    Backend &backend() const override
    {
        throw Error(ErrorKind::NotPossible, QStringLiteral("A copy in memory belongs to no store"));
    }
    ItemPtr moveWithinStore(BackendFolder &folder, const MessageRecord &record) override
    {
        return folder.deliver(record);
    }
    void removeAfterMove() override {}
    void hide() override {}
    void unhide() override {}

private:
    mime::SourcePtr source_;
};

}  // namespace

ItemPtr detachedCopy(Item &item)
{
    auto *mime = dynamic_cast<MimeItem *>(&item);
    if (!mime)
        return item.Copy();
    // The copy reads the same source; a message changed and not saved is
    // written out first, so that the copy carries the changes.
    mime::SourcePtr source = mime->message_ && mime->message_->modified() ? mime->message_->source() : mime->source();
    return std::make_shared<DetachedItem>(mime->properties(), std::move(source));
}

ItemPtr detachedCopyTakingParse(Item &item)
{
    auto *mime = dynamic_cast<MimeItem *>(&item);
    // Falls back to a plain detached copy when there is no parse to take or the parse holds
    // unsaved changes.
    if (!mime || !mime->message_ || mime->message_->modified())
        return detachedCopy(item);
    auto copy = std::make_shared<DetachedItem>(mime->properties(), mime->source());
    MimeItem &taking = *copy;
    // The original loses its parse, so its next message() call parses the source again.
    taking.message_ = std::move(mime->message_);
    return copy;
}

ItemPtr MimeItem::Move(const FolderPtr &folder)
{
    if (!folder)
        throw Error(ErrorKind::NotFound, QStringLiteral("No folder was given"));
    BackendFolder &target = backendFolder(*folder);
    // Within the same backend the store moves the item itself. Otherwise a copy is delivered into
    // the target first.
    if (&target.backend() == &backend())
        return moveWithinStore(target, record());
    ItemPtr moved = target.deliver(record());
    // The source goes only once the copy is durable: at the next barrier.
    hide();
    auto self = shared_from_this();
    // self keeps the item alive until its deletion or restore has run. The restore shows the item
    // again when abandon() drops the deletion.
    backend().durability().deferDeletion([self] { self->removeAfterMove(); }, [self] { self->unhide(); });
    return moved;
}

}  // namespace store
