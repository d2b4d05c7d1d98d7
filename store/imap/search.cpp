// Restrictions as UID SEARCH criteria. The server compares dates without
// their time and in a time zone of its choosing, so the day bounds are
// widened by two days (covering any two time zones) and the listing then
// keeps exactly the messages that match to the second. Sizes are exact on
// both sides.
#include "imapstore.h"

#include <libetpan/libetpan.h>

#include <limits>

namespace store::imap {

namespace {

constexpr int kSlackDays = 2;
constexpr std::int64_t kMaxSize = std::numeric_limits<std::uint32_t>::max();

mailimap_date *dateOf(const QDate &day)
{
    return mailimap_date_new(day.day(), day.month(), day.year());
}

}  // namespace

SearchKeyPtr searchKeyFor(const Restriction &restriction, bool &none)
{
    using Op = Restriction::Op;
    none = false;
    SearchKeyPtr all(mailimap_search_key_new_multiple_empty());
    int criteria = 0;
    const auto add = [&](mailimap_search_key *key) {
        mailimap_search_key_multiple_add(all.get(), key);
        ++criteria;
    };
    for (const Restriction::Clause &c : restriction.clauses()) {
        const std::int64_t v = c.value;
        if (c.property == Restriction::Property::Size) {
            // LARGER n: size > n; SMALLER n: size < n; sizes are 32-bit.
            switch (c.op) {
            case Op::Greater:
                if (v >= kMaxSize)
                    none = true;
                else if (v >= 0)
                    add(mailimap_search_key_new_larger(std::uint32_t(v)));
                break;
            case Op::GreaterEqual:
                if (v > kMaxSize)
                    none = true;
                else if (v >= 1)
                    add(mailimap_search_key_new_larger(std::uint32_t(v - 1)));
                break;
            case Op::Less:
                if (v <= 0)
                    none = true;
                else if (v <= kMaxSize)
                    add(mailimap_search_key_new_smaller(std::uint32_t(v)));
                break;
            case Op::LessEqual:
                if (v < 0)
                    none = true;
                else if (v < kMaxSize)
                    add(mailimap_search_key_new_smaller(std::uint32_t(v + 1)));
                break;
            case Op::Equal:
                if (v < 0 || v > kMaxSize) {
                    none = true;
                    break;
                }
                if (v >= 1)
                    add(mailimap_search_key_new_larger(std::uint32_t(v - 1)));
                if (v < kMaxSize)
                    add(mailimap_search_key_new_smaller(std::uint32_t(v + 1)));
                break;
            case Op::NotEqual: break;
            }
        } else {
            // Every time of a message is its INTERNALDATE.
            const QDate day = QDateTime::fromSecsSinceEpoch(v).date();
            switch (c.op) {
            case Op::Greater:
            case Op::GreaterEqual: add(mailimap_search_key_new_since(dateOf(day.addDays(-kSlackDays)))); break;
            case Op::Less:
            case Op::LessEqual: add(mailimap_search_key_new_before(dateOf(day.addDays(kSlackDays)))); break;
            case Op::Equal:
                add(mailimap_search_key_new_since(dateOf(day.addDays(-kSlackDays))));
                add(mailimap_search_key_new_before(dateOf(day.addDays(kSlackDays))));
                break;
            case Op::NotEqual: break;
            }
        }
        if (none)
            return nullptr;
    }
    if (criteria == 0)
        return nullptr;
    return all;
}

}  // namespace store::imap
