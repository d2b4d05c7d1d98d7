// Message-file writer benchmark: writes a generated corpus of MIME messages
// as ".msg" files and, in the same run, copies the same message files with
// cp into a fresh directory. Prints both throughputs, their ratio and the
// peak resident memory.
//
//   msgbench [messages] [work directory]
//   msgbench --attachments N [work directory]
//   msgbench --large [work directory]
//
// Defaults: 10,000 messages (mean size about 50 KB, a third with
// attachments) in a new directory under the system temporary directory,
// removed at the end. The second form writes one message with N small
// attachments (time and peak memory of a wide attachment table). The third
// exports single messages of 283 MB and 1 GB (see msglarge.h).
#include "msglarge.h"

#include "store/msg/msgfile.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// The generated corpus: real-looking mail in a few shapes, deterministic.

const char *const words[] = {
    "riunione", "consegna", "fattura",  "progetto", "budget",   "cliente",  "ordine",    "report",
    "meeting",  "delivery", "invoice",  "schedule", "review",   "approval", "contract",  "Angebot",
    "Termin",   "Lieferung", "Rechnung", "città",   "perché",   "già",      "Übersicht", "naïve",
    "the",      "and",      "per",      "con",      "della",    "questo",   "please",    "thanks",
};

class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    QByteArray sentence()
    {
        QByteArray s;
        const int n = uniform(6, 18);
        for (int i = 0; i < n; ++i) {
            if (i)
                s += ' ';
            s += words[uniform(0, int(std::size(words)) - 1)];
        }
        s[0] = char(std::toupper(static_cast<unsigned char>(s[0])));
        return s + ".";
    }

    QByteArray text(int bytes)
    {
        QByteArray t;
        while (t.size() < bytes) {
            QByteArray line;
            while (line.size() < 60)
                line += sentence() + ' ';
            t += line.trimmed() + '\n';
            if (uniform(0, 5) == 0)
                t += '\n';
        }
        return t;
    }

    QByteArray binary(int bytes)
    {
        QByteArray b(bytes, Qt::Uninitialized);
        for (int i = 0; i < bytes; ++i)
            b[i] = char(rng_() & 0xFF);
        // Compressed formats look random; keep some structure at the start.
        b.replace(0, 8, "%PDF-1.5");
        return b;
    }

    static QByteArray base64Lines(const QByteArray &data)
    {
        const QByteArray b = data.toBase64();
        QByteArray out;
        out.reserve(b.size() + b.size() / 76 + 2);
        for (qsizetype i = 0; i < b.size(); i += 76)
            out += b.mid(i, 76) + '\n';
        return out;
    }

    /// One message with `count` attachments of about 1 KB each.
    QByteArray manyAttachments(int count)
    {
        QByteArray mime = "From: Mittente <sender@example.org>\n"
                          "To: Destinatario <rcpt@example.com>\n"
                          "Subject: Molti allegati\n"
                          "Date: Mon, 13 Nov 2023 09:10:00 +0100\n"
                          "Message-ID: <bench.many@example.org>\n"
                          "MIME-Version: 1.0\n"
                          "Content-Type: multipart/mixed; boundary=\"mix\"\n\n"
                          "--mix\nContent-Type: text/plain; charset=utf-8\n\n" + text(2000);
        // Names that are already short (8.3), so that the short-name rule
        // of the mapping has no collisions to resolve.
        for (int i = 0; i < count; ++i) {
            const QByteArray name = "a" + QByteArray::number(i).rightJustified(5, '0') + ".bin";
            mime += "\n--mix\nContent-Type: application/octet-stream; name=\"" + name + "\"\n"
                    "Content-Disposition: attachment; filename=\"" + name + "\"\n"
                    "Content-Transfer-Encoding: base64\n\n" + base64Lines(binary(uniform(500, 1500)));
        }
        return mime + "\n--mix--\n";
    }

    QByteArray message(int index)
    {
        const QByteArray id = QByteArray::number(index);
        QByteArray headers = "Return-Path: <sender" + id + "@example.org>\n"
                             "Received: from mx.example.org by mail.example.com with ESMTPS id " + id + "\n"
                             "From: Mittente " + id + " <sender" + id + "@example.org>\n"
                             "To: Destinatario <rcpt@example.com>";
        for (int i = 0, n = uniform(0, 6); i < n; ++i)
            headers += ",\n Collega " + QByteArray::number(i) + " <collega" + QByteArray::number(i) + "@example.com>";
        headers += "\nSubject: Re: " + sentence() + "\n"
                   "Date: Mon, 13 Nov 2023 09:" + QByteArray::number(10 + index % 50) + ":00 +0100\n"
                   "Message-ID: <bench." + id + "@example.org>\n"
                   "MIME-Version: 1.0\n";

        const bool attachments = index % 3 == 0;
        const QByteArray plain = text(uniform(2000, 12000));
        QByteArray html = "<html><body><p>" + text(uniform(3000, 14000)).replace("\n", "</p>\n<p>") + "</p></body></html>\n";
        QByteArray alternative = "Content-Type: multipart/alternative; boundary=\"alt-" + id + "\"\n\n"
                                 "--alt-" + id + "\nContent-Type: text/plain; charset=utf-8\n"
                                 "Content-Transfer-Encoding: 8bit\n\n" + plain +
                                 "\n--alt-" + id + "\nContent-Type: text/html; charset=utf-8\n"
                                 "Content-Transfer-Encoding: 8bit\n\n" + html + "\n--alt-" + id + "--\n";
        if (!attachments)
            return headers + alternative;

        QByteArray mixed = headers + "Content-Type: multipart/mixed; boundary=\"mix-" + id + "\"\n\n"
                           "--mix-" + id + "\n" + alternative;
        for (int i = 0, n = uniform(1, 3); i < n; ++i) {
            const QByteArray name = "allegato-" + id + "-" + QByteArray::number(i) + ".pdf";
            mixed += "\n--mix-" + id + "\nContent-Type: application/pdf; name=\"" + name + "\"\n"
                     "Content-Disposition: attachment; filename=\"" + name + "\"\n"
                     "Content-Transfer-Encoding: base64\n\n" + base64Lines(binary(uniform(10000, 65000)));
        }
        return mixed + "\n--mix-" + id + "--\n";
    }

private:
    std::mt19937 rng_;
};

// ---------------------------------------------------------------------------

/// CPU time of this process and its finished children, in seconds.
double cpuSeconds()
{
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        total += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

long peakRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long currentRssKb()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

qint64 directorySize(const QString &dir)
{
    qint64 total = 0;
    for (const QFileInfo &info : QDir(dir).entryInfoList(QDir::Files))
        total += info.size();
    return total;
}

store::MessageRecord recordOf(QByteArray mime)
{
    store::MessageRecord record;
    record.mime = std::move(mime);
    record.received = QDateTime(QDate(2023, 11, 13), QTime(9, 0), Qt::UTC);
    record.created = *record.received;
    record.modified = *record.received;
    return record;
}

/// One message with many attachments: the time to write it and the peak
/// memory of the process.
int manyAttachments(int count, const QString &workDir)
{
    QTemporaryDir temp(workDir + QStringLiteral("/msgbench-XXXXXX"));
    if (!temp.isValid() || count <= 0) {
        std::fprintf(stderr, "usage: msgbench --attachments N [work directory]\n");
        return 2;
    }
    Generator generator(20231113);
    const store::MessageRecord record = recordOf(generator.manyAttachments(count));
    std::printf("message: %d attachments, %.1f MB of MIME\n", count, record.mime.size() / 1e6);
    const long rssBefore = currentRssKb();
    const QString path = temp.filePath(QStringLiteral("many.msg"));
    QElapsedTimer timer;
    const double cpu = cpuSeconds();
    timer.start();
    try {
        store::writeMessageFile(record, path);
    } catch (const store::Error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("written:  %.2f s (cpu %.2f s), output %.1f MB\n", timer.nsecsElapsed() / 1e9, cpuSeconds() - cpu,
                QFileInfo(path).size() / 1e6);
    std::printf("memory:   resident %ld KB before writing, peak resident %.1f MB\n", rssBefore, peakRssKb() / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--large") == 0)
        return msgbench::largeMessages(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--large-child") == 0)
        return msgbench::largeChild(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--attachments") == 0)
        return manyAttachments(argc > 2 ? std::atoi(argv[2]) : 10000,
                               argc > 3 ? QString::fromLocal8Bit(argv[3]) : QDir::tempPath());
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    QTemporaryDir temp(argc > 2 ? QString::fromLocal8Bit(argv[2]) + QStringLiteral("/msgbench-XXXXXX")
                                : QDir::tempPath() + QStringLiteral("/msgbench-XXXXXX"));
    if (!temp.isValid() || count <= 0) {
        std::fprintf(stderr, "usage: msgbench [messages] [work directory]\n");
        return 2;
    }
    const QString source = temp.filePath(QStringLiteral("mime"));
    const QString copies = temp.filePath(QStringLiteral("cp"));
    const QString messages = temp.filePath(QStringLiteral("msg"));
    QDir().mkpath(source);
    QDir().mkpath(messages);

    // The corpus, written once and not timed.
    Generator generator(20231113);
    QStringList files;
    qint64 inputBytes = 0;
    for (int i = 0; i < count; ++i) {
        const QByteArray mime = generator.message(i);
        const QString path = source + QStringLiteral("/%1.eml").arg(i, 5, 10, QLatin1Char('0'));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(mime) != mime.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        files << path;
        inputBytes += mime.size();
    }
    std::printf("corpus: %d messages, %.1f MB, mean %.1f KB, a third with attachments\n", count, inputBytes / 1e6,
                inputBytes / 1024.0 / count);
    const long rssBefore = currentRssKb();

    // Each run starts with nothing dirty in the page cache, so that neither
    // pays for writing back what the one before left.
    ::sync();

    // The peer: cp of the same files into a fresh directory. Two figures
    // for each: until the last file is written (into the page cache), and
    // until it is on disk (a final sync).
    QElapsedTimer timer;
    double cpu = cpuSeconds();
    timer.start();
    const int cpStatus = QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-r"), source, copies});
    const double cpSeconds = timer.nsecsElapsed() / 1e9;
    ::sync();
    const double cpDiskSeconds = timer.nsecsElapsed() / 1e9;
    const double cpCpu = cpuSeconds() - cpu;
    if (cpStatus != 0) {
        std::fprintf(stderr, "cp failed\n");
        return 1;
    }

    // Vestrano: read each message file and write it as a message file.
    long rssSamples[10] = {};
    cpu = cpuSeconds();
    timer.restart();
    for (int i = 0; i < count; ++i) {
        QFile f(files[i]);
        if (!f.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(files[i]));
            return 1;
        }
        const store::MessageRecord record = recordOf(f.readAll());
        try {
            store::writeMessageFile(record, messages + QStringLiteral("/%1.msg").arg(i, 5, 10, QLatin1Char('0')));
        } catch (const store::Error &e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        if ((i + 1) % std::max(1, count / 10) == 0 && (i + 1) / std::max(1, count / 10) <= 10)
            rssSamples[(i + 1) / std::max(1, count / 10) - 1] = currentRssKb();
    }
    const double msgSeconds = timer.nsecsElapsed() / 1e9;
    ::sync();
    const double msgDiskSeconds = timer.nsecsElapsed() / 1e9;
    const double msgCpu = cpuSeconds() - cpu;

    const double mb = inputBytes / 1e6;
    std::printf("                 written          on disk          cpu\n");
    std::printf("cp -r:     %7.2f s %6.1f MB/s %7.2f s %6.1f MB/s %7.2f s  (%.0f messages/s)\n", cpSeconds,
                mb / cpSeconds, cpDiskSeconds, mb / cpDiskSeconds, cpCpu, count / cpSeconds);
    std::printf("vestrano:  %7.2f s %6.1f MB/s %7.2f s %6.1f MB/s %7.2f s  (%.0f messages/s, output %.1f MB)\n",
                msgSeconds, mb / msgSeconds, msgDiskSeconds, mb / msgDiskSeconds, msgCpu, count / msgSeconds,
                directorySize(messages) / 1e6);
    std::printf("per message: %.3f ms until written, %.3f ms cpu\n", 1e3 * msgSeconds / count, 1e3 * msgCpu / count);
    std::printf("ratio:     %.0f%% of cp's throughput until written, %.0f%% until on disk (goal: at least 40%%)\n",
                100.0 * cpSeconds / msgSeconds, 100.0 * cpDiskSeconds / msgDiskSeconds);
    std::printf("memory:    resident %ld KB before writing; every tenth of the run:", rssBefore);
    for (long sample : rssSamples)
        std::printf(" %ld", sample);
    std::printf(" KB\n           peak resident %.1f MB (goal: under 100 MB)\n", peakRssKb() / 1024.0);
    return 0;
}
