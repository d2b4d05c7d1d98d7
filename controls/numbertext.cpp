/*
 * Two readers of number-box text build a plain decimal string (an optional "-", digits and at most
 * one ".") from a QString and hand it to parseDecimal. parseDecimal uses std::from_chars in fixed
 * format and turns range errors into an infinity or zero. readNumberLeniently skips blanks
 * anywhere and stops at the first other character, while wholeInt32 requires the whole trimmed
 * text to fit that pattern, then rounds half to even and checks that the result fits 32 bits.
 */
#include "controls/numbertext.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace controls {

namespace {

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n';
}

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// Parses a plain decimal text, "-" then digits with at most one ".", that has
// at least one digit. Values beyond a double become an infinity, values too
// small for one become zero.
double parseDecimal(const std::string &s)
{
    double result = 0.0;
    const char *first = s.data();
    const char *last = s.data() + s.size();
    // Fixed format allows no exponent, and callers pass only strings that hold at least one digit.
    const auto [end, ec] = std::from_chars(first, last, result, std::chars_format::fixed);
    if (ec == std::errc::result_out_of_range) {
        const bool negative = s.front() == '-';
        // Out of range with a non-zero digit before the point is an overflow.
        bool large = false;
        // A 1 followed by 400 digits overflows to an infinity, while "0.", 400 zeros and then 1
        // underflows to zero; zeros before the point do not count as large.
        for (char c : s) {
            if (c == '.')
                break;
            if (c >= '1' && c <= '9') {
                large = true;
                break;
            }
        }
        const double magnitude = large ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -magnitude : magnitude;
    }
    return result;
}

}  // namespace

double readNumberLeniently(const QString &text)
{
    std::string number;
    bool sawDigit = false;
    bool sawPoint = false;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && isBlank(text[i]))
        ++i;
    // The '-' counts only before the first digit; blanks after it are skipped by the loop, so " -
    // 1 2.5x" reads as -12.5.
    if (i < n && text[i] == u'-') {
        number += '-';
        ++i;
    }
    for (; i < n; ++i) {
        const QChar c = text[i];
        if (isBlank(c))
            continue;
        if (isDigit(c)) {
            number += char(c.unicode());
            sawDigit = true;
        } else if (c == u'.' && !sawPoint) {
            number += '.';
            sawPoint = true;
        } else {
            break;
        }
    }
    return sawDigit ? parseDecimal(number) : 0.0;
}

std::optional<std::int32_t> wholeInt32(const QString &text)
{
    const QString t = text.trimmed();
    std::string number;
    bool sawDigit = false;
    bool sawPoint = false;
    qsizetype i = 0;
    if (i < t.size() && t[i] == u'-') {
        number += '-';
        ++i;
    }
    for (; i < t.size(); ++i) {
        const QChar c = t[i];
        if (isDigit(c)) {
            number += char(c.unicode());
            sawDigit = true;
        } else if (c == u'.' && !sawPoint) {
            number += '.';
            sawPoint = true;
        } else {
            return std::nullopt;
        }
    }
    if (!sawDigit)
        return std::nullopt;

    const double v = parseDecimal(number);
    // Half to even: 2.5 gives floor 2 with rest .5, and 2 is even, so the result is 2. 3.5 rounds
    // up to 4. -2.5 gives floor -3, fmod(-3, 2) is -1, so the result rounds up to -2.
    double rounded = std::floor(v);
    const double rest = v - rounded;
    if (rest > 0.5 || (rest == 0.5 && std::fmod(rounded, 2.0) != 0.0))
        rounded += 1.0;
    // An infinity from an overflow fails both comparisons; "2147483648" also fails and gives no
    // result.
    if (!(rounded >= double(std::numeric_limits<std::int32_t>::min())
          && rounded <= double(std::numeric_limits<std::int32_t>::max())))
        return std::nullopt;
    return static_cast<std::int32_t>(rounded);
}

}  // namespace controls
