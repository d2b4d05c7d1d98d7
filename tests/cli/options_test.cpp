// The command line of vestrano-archivia as the library reads it, and the
// folders that --nodo and --sottocartelle select in a real Maildir tree.
#include "cli/archivia.h"

#include "priority/priority.h"
#include "store/application.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Splits a command line at each single space and drops empty pieces, so no argument made with it
// can hold a space; the cases with spaced folder names build their lists by hand instead.
QStringList words(const char *line)
{
    return QString::fromUtf8(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Both lists also mix the spellings of a value: a separate word or "=value", the dates 2024-01-01,
// 31/12/2024 and 01.01.2024, and the size as ">" "100" or as one word ">100".
TEST(Arguments, ItalianAndEnglishNamesGiveTheSameOptions)
{
    const QStringList italian = {"--nodo", "Posta\\Inbox", "--nodo=Cartelle di Outlook\\Lavoro", "--sottocartelle",
                                 "--file-dati", "a.pst", "--cancella", "--comprimi", "--struttura", "--data", "creato",
                                 "--dal", "2024-01-01", "--al", "31/12/2024", "--dimensione", ">", "100",
                                 "--priorita", "bassa", "--profilo", "p", "--prova", "--json"};
    const QStringList english = {"--node", "Posta\\Inbox", "--node=Cartelle di Outlook\\Lavoro", "--subfolders",
                                 "--data-file", "a.pst", "--delete", "--compress", "--store-level", "--date", "created",
                                 "--since", "01.01.2024", "--until", "2024-12-31", "--size", ">100",
                                 "--priority", "low", "--profile", "p", "--dry-run", "--json"};
    // The same expectations run over both lists, so any option the two languages read differently
    // fails under the line that caused it.
    for (const QStringList &args : {italian, english}) {
        const cli::ParsedArguments p = cli::parseArguments(args);
        // ASSERT stops this pass on a parse error before the options are read, and prints the
        // joined line that failed.
        ASSERT_EQ(p.error, QString()) << args.join(QLatin1Char(' ')).toStdString();
        const cli::Options &o = p.options;
        EXPECT_EQ(o.nodes, QStringList({"Posta\\Inbox", "Cartelle di Outlook\\Lavoro"}));
        EXPECT_TRUE(o.subfolders && o.deleteArchived && o.compress && o.storeLevel && o.dryRun && o.json);
        EXPECT_EQ(o.dataFile, QStringLiteral("a.pst"));
        // Both "creato" and "created" give the one stored choice "Creato", so code after parsing
        // tests for a single value.
        EXPECT_EQ(o.dateChoice, QStringLiteral("Creato"));
        EXPECT_EQ(o.from, QDate(2024, 1, 1));
        EXPECT_EQ(o.until, QDate(2024, 12, 31));
        EXPECT_EQ(o.sizeOperator, QStringLiteral(">"));
        EXPECT_EQ(o.sizeKilobytes, 100);
        // "bassa" and "low" both map to the idle priority class.
        EXPECT_EQ(o.priorityClass, priority::IdlePriorityClass);
        EXPECT_EQ(o.profile, QStringLiteral("p"));
    }
    // Relative days, for scheduled runs.
    const auto relative = cli::parseArguments(words("--nodo P --destinazione d --al -90 --dal oggi"));
    // "-90" is read as the value of --al even though it starts with "-", and means today minus 90
    // days.
    EXPECT_EQ(relative.options.until, QDate::currentDate().addDays(-90));
    // "oggi" makes --dal today, which is after --al, so parsing fails; until is still filled in,
    // and the message gives both dates in ISO form.
    EXPECT_EQ(relative.error, QStringLiteral("--dal %1 viene dopo --al %2")
                                  .arg(QDate::currentDate().toString(Qt::ISODate), QDate::currentDate().addDays(-90).toString(Qt::ISODate)));
}

TEST(Arguments, WrongLinesAreRefusedWithTheirReason)
{
    // Each case is a line that must be refused, paired with a piece of the reason the parser
    // gives.
    const struct {
        const char *line;
        const char *error;  // contained in the error
    } cases[] = {
        {"--destinazione d", "nessuna cartella indicata"},
        {"--nodo P", "nessuna destinazione"},
        {"--nodo P --destinazione d --file-dati f", "una sola destinazione"},
        {"--nodo P --bogus --destinazione d", "opzione sconosciuta: --bogus"},
        {"--nodo P -x --destinazione d", "opzione sconosciuta: -x"},
        {"--nodo P --destinazione d Inbox", "argomento inatteso: Inbox"},
        {"--nodo P --destinazione", "--destinazione senza il valore"},
        {"--nodo P --destinazione d --cancella=si", "--cancella non prende un valore"},
        {"--nodo P --destinazione d --dal 2024-13-01", "data non valida \"2024-13-01\""},
        {"--nodo P --destinazione d --dal 2024-02-01 --al 2024-01-01", "viene dopo"},
        {"--nodo P --destinazione d --data ieri --dal 2024-01-01", "--data: \"ieri\""},
        {"--nodo P --destinazione d --data creato", "indicare anche --dal o --al"},
        {"--nodo P --destinazione d --dimensione = 10", "--dimensione: atteso"},
        {"--nodo P --destinazione d --dimensione > 99999999999", "troppi"},
        {"--nodo P --destinazione d --dimensione >", "senza i kilobyte"},
        {"--nodo P --destinazione d --priorita massima", "--priorita: \"massima\""},
        {"--nodo P --copia-completa", "indicare --file-dati"},
        {"--nodo P --file-dati f --copia-completa --cancella", "non va con"},
        {"--nodo P --file-dati f --copia-completa --dal 2024-01-01", "senza filtro"},
        {"--nodo P --solo-compressione --destinazione d", "non va con --destinazione"},
        {"--nodo P --solo-compressione --cancella", "non va con --cancella"},
        {"--nodo P --destinazione d --struttura", "--struttura riguarda il file dati"},
    };
    for (const auto &c : cases) {
        // SCOPED_TRACE tags any failure with the line being parsed.
        SCOPED_TRACE(c.line);
        const cli::ParsedArguments p = cli::parseArguments(words(c.line));
        // Only a substring is compared, so the rest of the message can change without breaking the
        // table.
        EXPECT_TRUE(p.error.contains(QString::fromUtf8(c.error))) << p.error.toStdString();
    }
    // Help and version stand on their own; compression in place needs no destination.
    EXPECT_TRUE(cli::parseArguments(words("--help")).options.help);
    EXPECT_TRUE(cli::parseArguments(words("-v")).options.version);
    // --solo-compressione is the one mode that runs with --nodo alone and no destination.
    EXPECT_EQ(cli::parseArguments(words("--nodo P --solo-compressione")).error, QString());
}

// A Maildir++ tree: Inbox (the root), Lavoro with Progetti below it, and Zeta.
struct Folders : ::testing::Test {
    // Each level gets cur, new and tmp subdirectories, which make it a folder; the empty level is
    // the Maildir root itself.
    void SetUp() override
    {
        for (const char *level : {"", "/.Lavoro", "/.Lavoro.Progetti", "/.Zeta"})
            for (const char *sub : {"cur", "new", "tmp"})
                QDir().mkpath(maildir + QLatin1String(level) + QLatin1Char('/') + QLatin1String(sub));
        // One store of kind maildir with the display name Posta, read with the maildir++ layout
        // named in the store options.
        store::Profile profile;
        profile.stores.push_back({QStringLiteral("maildir"), maildir, QStringLiteral("Posta"), {{"layout", "maildir++"}}, 0});
        app = store::createApplication(profile);
        // Folder selection runs against this MAPI namespace, as the program's own code would.
        ns = app->GetNamespace(QStringLiteral("MAPI"));
    }
    // dir is declared before maildir, so it exists when maildir's initializer calls dir.filePath;
    // swapping the two would read an unconstructed member.
    QTemporaryDir dir;
    const QString maildir = dir.filePath(QStringLiteral("Maildir"));
    std::shared_ptr<store::Application> app;
    store::NamespacePtr ns;
};

TEST_F(Folders, NodesAndSubtreesComeInTheTreesOrderOnce)
{
    // The store is shown as Posta below "Cartelle di Outlook"; a node given with or without that
    // prefix resolves to the same full path.
    const QString root = QStringLiteral("Cartelle di Outlook\\Posta");
    // Given out of order and twice: each folder once, each before its subfolders.
    cli::Selection s = cli::selectFolders(*ns, {"Posta\\Lavoro\\Progetti", root + "\\Lavoro", "Posta\\Inbox"}, false);
    EXPECT_EQ(s.paths, QStringList({root + "\\Inbox", root + "\\Lavoro", root + "\\Lavoro\\Progetti"}));
    // Three nodes in one store give that store once in the list of indices.
    EXPECT_EQ(s.storeIndices, std::vector<int>({1}));
    EXPECT_TRUE(s.missing.isEmpty());

    // With subfolders on, Progetti is named and also falls under Lavoro, yet it is listed once,
    // after its parent.
    s = cli::selectFolders(*ns, {"Posta\\Lavoro\\Progetti", "Posta\\Lavoro"}, true);
    EXPECT_EQ(s.paths, QStringList({root + "\\Lavoro", root + "\\Lavoro\\Progetti"}));

    // Naming the top level with subfolders on selects the store root itself and then every folder
    // in tree order, with Zeta last.
    s = cli::selectFolders(*ns, {"Cartelle di Outlook"}, true);
    EXPECT_EQ(s.paths, QStringList({root, root + "\\Inbox", root + "\\Lavoro", root + "\\Lavoro\\Progetti", root + "\\Zeta"}));

    // What names nothing: a folder not there, the root alone, a store not there.
    s = cli::selectFolders(*ns, {"Posta\\Nessuna", "Cartelle di Outlook", "Altro"}, false);
    // Missing names keep the order they were given in, each in its full form.
    EXPECT_EQ(s.missing, QStringList({root + "\\Nessuna", "Cartelle di Outlook", "Cartelle di Outlook\\Altro"}));
    EXPECT_TRUE(s.paths.isEmpty());
}

}  // namespace
