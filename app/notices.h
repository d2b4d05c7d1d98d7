// What the store layer did on its own, told to the user in Italian: a store
// shown under another name because its own is taken, a directory of a
// Maildir left out because it could not be read. Each is told once.
#pragma once

#include "dialogs.h"
#include "store/store.h"

namespace app {

/// The Italian text of one notice.
QString noticeText(const store::Notice &notice);

/// Shows, one message each, what the namespace has to tell since the last
/// call. Never fails.
void showNotices(Dialogs &dialogs, QWidget *parent, store::Namespace *ns);

}  // namespace app
