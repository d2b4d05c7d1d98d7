// Outlook message files (".msg"): one item written as MS-OXMSG properties in
// a compound file.
#pragma once

#include "store/backend.h"
