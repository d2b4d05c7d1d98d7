// MIME reader benchmark: the CPU time per message of the parse alone (the
// message and its structure), of the parse and the mapping to the message
// model, and of the export to a message file, each with
// the quick parse of common shapes and with GMime's parse of the whole
// message, measured in interleaved rounds in one process.
//
//   mimebench [work directory] [messages] [rounds]
//                          (default /tmp/vestrano-mimebench, 10000, 3)
//
// The messages are the realistic Maildir that the other benchmarks use
// (about 50 KB on average, a third with one or two attachments), generated
// on the first run and reused; the page cache is warm before anything is
// timed; every timed pass reads each message from its file just before
// using it, as an export does (so that it is in the processor's cache),
// and a pass that only reads tells what reading costs. Each figure is the
// best of its rounds.

// GMime (through GIO) uses "signals" as a name, which Qt's headers define as
// a keyword: GMime comes first.
#include <gmime/gmime.h>

#include "support.h"

#include "store/mime/mime.h"
#include "store/mime/mimefast.h"
#include "store/message/mimemapping.h"
#include "store/msg/msgfile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Figure {
    double cpu = 1e9, wall = 1e9;  // seconds per message, best round
    void keep(double c, double w)
    {
        cpu = std::min(cpu, c);
        wall = std::min(wall, w);
    }
};

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

/// Reads every message; returns a checksum so that nothing is optimised
/// away.
qint64 readAll(const QStringList &files)
{
    qint64 sum = 0;
    for (const QString &path : files)
        sum += readFile(path).size();
    return sum;
}

/// Reads every message, parses it and walks its structure.
qint64 parseAll(const QStringList &files)
{
    qint64 sum = 0;
    for (const QString &path : files) {
        const store::MimeMessage m(readFile(path));
        sum += qint64(m.structure().attachments.size()) + m.subject().size();
    }
    return sum;
}

/// Reads every message, parses it and maps it to the message model that
/// both containers write (nothing written).
qint64 mapAll(const QStringList &files)
{
    store::MessageRecord record;
    record.received = QDateTime(QDate(2024, 9, 1), QTime(9, 0), Qt::UTC);
    record.created = record.modified = *record.received;
    qint64 sum = 0;
    for (const QString &path : files) {
        const store::MimeMessage m(readFile(path));
        sum += qint64(store::msg::mapRecord(record, m).properties.values().size());
    }
    return sum;
}

/// Reads every message and writes it as a message file into `dir`.
bool exportAll(const QStringList &files, const QString &dir)
{
    store::MessageRecord record;
    record.received = QDateTime(QDate(2024, 9, 1), QTime(9, 0), Qt::UTC);
    record.created = record.modified = *record.received;
    for (qsizetype i = 0; i < files.size(); ++i) {
        record.mime = readFile(files[i]);
        try {
            store::writeMessageFile(record, dir + QStringLiteral("/%1.msg").arg(i, 5, 10, QLatin1Char('0')));
        } catch (const store::Error &e) {
            std::fprintf(stderr, "%s\n", e.what());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    const QString work = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/vestrano-mimebench");
    const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const QString maildir = work + QStringLiteral("/maildir");
    if (count <= 0 || !QDir().mkpath(work) || !bench::generate(maildir, count)) {
        std::fprintf(stderr, "usage: mimebench [work directory] [messages] [rounds]\n");
        return 2;
    }

    QStringList files;
    qint64 bytes = 0;
    for (const QFileInfo &info : QDir(maildir + QStringLiteral("/cur")).entryInfoList(QDir::Files, QDir::Name)) {
        files << info.filePath();
        bytes += info.size();
    }
    if (files.isEmpty())
        return 1;
    store::initMime();

    // How many take the quick way (not timed): any warning of the parser
    // counts as a problem here, which hands a message over.
    int quick = 0;
    QStringList problems;
    GMimeParserOptions *options = g_mime_parser_options_new();
    g_mime_parser_options_set_warning_callback(
        options, [](gint64, GMimeParserWarning, const gchar *, gpointer list) { *static_cast<QStringList *>(list) << QString(); },
        &problems);
    for (const QString &path : files) {
        problems.clear();
        const auto source = store::mime::Source::fromBytes(readFile(path));
        GMimeMessage *parsed =
            store::mime::parseCommonShape(source, store::mime::headerBlockStart(*source), options, problems);
        if (parsed) {
            ++quick;
            g_object_unref(parsed);
        }
    }
    g_mime_parser_options_free(options);
    const double n = double(files.size());
    std::printf("corpus: %lld messages, %.1f MB, mean %.1f KB; %d (%.0f%%) of a common shape\n", qlonglong(files.size()),
                double(bytes) / 1e6, double(bytes) / 1024.0 / n, quick, 100.0 * quick / n);

    const QString out = work + QStringLiteral("/msg");
    Figure reading, parseQuick, parseWhole, mapQuick, mapWhole, exportQuick, exportWhole;
    qint64 check = 0;
    for (int round = 0; round < rounds; ++round) {
        {
            QElapsedTimer timer;
            const double cpu = cpuSeconds();
            timer.start();
            check += readAll(files);
            reading.keep((cpuSeconds() - cpu) / n, double(timer.nsecsElapsed()) / 1e9 / n);
        }
        for (const bool fast : {false, true}) {
            store::mime::setFastParsing(fast);
            QElapsedTimer timer;
            double cpu = cpuSeconds();
            timer.start();
            check += parseAll(files);
            (fast ? parseQuick : parseWhole).keep((cpuSeconds() - cpu) / n, double(timer.nsecsElapsed()) / 1e9 / n);

            cpu = cpuSeconds();
            timer.restart();
            check += mapAll(files);
            (fast ? mapQuick : mapWhole).keep((cpuSeconds() - cpu) / n, double(timer.nsecsElapsed()) / 1e9 / n);

            QDir(out).removeRecursively();
            QDir().mkpath(out);
            cpu = cpuSeconds();
            timer.restart();
            if (!exportAll(files, out))
                return 1;
            (fast ? exportQuick : exportWhole).keep((cpuSeconds() - cpu) / n, double(timer.nsecsElapsed()) / 1e9 / n);
        }
    }
    QDir(out).removeRecursively();
    store::mime::setFastParsing(true);

    std::printf("per message (best of %d rounds)      cpu         wall\n", rounds);
    const auto row = [](const char *what, const Figure &f) {
        std::printf("%-34s %7.1f us  %7.1f us\n", what, f.cpu * 1e6, f.wall * 1e6);
    };
    row("read alone (in every row below):", reading);
    row("parse, GMime whole:", parseWhole);
    row("parse, quick way where it can:", parseQuick);
    row("parse and map, GMime whole:", mapWhole);
    row("parse and map, quick way:", mapQuick);
    row("msg export, GMime whole:", exportWhole);
    row("msg export, quick way where it can:", exportQuick);
    const double parseSaved = parseWhole.cpu - parseQuick.cpu, exportSaved = exportWhole.cpu - exportQuick.cpu;
    std::printf("parse alone (read taken out): %.1f us with GMime whole, %.1f us the quick way (%.0f%%)\n",
                (parseWhole.cpu - reading.cpu) * 1e6, (parseQuick.cpu - reading.cpu) * 1e6,
                100.0 * (parseQuick.cpu - reading.cpu) / (parseWhole.cpu - reading.cpu));
    std::printf("mapping alone (parse taken out): %.1f us with GMime whole, %.1f us the quick way\n",
                (mapWhole.cpu - parseWhole.cpu) * 1e6, (mapQuick.cpu - parseQuick.cpu) * 1e6);
    std::printf("saved per message: %.1f us of the parse, %.1f us (%.0f%%) of the export\n", parseSaved * 1e6,
                exportSaved * 1e6, 100.0 * exportSaved / exportWhole.cpu);
    return check > 0 ? 0 : 1;
}
