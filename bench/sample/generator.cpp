/*
 * Generates sample mail that is the same for a given seed. A MessageFactory draws every random
 * choice from one Mersenne Twister. make picks the body size and the attachments, and makeWith
 * builds the RFC 2822/MIME text. writeMaildirMessage stores that text under a folder's cur/ and
 * sets the file times to the message date. writeSampleProfile uses both to fill a Maildir++ tree,
 * then builds a data file through the store API, and last writes a profile file naming the two
 * stores. All draws share one generator, so adding, removing or reordering any draw changes every
 * message made after it.
 */
#include "generator.h"

#include "store/application.h"
#include "store/backend.h"
#include "store/datafile/datafile.h"

#include <QDir>
#include <QFile>
#include <QLocale>

#include <sys/time.h>
#include <unistd.h>

namespace sample {

namespace {

// makeWith writes these into From, To and Cc exactly as they are, so a name must already be in
// header form; one entry is an encoded word and one carries raw UTF-8.
const char *const kPeople[] = {
    "Anna Rossi <anna.rossi@example.org>",       "Marco Bianchi <m.bianchi@example.com>",
    "Giulia Conti <giulia@example.net>",         "=?UTF-8?B?TmljY29sw7IgRmVycmFyaQ==?= <nicco@example.it>",
    "Ufficio Acquisti <acquisti@example.org>",   "Jürgen Weber <jweber@example.de>",
    "Sofia Marino <sofia.marino@example.org>",   "Help Desk <helpdesk@example.com>",
};

// These subjects hold characters a file name cannot always hold, and some are non-ASCII;
// encodeHeader turns only the non-ASCII ones into encoded words.
const char *const kSubjects[] = {
    "Riunione di lunedì",         "Re: preventivo 2/3?",          "Fattura n. 1234 <urgente>",
    "Verbale del consiglio",      "Fwd: \"Bilancio\" trimestrale", "Ferie: calendario turni",
    "Aggiornamento progetto Ω",   "Re: Re: domanda*veloce*",       "Ordine confermato",
    "Newsletter — novità",        "Benvenuto!",                    "Re: invio documenti | bozza",
};

// text() picks from these words, and the size of this array sets the range of its distribution.
const char *const kWords[] = {"il", "progetto", "della", "riunione", "documento", "allegato", "per", "con",
                              "cliente", "fattura", "domani", "settimana", "grazie", "saluti", "ufficio",
                              "richiesta", "conferma", "bilancio", "verifica", "nota"};

// Uses the C locale and converts to UTC first, so day and month names do not depend on the system
// locale and the zone is always +0000.
QByteArray rfc2822Date(const QDateTime &d)
{
    return QLocale::c().toString(d.toUTC(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss")).toLatin1() + " +0000";
}

QByteArray encodeHeader(const QString &text)
{
    // If any byte is 0x80 or above, the whole text becomes one base64 encoded word with no
    // folding, so a long subject gives one long header line.
    const QByteArray utf8 = text.toUtf8();
    bool ascii = true;
    for (char c : utf8)
        ascii = ascii && uchar(c) < 0x80;
    return ascii ? utf8 : "=?UTF-8?B?" + utf8.toBase64() + "?=";
}

void setTimes(const QString &path, const QDateTime &when)
{
    struct timeval tv[2];
    // Sets the access time and the modification time to the same whole second; the microseconds
    // are zeroed.
    tv[0].tv_sec = tv[1].tv_sec = when.toSecsSinceEpoch();
    tv[0].tv_usec = tv[1].tv_usec = 0;
    utimes(QFile::encodeName(path).constData(), tv);
}

}  // namespace

MessageFactory::MessageFactory(std::uint32_t seed) : rng_(seed) {}

QDateTime MessageFactory::dateBetween(const QDateTime &from, const QDateTime &to)
{
    // The bounds are inclusive and in whole seconds, so any milliseconds in from and to are
    // dropped.
    std::uniform_int_distribution<qint64> d(from.toSecsSinceEpoch(), to.toSecsSinceEpoch());
    return QDateTime::fromSecsSinceEpoch(d(rng_));
}

QByteArray MessageFactory::text(int bytes)
{
    QByteArray out;
    out.reserve(bytes + 16);
    std::uniform_int_distribution<int> w(0, int(std::size(kWords)) - 1);
    int line = 0;
    // Adds whole words until the size reaches bytes, so the result can be longer by up to one word
    // and its separator; the reserve of 16 extra bytes covers that.
    while (out.size() < bytes) {
        const QByteArray word = kWords[w(rng_)];
        out += word;
        line += word.size() + 1;
        // The line count includes the word and one separator. For example, with line at 60, adding
        // "progetto" makes it 69, which is over 66, so a CRLF follows the word instead of a space
        // and the count goes back to 0.
        if (line > 66) {
            out += "\r\n";
            line = 0;
        } else {
            out += ' ';
        }
    }
    return out;
}

QByteArray MessageFactory::binary(int bytes)
{
    QByteArray out(bytes, Qt::Uninitialized);
    for (int i = 0; i < bytes; ++i)
        out[i] = char(rng_() & 0xff);
    return out;
}

Message MessageFactory::make(const QDateTime &date, int attachments, int bodyBytes)
{
    // A draw from 0 to 99 is used as a percentage in the choices below.
    std::uniform_int_distribution<int> pick(0, 99);
    if (attachments < 0)
        attachments = pick(rng_) < 30 ? 1 + pick(rng_) % 3 : 0;
    if (bodyBytes < 0) {
        // Mostly short mail, now and then a long one.
        const int p = pick(rng_);
        // The ranges, in steps of the draw: 70% get 300 to 4260 bytes, 25% get 4000 to 43600, and
        // 5% get 40000 to 436000.
        bodyBytes = p < 70 ? 300 + pick(rng_) * 40 : p < 95 ? 4000 + pick(rng_) * 400 : 40000 + pick(rng_) * 4000;
    }
    std::vector<Attachment> atts;
    static const char *const names[] = {"relazione.doc", "foto.jpg", "preventivo.pdf", "dati.xlsx", "note.txt", "archivio.zip"};
    for (int i = 0; i < attachments; ++i) {
        const QString name = QString::fromLatin1(names[pick(rng_) % std::size(names)]);
        // One time in ten the size is 2000 plus up to 99×6000 bytes (at most 596000); otherwise it
        // is 2000 plus up to 99×500 bytes (at most 51500).
        const int size = 2000 + pick(rng_) * (pick(rng_) < 10 ? 6000 : 500);
        // Only a ".txt" name gets word text; every other name gets random binary bytes.
        atts.push_back({name, name.endsWith(QLatin1String(".txt")) ? text(size) : binary(size)});
    }
    const QString subject = QString::fromUtf8(kSubjects[std::size_t(pick(rng_)) % std::size(kSubjects)]);
    return makeWith(subject, date, atts, bodyBytes);
}

Message MessageFactory::makeWith(const QString &subject, const QDateTime &date, const std::vector<Attachment> &attachments,
                                 int bodyBytes)
{
    // serial_ counts every message from make and from makeWith. It decides the Cc rule and goes
    // into the Message-ID and the boundary, which keeps both unique within one factory.
    ++serial_;
    std::uniform_int_distribution<int> who(0, int(std::size(kPeople)) - 1);
    Message m{subject, date, attachments, {}};
    QByteArray &out = m.mime;
    out += "Return-Path: <bounce@example.org>\r\n";
    out += "Received: from mx.example.org by mail.example.org; " + rfc2822Date(date) + "\r\n";
    // Sender and recipients are drawn independently, so the same person can appear more than once.
    out += QByteArray("From: ") + kPeople[who(rng_)] + "\r\n";
    out += QByteArray("To: ") + kPeople[who(rng_)] + ", " + kPeople[who(rng_)] + "\r\n";
    if (serial_ % 4 == 0)
        out += QByteArray("Cc: ") + kPeople[who(rng_)] + "\r\n";
    out += "Subject: " + encodeHeader(subject) + "\r\n";
    out += "Date: " + rfc2822Date(date) + "\r\n";
    out += "Message-ID: <" + QByteArray::number(date.toSecsSinceEpoch()) + "." + QByteArray::number(serial_) +
           "@example.org>\r\n";
    out += "MIME-Version: 1.0\r\n";
    const QByteArray body = text(bodyBytes);
    // With no attachments the message is a single text/plain part, and no boundary is made.
    if (attachments.empty()) {
        out += "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + body + "\r\n";
        return m;
    }
    // The "=_" characters cannot occur in base64 lines or in the word text, so the boundary cannot
    // collide with the content.
    const QByteArray boundary = "=_part_" + QByteArray::number(serial_) + "_" + QByteArray::number(date.toSecsSinceEpoch());
    out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\nThis is a multi-part message in MIME format.\r\n";
    out += "--" + boundary + "\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + body +
           "\r\n";
    for (const Attachment &a : attachments) {
        const QByteArray name = a.fileName.toUtf8();
        out += "--" + boundary + "\r\nContent-Type: application/octet-stream; name=\"" + name + "\"\r\n";
        out += "Content-Disposition: attachment; filename=\"" + name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        const QByteArray b64 = a.content.toBase64();
        // Base64 is split into lines of 76 characters, each ended by CRLF.
        for (int i = 0; i < b64.size(); i += 76)
            out += b64.mid(i, 76) + "\r\n";
    }
    // The closing delimiter adds "--" after the boundary, which ends the multipart body.
    out += "--" + boundary + "--\r\n";
    return m;
}

void makeMaildirFolder(const QString &folderDir)
{
    QDir d;
    // mkpath also creates folderDir and its parents, so an empty path suffix makes the Maildir
    // root itself a folder.
    for (const char *sub : {"cur", "new", "tmp"})
        d.mkpath(folderDir + QLatin1Char('/') + QLatin1String(sub));
}

QString writeMaildirMessage(const QString &folderDir, const Message &message, const QString &flags, int serial)
{
    // For example, date seconds 1700000000, serial 7, size 1234 and flags "S" give
    // "1700000000.M7P4242Q7.sample,S=1234:2,S". The Q part keeps names unique even when two
    // messages share a date.
    const QString name = QStringLiteral("%1.M%2P%3Q%4.sample,S=%5:2,%6")
                             .arg(message.date.toSecsSinceEpoch())
                             .arg(serial % 1000000)
                             .arg(4242)
                             .arg(serial)
                             .arg(message.mime.size())
                             .arg(flags);
    const QString path = folderDir + QStringLiteral("/cur/") + name;
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(message.mime);
    f.close();
    // The times are set after close, so that writing the file does not move its modification time
    // afterwards.
    setTimes(path, message.date);
    return path;
}

QString writeSampleProfile(const QString &dir, std::uint32_t seed)
{
    QDir().mkpath(dir);
    MessageFactory factory(seed);
    const QDateTime from(QDate(2019, 1, 1), QTime(0, 0));
    const QDateTime to(QDate(2026, 11, 30), QTime(23, 0));
    int serial = 0;

    // The Maildir, Maildir++ layout: the root is the inbox, ".A.B" is B in A;
    // names are modified UTF-7 ("&AOg-" is "è").
    const QString maildir = dir + QStringLiteral("/Maildir");
    // An empty dirName is the Maildir root, which is the Inbox; the number is how many random
    // messages go into that folder.
    const struct {
        const char *dirName;
        int messages;
    } folders[] = {
        {"", 40}, {".Lavoro", 25}, {".Lavoro.Progetti", 20}, {".Lavoro.Progetti.2024", 15}, {".Lavoro.Clienti", 12},
        {".Personale", 18}, {".Personale.Viaggi &AOA- vacanze", 10}, {".Sent", 30}, {".Archivio", 8},
        {".Archivio.Fatture", 14}, {".Posta indesiderata", 6},
    };
    for (const auto &f : folders) {
        const QString folderDir = maildir + QLatin1Char('/') + QString::fromUtf8(f.dirName);
        makeMaildirFolder(folderDir);
        // Keyword "a" of every folder is the completed follow-up, as Dovecot
        // records keywords.
        QFile keywords(folderDir + QStringLiteral("/dovecot-keywords"));
        if (keywords.open(QIODevice::WriteOnly))
            keywords.write("0 $Completed\n");
        keywords.close();
        for (int i = 0; i < f.messages; ++i) {
            const Message m = factory.make(factory.dateBetween(from, to));
            // Draws from the factory's own generator, so these flag draws sit between the message
            // draws and are part of the reproducible sequence.
            const int p = int(factory.random()() % 100);
            // 5% get "Sa", 7% get "FS", 68% get "S" and 20% get no flags.
            const QString flags = p < 5    ? QStringLiteral("Sa")
                                  : p < 12 ? QStringLiteral("FS")
                                  : p < 80 ? QStringLiteral("S")
                                           : QString();
            // The serial is incremented before use, so file serials start at 1 and keep counting
            // across all folders.
            writeMaildirMessage(folderDir, m, flags, ++serial);
        }
    }
    // The cases an archive must get right: same-named attachments, an archive
    // already packed, a subject of characters a file name cannot hold.
    const QDateTime d(QDate(2024, 12, 1), QTime(9, 30, 15));
    // These two messages go into the root, the Inbox, and use makeWith so that their subjects and
    // attachments are fixed rather than random.
    writeMaildirMessage(maildir, factory.makeWith(QStringLiteral("Re: offer 1/2?"), d,
                                                  {{QStringLiteral("report.doc"), "first report"},
                                                   {QStringLiteral("report.doc"), "second report"},
                                                   {QStringLiteral("photos.zip"), QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0')}}),
                        QStringLiteral("S"), ++serial);
    writeMaildirMessage(maildir, factory.makeWith(QStringLiteral("Città, perché: «qualità»/ñ?"), d.addDays(1), {}),
                        QStringLiteral("FS"), ++serial);

    // The data file: folders of every kind with items of those kinds.
    const QString pst = dir + QStringLiteral("/Archivio.pst");
    QFile::remove(pst);
    {
        // The application starts from an empty profile and gets only the data file. The enclosing
        // block ends its lifetime before the profile file is written.
        store::Profile none;
        auto app = store::createApplication(none);
        auto ns = app->GetNamespace(QStringLiteral("MAPI"));
        ns->AddStore(pst);
        // The last store in the namespace is taken to be the one just added.
        store::FolderPtr root = ns->Folders()->GetLast();
        root->SetName(QStringLiteral("Archivio"));
        const struct {
            const char *name;
            int folderType;
            store::ItemType type;
            const char *contentType;
            const char *body;
        } kinds[] = {
            {"Calendario", store::olFolderCalendar, store::olAppointmentItem, "text/calendar",
             "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nSUMMARY:Riunione\r\nDTSTART:20240105T090000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"},
            {"Contatti", store::olFolderContacts, store::olContactItem, "text/vcard",
             "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Anna Rossi\r\nEMAIL:anna.rossi@example.org\r\nEND:VCARD\r\n"},
            {"Attività", store::olFolderTasks, store::olTaskItem, "text/plain", "Preparare il bilancio.\r\n"},
            {"Note", store::olFolderNotes, store::olNoteItem, "text/plain", "Ricordarsi di chiamare Marco.\r\n"},
            {"Diario", store::olFolderJournal, store::olJournalItem, "text/plain", "Telefonata con il cliente.\r\n"},
        };
        for (const auto &k : kinds) {
            store::FolderPtr folder = root->Folders()->Add(QString::fromUtf8(k.name), k.folderType);
            // A reference dynamic_cast throws std::bad_cast if the folder is not a BackendFolder;
            // deliver stores the records directly.
            auto &target = dynamic_cast<store::BackendFolder &>(*folder);
            // Each kind gets six items, whose subjects run from "Name 1" to "Name 6".
            for (int i = 0; i < 6; ++i) {
                const QDateTime when = factory.dateBetween(from, to);
                store::MessageRecord r;
                r.type = k.type;
                r.messageClass = store::messageClassOf(k.type);
                r.subject = QStringLiteral("%1 %2").arg(QString::fromUtf8(k.name)).arg(i + 1);
                r.created = r.modified = when;
                r.mime = "Subject: " + encodeHeader(r.subject) + "\r\nDate: " + rfc2822Date(when) +
                         "\r\nMIME-Version: 1.0\r\nContent-Type: " + k.contentType + "; charset=UTF-8\r\n\r\n" + k.body;
                target.deliver(r);
            }
        }
        store::FolderPtr mail = root->Folders()->Add(QStringLiteral("Posta archiviata"), store::olFolderInbox);
        auto &target = dynamic_cast<store::BackendFolder &>(*mail);
        for (int i = 0; i < 20; ++i) {
            const Message m = factory.make(factory.dateBetween(from, to));
            store::MessageRecord r;
            r.subject = m.subject;
            r.received = r.created = r.modified = m.date;
            // For i = 0, 7 and 14 the flag is complete, for 5, 10 and 15 it is marked, and the
            // others are unflagged; i % 7 is checked first.
            r.flagStatus = i % 7 == 0 ? store::olFlagComplete : i % 5 == 0 ? store::olFlagMarked : store::olNoFlag;
            r.mime = m.mime;
            target.deliver(r);
        }
        // Flush comes before RemoveStore, so the items are written before the store is taken out
        // of the namespace.
        ns->Flush();
        ns->RemoveStore(root);
    }

    const QString profile = dir + QStringLiteral("/profile");
    QFile f(profile);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        // The paths are written as the bare names of the Maildir and the data file created in dir
        // above.
        f.write("# Sample profile written by vestrano-sample.\n"
                "[store]\nkind = maildir\npath = Maildir\nname = Posta\n\n"
                "[store]\nkind = datafile\npath = Archivio.pst\nname = Archivio\n");
    }
    // The path is returned even if the file could not be opened, so a caller has to check that the
    // file exists.
    return profile;
}

store::MessageRecord recordOf(const Message &message)
{
    store::MessageRecord r;
    r.subject = message.subject;
    r.received = message.date;
    // Type and message class are not set here, unlike the data-file items above.
    r.created = r.modified = message.date;
    r.flagStatus = store::olNoFlag;
    r.mime = message.mime;
    return r;
}

}  // namespace sample
