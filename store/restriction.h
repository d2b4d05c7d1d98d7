// Restrictions: the filter text that Items::Restrict takes, parsed into a
// list of comparisons joined by AND. Text that does not parse is refused
// (InvalidData); nothing of it is ever passed on as SQL or to a shell.
//
// Syntax: clause { " AND " clause }, where a clause is
//   "[" property "]" operator value
// property: ReceivedTime, CreationTime, LastModificationTime or Size;
// operator: =, <>, <, <=, >, >=;
// value: a quoted day-first date ('01/12/2004', with "/", "." or "-" between
// the parts) for the three times, a whole number (optionally signed, 64-bit)
// for Size. Blanks around the pieces are allowed.
#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace store {

class Restriction {
public:
    enum class Property { ReceivedTime, CreationTime, LastModificationTime, Size };
    enum class Op { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual };

    struct Clause {
        Property property;
        Op op;
        /// Seconds since the epoch (local midnight of the date) for the
        /// times; a byte count for Size.
        std::int64_t value;
    };

    /// The values of one item that a restriction looks at. An absent
    /// value (a kind without a received time) satisfies no clause on it.
    struct Values {
        std::optional<std::int64_t> received;
        std::int64_t created = 0;
        std::int64_t modified = 0;
        std::int64_t size = 0;
    };

    /// Parses a restriction text; throws store::Error (InvalidData).
    static Restriction parse(const QString &text);

    const std::vector<Clause> &clauses() const { return clauses_; }
    /// A restriction that asks for every clause of both.
    Restriction operator&&(const Restriction &other) const;
    bool matches(const Values &values) const;

    /// Whether `a` stands in relation `op` to `b`.
    static bool holds(Op op, std::int64_t a, std::int64_t b);

    /// The SQL operator of a clause ("=", "<>", ...).
    static const char *sqlOperator(Op op);

private:
    std::vector<Clause> clauses_;
};

}  // namespace store
