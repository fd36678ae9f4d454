#pragma once

// Internal to the storage package: the one connection and the statement helpers.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velquon::storage::detail {

inline constexpr std::string_view kNotInitialized = "local database not initialized";

// A bound parameter: text, integer or null. Texts are copied by SQLite when bound, so an Arg
// only needs to outlive the call it is passed to.
class Arg {
public:
    Arg(std::string_view text) : kind_(Kind::Text), text_(text) {}    // NOLINT
    Arg(const std::string& text) : kind_(Kind::Text), text_(text) {}  // NOLINT
    Arg(const char* text) : kind_(Kind::Text), text_(text) {}         // NOLINT
    Arg(int64_t value) : kind_(Kind::Int), int_(value) {}             // NOLINT
    Arg(int value) : kind_(Kind::Int), int_(value) {}                 // NOLINT
    Arg(bool value) : kind_(Kind::Int), int_(value ? 1 : 0) {}        // NOLINT
    static Arg Null() { return Arg(); }

private:
    friend class Statement;
    enum class Kind { Null, Text, Int };
    Arg() = default;
    Kind kind_ = Kind::Null;
    std::string_view text_;
    int64_t int_ = 0;
};

using Args = std::vector<Arg>;

// The current row of a query, valid only inside the row callback.
class Row {
public:
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
    bool IsNull(int col) const;
    std::string Text(int col) const;  // empty for null
    int64_t Int(int col) const;       // 0 for null

private:
    sqlite3_stmt* stmt_;
};

// The connection as handed to code running under the connection mutex.
class Conn {
public:
    explicit Conn(sqlite3* db) : db_(db) {}

    // Runs one statement to its end.
    util::Status Exec(std::string_view sql, Args args = {});
    // Same, answering the number of rows the statement changed.
    util::Result<int64_t> ExecCount(std::string_view sql, Args args = {});
    // Same, answering the rowid of the inserted row.
    util::Result<int64_t> ExecInsert(std::string_view sql, Args args = {});
    // Steps through every row; the statement is finalized before it returns. A failing step ends it.
    util::Status Query(std::string_view sql, Args args, const std::function<void(const Row&)>& onRow);
    // BEGIN, fn, COMMIT; a failure of fn or of the commit rolls back and is returned.
    util::Status Transaction(const std::function<util::Status(Conn&)>& fn);
    // Inside Transaction: a number of its own, different for every transaction; 0 outside.
    uint64_t TransactionSerial() const { return inTransaction_ ? serial_ : 0; }

    // A number that changes whenever the database file changes, through this connection or any
    // other; with the handle it tells whether anything was written since a given moment.
    int64_t DataVersion() const;
    const void* Handle() const { return db_; }

    // Column names of a table (PRAGMA table_info).
    util::Result<std::vector<std::string>> TableColumns(const std::string& table);

private:
    sqlite3* db_;
    bool inTransaction_ = false;
    uint64_t serial_ = 0;
};

// Held while code runs on the connection; conn() is null when there is no database.
class ConnectionLease {
public:
    // Runs the deferred writes first unless told otherwise (see deferWrite).
    explicit ConnectionLease(bool runDeferred = true);
    ~ConnectionLease();
    ConnectionLease(const ConnectionLease&) = delete;
    ConnectionLease& operator=(const ConnectionLease&) = delete;
    Conn* conn() { return conn_ ? &*conn_ : nullptr; }
    bool nested() const { return nested_; }

private:
    std::unique_lock<std::mutex> lock_;
    std::optional<Conn> conn_;
    bool nested_ = false;
};

util::Error notInitialized();
util::Error nestedAccess();

// Runs fn(Conn&) on the one connection under its mutex. Without a database the result is
// "local database not initialized" and fn does not run; a call from inside fn is refused
// instead of waiting for ever on itself.
template <typename F>
auto withConnection(F&& fn) -> std::invoke_result_t<F, Conn&> {
    using R = std::invoke_result_t<F, Conn&>;
    ConnectionLease lease;
    if (lease.nested()) return R(nestedAccess());
    if (!lease.conn()) return R(notInitialized());
    return fn(*lease.conn());
}

// The same for a read of tables no deferred write touches: it does not wait for them to run.
template <typename F>
auto withConnectionAsIs(F&& fn) -> std::invoke_result_t<F, Conn&> {
    using R = std::invoke_result_t<F, Conn&>;
    ConnectionLease lease(false);
    if (lease.nested()) return R(nestedAccess());
    if (!lease.conn()) return R(notInitialized());
    return fn(*lease.conn());
}

// A write handed over to run later, together with the others queued, in one transaction; after
// it commits (or fails), settle runs with the outcome. Every later use of the connection (but
// withConnectionAsIs) runs what is queued before its own work, and so does closing the database,
// so nothing reads around a deferred write and none is lost. Without a runner (see
// SetBackgroundWriter) the write runs at once.
struct DeferredWrite {
    std::function<void(Conn&)> write;
    std::function<void(Conn&, bool committed)> settle;
};
void deferWrite(DeferredWrite w);
// Runs job on this thread once it has let go of the connection mutex, which it holds: for what
// must not run under it (the logger).
void afterRelease(std::function<void()> job);
// Null: deferred writes run at once.
void setDeferredRunner(std::function<void(std::function<void()>)> runner);

// Installs a handle as the package's database (null: none) and answers the one it replaces.
sqlite3* swapDatabase(sqlite3* db);
// Changes with every swapDatabase; read without the connection mutex.
uint64_t databaseGeneration();

// The rows of a two-column query, the first column's value to the second's.
util::Result<std::map<std::string, std::string>> readPairs(const std::string& sql, Args args = {});

// withConnection with fn inside one transaction.
util::Status inTransaction(const std::function<util::Status(Conn&)>& fn);

// The current user's table prefix, read under the user lock.
std::string tablePrefix();

// "u_" + id + "_".
std::string prefixFor(const std::string& safeUserID);

// Whole Unix seconds now, through the clock seam.
int64_t unixNow();

}  // namespace velquon::storage::detail
