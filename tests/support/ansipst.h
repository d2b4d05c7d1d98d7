// A Unicode PST file rewritten as an ANSI one (Outlook 97-2002, wVer 14),
// for tests: no ANSI sample is at hand, so one is made block for block from
// a Unicode file in the ANSI layout (32-bit ids and offsets, 12-byte
// trailers, the ANSI HEADER). The LTP structures inside the blocks stay as
// they are, so that the ANSI file holds what the Unicode one holds.
#pragma once

#include <filesystem>

namespace testsupport {

/// Writes the Unicode PST file at `from` as an ANSI file at `to`;
/// std::runtime_error for a block id that an ANSI file cannot hold.
void writeAnsiCopy(const std::filesystem::path &from, const std::filesystem::path &to);

}  // namespace testsupport
