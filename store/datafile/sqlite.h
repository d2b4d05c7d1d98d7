// A thin RAII layer over SQLite: a connection, prepared statements with
// bound values, and failures turned into store::Error.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace store::sql {

class Statement {
public:
    Statement(sqlite3 *db, sqlite3_stmt *stmt) : db_(db), stmt_(stmt) {}
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    /// Binds the values from 1 on, in order (after a reset).
    Statement &bind(int index, std::int64_t value);
    Statement &bind(int index, const QString &value);
    Statement &bind(int index, const QByteArray &value);
    Statement &bind(int index, std::optional<std::int64_t> value);
    Statement &bindNull(int index);

    /// Steps once; true while a row is there.
    bool step();
    /// Steps to the end (for statements without rows).
    void run();
    void reset();

    std::int64_t integer(int column) const;
    std::optional<std::int64_t> optionalInteger(int column) const;
    QString text(int column) const;
    QByteArray blob(int column) const;

private:
    sqlite3 *db_;
    sqlite3_stmt *stmt_;
};

/// A cached statement in use: bound, stepped and read through this object,
/// and reset when it goes out of scope, so that no read stays open.
class Query {
public:
    explicit Query(Statement &s) : s_(&s) {}
    Query(Query &&other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
    Query(const Query &) = delete;
    ~Query()
    {
        if (s_)
            s_->reset();
    }
    template <class T>
    Query &bind(int index, T &&value)
    {
        s_->bind(index, std::forward<T>(value));
        return *this;
    }
    bool step() { return s_->step(); }
    void run() { s_->run(); }
    std::int64_t integer(int c) const { return s_->integer(c); }
    std::optional<std::int64_t> optionalInteger(int c) const { return s_->optionalInteger(c); }
    QString text(int c) const { return s_->text(c); }
    QByteArray blob(int c) const { return s_->blob(c); }

private:
    Statement *s_;
};

class Database {
public:
    /// Opens (or creates, with `create`) the database file at `path`.
    Database(const QString &path, bool create);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    /// Runs SQL text that is fixed in the program (never built from input).
    void exec(const char *sql);
    /// A prepared statement, cached by its text and reset after use.
    Query prepare(const char *sql);
    /// A prepared statement for text built by the program (restrictions
    /// assemble theirs from fixed pieces); not cached.
    std::unique_ptr<Statement> prepareOnce(const QByteArray &sql);
    std::int64_t lastInsertId() const;
    bool inTransaction() const;
    /// Reads the blob in `column` of the row `rowid` of `table` (names fixed
    /// in the program) piece by piece with SQLite's incremental blob I/O,
    /// handing each piece to `sink`: a blob of any size is never read whole.
    void readBlob(const char *table, const char *column, std::int64_t rowid,
                  const std::function<void(const char *data, int size)> &sink);

private:
    sqlite3 *db_ = nullptr;
    std::map<const char *, std::unique_ptr<Statement>> cache_;
};

/// Throws the store::Error for a SQLite result code.
[[noreturn]] void fail(sqlite3 *db, int rc, const QString &what);

}  // namespace store::sql
