// Helpers shared by the tests: scratch directories, fixture messages and
// small stores.
#pragma once

#include "store/backend.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace testsupport {

/// The source tree and the build tree.
QString sourceDir();
QString buildDir();
/// The source tree's tests/data directory.
QString dataDir();
/// The Outlook-made personal folder files of the shared corpora
/// ($VESTRANO_CORPORA/pst, else ../shared/corpora/pst beside the source
/// tree); the directory may be absent.
QString pstCorpusDir();
/// The shared corpora of real mail, or "" when they are absent.
QString corporaDir();

/// What every outside PST reader makes of the file at `path`: the JSON
/// answer of tests/pst/readers.py (empty when it gave none).
QJsonObject pstReadersOf(const std::string &path);

/// A plain MIME message with the given subject, date and attachments
/// (file name, content), built as a mail client would.
QByteArray makeMessage(const QString &subject, const QDateTime &date,
                       const std::vector<std::pair<QString, QByteArray>> &attachments = {},
                       const QString &body = QStringLiteral("Hello,\nthis is a test.\n"));

/// A mail record around a message, received at `received`.
store::MessageRecord mailRecord(const QString &subject, const QDateTime &received,
                                const std::vector<std::pair<QString, QByteArray>> &attachments = {});

/// Waits until the changes made below `dir` so far carry times older than
/// the clock that the file system stamps with, so that any later change is
/// bound to give a directory other times (a store keeps what it listed
/// only once its times are that old).
void settleFileTimes(const QString &dir);

/// Writes a profile file listing the given (kind, path, name) entries.
QString writeProfile(const QString &dir, const std::vector<std::array<QString, 3>> &stores);

/// Where a test of what a user without some permission sees runs. Root
/// passes every permission check, so as root the test is run again, in a
/// child process, as the user nobody (setpriv); its failures are reported
/// here, and the test body must not run in this process.
enum class Unprivileged {
    RunHere,      // the process is no root: run the test body
    RanInChild,   // the child ran the test body; its result is recorded
    Unavailable,  // root without setpriv: the test cannot run
};
Unprivileged runUnprivileged();

/// Processes the application's events until `done` holds or `ms`
/// milliseconds have passed; whether `done` holds. For work that the window
/// does on another thread, such as a run.
bool waitUntil(const std::function<bool()> &done, int ms = 120000);

}  // namespace testsupport

/// Starts a test that needs a user without root's permissions (see
/// testsupport::runUnprivileged); as root, the test ends here.
#define VESTRANO_RUN_UNPRIVILEGED()                                                                     \
    do {                                                                                                \
        const auto where_ = testsupport::runUnprivileged();                                             \
        if (where_ == testsupport::Unprivileged::Unavailable)                                           \
            GTEST_SKIP() << "running as root and setpriv is missing: no unprivileged user to test as"; \
        if (where_ == testsupport::Unprivileged::RanInChild)                                            \
            return;                                                                                     \
    } while (0)
