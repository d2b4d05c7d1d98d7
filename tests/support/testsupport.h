// Helpers shared by the tests: scratch directories, fixture messages and
// small stores.
#pragma once

#include "store/backend.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <array>
#include <memory>
#include <vector>

namespace testsupport {

/// The source tree and the build tree.
QString sourceDir();
QString buildDir();
/// The source tree's tests/data directory.
QString dataDir();
/// The shared corpora of real mail, or "" when they are absent.
QString corporaDir();

/// A plain MIME message with the given subject, date and attachments
/// (file name, content), built as a mail client would.
QByteArray makeMessage(const QString &subject, const QDateTime &date,
                       const std::vector<std::pair<QString, QByteArray>> &attachments = {},
                       const QString &body = QStringLiteral("Hello,\nthis is a test.\n"));

/// A mail record around a message, received at `received`.
store::MessageRecord mailRecord(const QString &subject, const QDateTime &received,
                                const std::vector<std::pair<QString, QByteArray>> &attachments = {});

/// Writes a profile file listing the given (kind, path, name) entries.
QString writeProfile(const QString &dir, const std::vector<std::array<QString, 3>> &stores);

}  // namespace testsupport
