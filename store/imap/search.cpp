// Restrictions as UID SEARCH criteria. The server compares dates without
// their time and in a time zone of its choosing, so the day bounds are
// widened by two days (covering any two time zones) and the listing then
// keeps exactly the messages that match to the second. Sizes are exact on
// both sides.
#include "imapstore.h"


#include <limits>

namespace store::imap {

namespace {

constexpr int kSlackDays = 2;
constexpr std::int64_t kMaxSize = std::numeric_limits<std::uint32_t>::max();

QByteArray since(const QDate &day)
{
    return "SINCE " + searchDate(day);
}

QByteArray before(const QDate &day)
{
    return "BEFORE " + searchDate(day);
}

QByteArray larger(std::int64_t n)
{
    return "LARGER " + QByteArray::number(n);
}

QByteArray smaller(std::int64_t n)
{
    return "SMALLER " + QByteArray::number(n);
}

}  // namespace

std::optional<QByteArray> searchCriteriaFor(const Restriction &restriction, bool &none)
{
    using Op = Restriction::Op;
    none = false;
    QByteArrayList all;
    const auto add = [&](const QByteArray &key) { all << key; };
    for (const Restriction::Clause &c : restriction.clauses()) {
        const std::int64_t v = c.value;
        if (c.property == Restriction::Property::Size) {
            // LARGER n: size > n; SMALLER n: size < n; sizes are 32-bit.
            switch (c.op) {
            case Op::Greater:
                if (v >= kMaxSize)
                    none = true;
                else if (v >= 0)
                    add(larger(v));
                break;
            case Op::GreaterEqual:
                if (v > kMaxSize)
                    none = true;
                else if (v >= 1)
                    add(larger(v - 1));
                break;
            case Op::Less:
                if (v <= 0)
                    none = true;
                else if (v <= kMaxSize)
                    add(smaller(v));
                break;
            case Op::LessEqual:
                if (v < 0)
                    none = true;
                else if (v < kMaxSize)
                    add(smaller(v + 1));
                break;
            case Op::Equal:
                if (v < 0 || v > kMaxSize) {
                    none = true;
                    break;
                }
                if (v >= 1)
                    add(larger(v - 1));
                if (v < kMaxSize)
                    add(smaller(v + 1));
                break;
            case Op::NotEqual: break;
            }
        } else {
            // Every time of a message is its INTERNALDATE.
            const QDate day = QDateTime::fromSecsSinceEpoch(v).date();
            switch (c.op) {
            case Op::Greater:
            case Op::GreaterEqual: add(since(day.addDays(-kSlackDays))); break;
            case Op::Less:
            case Op::LessEqual: add(before(day.addDays(kSlackDays))); break;
            case Op::Equal:
                add(since(day.addDays(-kSlackDays)));
                add(before(day.addDays(kSlackDays)));
                break;
            case Op::NotEqual: break;
            }
        }
        if (none)
            return std::nullopt;
    }
    if (all.isEmpty())
        return std::nullopt;
    return all.join(' ');
}

}  // namespace store::imap
