// Reading numbers out of the text of a number box.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace controls {

/// The number at the start of `text`, read leniently: an optional "-",
/// digits, and after a "." a fraction; "." is the decimal point whatever the
/// locale. Blanks, tabs and line feeds are skipped wherever they stand, and
/// reading stops at the first other character (so there is no exponent, no
/// "+" and no radix prefix). A text that starts with no number ("", "-", ".",
/// "abc") reads as 0; digits beyond the range of a double read as an infinity.
double readNumberLeniently(const QString &text);

/// `text` taken as a whole as a 32-bit integer: surrounding white space, an
/// optional "-", digits and an optional "." with a fraction, at least one
/// digit in all. A fraction is rounded half to even. Nothing else may stand in
/// the text, and the rounded number must fit 32 bits; otherwise there is no
/// result.
std::optional<std::int32_t> wholeInt32(const QString &text);

}  // namespace controls
