/*
 * Keeps one process-wide SQLite handle behind a mutex and gives it out through ConnectionLease,
 * which locks once per thread (an inner lease on the same thread is nested and does not lock
 * again). An outer lease may first run the writes queued by deferWrite, batched into one
 * transaction. Statement prepares SQL and, for the installed handle, caches it by its text.
 * swapDatabase flushes the queued writes, drops the cache, installs the new handle and bumps a
 * generation counter. Jobs given to afterRelease run on the same thread once its outer lease has
 * let the mutex go.
 */
#include "storage/connection.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <unordered_map>
#include <utility>

#include "util/clock.h"
#include "util/text.h"
#include "util/thread_annotations.h"

namespace velquon::storage::detail {

namespace {

// Prepared statements kept by their text: preparing costs more than running the small statements
// of the hot paths. Only for the installed handle, under its mutex.
struct CachedStatement {
    // Owned by the cache and finalized only by dropStatements.
    sqlite3_stmt* stmt = nullptr;
    // Set while a Statement borrows it, so a second Statement for the same text (a Query run
    // inside another's row callback) prepares its own copy instead of resetting one that is
    // mid-step.
    bool inUse = false;
};

struct DbState {
    // A standard mutex: a ConnectionLease holds it for its life, when not nested, which the
    // analysis cannot follow.
    std::mutex mu;
    // Null until swapDatabase installs a handle; a lease then leaves its Conn empty.
    sqlite3* db = nullptr;
    // Looked up by the statement's text without copying it.
    struct TextHash {
        using is_transparent = void;
        // is_transparent with std::equal_to<> lets find take a string_view without building a
        // std::string.
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> statements;

    // Called by swapDatabase before the handle changes, because cached statements belong to the
    // old handle.
    void dropStatements() {
        for (auto& [_, c] : statements) sqlite3_finalize(c.stmt);
        statements.clear();
    }
};

// Past this many, new statements are prepared for each use and finalized afterwards.
constexpr std::size_t kMaxCachedStatements = 256;

DbState& dbState() {
    static DbState s;
    return s;
}

// std::mutex is not recursive, so a second lease on a thread that already holds the lock must not
// lock it again.
thread_local bool t_onConnection = false;
thread_local std::vector<std::function<void()>> t_afterRelease;

void runAfterRelease() {
    // Jobs can queue more jobs. The list is swapped out first so those additions do not disturb
    // the loop, and they run on the next pass.
    while (!t_afterRelease.empty()) {
        std::vector<std::function<void()>> jobs;
        jobs.swap(t_afterRelease);
        for (auto& job : jobs) job();
    }
}

// Bumped by each swapDatabase, so a caller can compare two readings to tell whether the handle
// changed.
std::atomic<uint64_t> g_databaseGeneration{0};

util::Error sqliteError(sqlite3* db) {
    // Masking keeps the primary code, so an extended code such as SQLITE_BUSY_SNAPSHOT still maps
    // to Busy.
    const int primary = sqlite3_errcode(db) & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return util::Error::Busy(sqlite3_errmsg(db));
    return util::Error::Failed(sqlite3_errmsg(db));
}

}  // namespace

// A prepared statement, finalized when it goes out of scope.
class Statement {
public:
    Statement(sqlite3* db) : db_(db) {}
    ~Statement() {
        // A cached statement is reset and its bindings cleared, so the next borrower starts clean;
        // only uncached ones are finalized.
        if (cached_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
            cached_->inUse = false;
        } else if (stmt_) {
            sqlite3_finalize(stmt_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    util::Status Prepare(std::string_view sql, Args args) {
        DbState& st = dbState();
        // Only the installed handle's statements are cached; a Conn on any other handle prepares
        // each time.
        const bool cacheable = db_ == st.db;
        if (cacheable) {
            if (auto it = st.statements.find(sql);
                it != st.statements.end() && !it->second.inUse) {
                cached_ = &it->second;
                cached_->inUse = true;
                stmt_ = cached_->stmt;
            }
        }
        if (!stmt_) {
            const unsigned flags = cacheable ? SQLITE_PREPARE_PERSISTENT : 0;
            if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt_, nullptr) !=
                SQLITE_OK) {
                return sqliteError(db_);
            }
            // Prepare succeeds with a null statement when the text holds only whitespace or
            // comments.
            if (!stmt_) return util::Error::Failed("empty statement");
            if (cacheable && st.statements.size() < kMaxCachedStatements) {
                // added is false only when the text is already cached, meaning another Statement
                // holds it; this one then stays uncached.
                auto [it, added] = st.statements.try_emplace(std::string(sql));
                if (added) {
                    it->second.stmt = stmt_;
                    it->second.inUse = true;
                    cached_ = &it->second;
                }
            }
        }
        // SQLite numbers parameters from 1.
        int i = 1;
        for (const Arg& a : args) {
            int rc = SQLITE_OK;
            switch (a.kind_) {
                case Arg::Kind::Null:
                    rc = sqlite3_bind_null(stmt_, i);
                    break;
                case Arg::Kind::Int:
                    rc = sqlite3_bind_int64(stmt_, i, a.int_);
                    break;
                case Arg::Kind::Text:
                    // SQLITE_TRANSIENT makes SQLite copy the text, so the argument need not
                    // outlive the statement.
                    rc = sqlite3_bind_text64(stmt_, i, a.text_.data(), a.text_.size(), SQLITE_TRANSIENT,
                                             SQLITE_UTF8);
                    break;
            }
            if (rc != SQLITE_OK) return sqliteError(db_);
            i++;
        }
        return {};
    }

    // True for a row, false at the end.
    util::Result<bool> Step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return sqliteError(db_);
    }

    sqlite3_stmt* get() { return stmt_; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    CachedStatement* cached_ = nullptr;
};

bool Row::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Row::Text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

int64_t Row::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

util::Status Conn::Exec(std::string_view sql, Args args) {
    return Query(sql, std::move(args), [](const Row&) {});
}

util::Result<int64_t> Conn::ExecCount(std::string_view sql, Args args) {
    if (auto s = Exec(sql, args); !s) return s.error();
    // Counts the rows changed by the most recent INSERT, UPDATE or DELETE on this handle.
    return static_cast<int64_t>(sqlite3_changes64(db_));
}

util::Result<int64_t> Conn::ExecInsert(std::string_view sql, Args args) {
    if (auto s = Exec(sql, args); !s) return s.error();
    return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
}

util::Result<std::map<std::string, std::string>> readPairs(const std::string& sql, Args args) {
    return withConnection([&](Conn& c) -> util::Result<std::map<std::string, std::string>> {
        std::map<std::string, std::string> out;
        // Column 0 is the key and column 1 the value. A key that repeats keeps the last row's
        // value.
        auto st = c.Query(sql, std::move(args), [&](const Row& r) { out[r.Text(0)] = r.Text(1); });
        if (!st) return st.error();
        return out;
    });
}

util::Status Conn::Query(std::string_view sql, Args args, const std::function<void(const Row&)>& onRow) {
    // The destructor hands a cached statement back on every return path, errors included.
    Statement st(db_);
    if (auto s = st.Prepare(sql, args); !s) return s;
    for (;;) {
        auto r = st.Step();
        if (!r) return r.error();
        if (!*r) return {};
        onRow(Row(st.get()));
    }
}

util::Status Conn::Transaction(const std::function<util::Status(Conn&)>& fn) {
    // SQLite has no nested BEGIN, so a second Transaction on the same Conn is refused.
    if (inTransaction_) return nestedAccess();
    if (auto s = Exec("BEGIN"); !s) return s;
    // Rolls back on every way out that did not commit, a throwing body included: a connection
    // left inside the transaction would answer later writes "ok" and never commit them.
    struct Guard {
        Conn& conn;
        ~Guard() {
            conn.inTransaction_ = false;
            // Autocommit is nonzero outside a transaction. After a successful COMMIT nothing is
            // rolled back; after a failed body or a failed COMMIT, ROLLBACK runs.
            if (!sqlite3_get_autocommit(conn.db_)) conn.Exec("ROLLBACK");
        }
    } guard{*this};
    inTransaction_ = true;
    // Shared by every Conn, so each transaction in the process gets a distinct serial.
    static std::atomic<uint64_t> serials{0};
    serial_ = ++serials;
    util::Status result = fn(*this);
    if (result) result = Exec("COMMIT");
    return result;
}

int64_t Conn::DataVersion() const {
    unsigned int v = 0;
    // The data version changes whenever any connection commits a change to the file; -1 means it
    // could not be read.
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &v) != SQLITE_OK) return -1;
    return static_cast<int64_t>(v);
}

util::Result<std::vector<std::string>> Conn::TableColumns(const std::string& table) {
    std::vector<std::string> cols;
    // Column 1 of table_info is the column name; a table that does not exist yields no rows and so
    // an empty list.
    auto s = Query("PRAGMA table_info(" + table + ")", {}, [&](const Row& r) { cols.push_back(r.Text(1)); });
    if (!s) return s.error();
    return cols;
}

namespace {

// count lets runDeferred check for an empty queue without the mutex. scheduled keeps at most one
// runner job pending at a time.
struct Deferred {
    util::Mutex mu;
    std::vector<DeferredWrite> writes GUARDED_BY(mu);
    bool scheduled GUARDED_BY(mu) = false;
    std::function<void(std::function<void()>)> runner GUARDED_BY(mu);
    std::atomic<std::size_t> count{0};
};

Deferred& deferred() {
    static Deferred d;
    return d;
}

// Under the connection mutex.
void runDeferred(sqlite3* db) {
    Deferred& d = deferred();
    if (d.count.load() == 0 || !db) return;
    std::vector<DeferredWrite> writes;
    {
        util::MutexLock lock(d.mu);
        // The queue is taken under the lock and run outside it, so deferWrite on other threads is
        // not held up by the writes.
        writes.swap(d.writes);
        d.count = 0;
        d.scheduled = false;
    }
    if (writes.empty()) return;
    Conn conn(db);
    // Every queued write shares one transaction, and each settle learns the same outcome: if three
    // writes are batched and COMMIT fails, all three settle with false.
    const bool committed = static_cast<bool>(conn.Transaction([&](Conn& c) {
        for (auto& w : writes) {
            if (w.write) w.write(c);
        }
        return util::Status::Ok();
    }));
    for (auto& w : writes) {
        if (w.settle) w.settle(conn, committed);
    }
}

}  // namespace

void deferWrite(DeferredWrite w) {
    Deferred& d = deferred();
    std::function<void(std::function<void()>)> runner;
    {
        util::MutexLock lock(d.mu);
        // With a runner, the write is queued, and a job is handed to the runner only if none is
        // pending.
        if (d.runner) {
            d.writes.push_back(std::move(w));
            d.count++;
            if (d.scheduled) return;
            d.scheduled = true;
            runner = d.runner;
        }
    }
    if (runner) {
        // The job does no work itself: the queue is run when the connection is taken, through
        // runDeferred.
        runner([] { withConnection([](Conn&) { return util::Status::Ok(); }); });
        return;
    }
    // Without a runner, the write runs at once in its own transaction on the calling thread.
    withConnection([&](Conn& c) {
        const bool committed = static_cast<bool>(c.Transaction([&](Conn& tx) {
            w.write(tx);
            return util::Status::Ok();
        }));
        if (w.settle) w.settle(c, committed);
        return util::Status::Ok();
    });
}

void setDeferredRunner(std::function<void(std::function<void()>)> runner) {
    Deferred& d = deferred();
    std::function<void(std::function<void()>)> now;
    {
        util::MutexLock lock(d.mu);
        d.runner = std::move(runner);
        // A job the old runner will never run must not keep later writes from being scheduled.
        d.scheduled = d.runner && !d.writes.empty();
        if (d.scheduled) now = d.runner;
    }
    if (now) now([] { withConnection([](Conn&) { return util::Status::Ok(); }); });
    // Without a runner, what is queued runs now.
    if (!now) withConnection([](Conn&) { return util::Status::Ok(); });
}

ConnectionLease::ConnectionLease(bool runPending) {
    if (t_onConnection) {
        nested_ = true;
        return;
    }
    auto& st = dbState();
    // The mutex is held for the whole life of the lease.
    lock_ = std::unique_lock(st.mu);
    t_onConnection = true;
    if (st.db) {
        // Queued writes run before the caller's work, so the caller sees them.
        if (runPending) runDeferred(st.db);
        conn_.emplace(st.db);
    }
}

ConnectionLease::~ConnectionLease() {
    // A nested lease never locked, so it has nothing to release.
    if (!lock_.owns_lock()) return;
    t_onConnection = false;
    lock_.unlock();
    // Runs after unlocking, so the jobs can take a lease of their own.
    runAfterRelease();
}

// Thread-local: the job runs when this thread's outer lease ends or when swapDatabase returns
// outside one.
void afterRelease(std::function<void()> job) { t_afterRelease.push_back(std::move(job)); }

util::Error notInitialized() { return util::Error::Failed(std::string(kNotInitialized)); }

util::Error nestedAccess() { return util::Error::Failed("nested database access"); }

sqlite3* swapDatabase(sqlite3* db) {
    sqlite3* old = nullptr;
    {
        auto& st = dbState();
        std::lock_guard lock(st.mu);
        // This thread already holds st.mu, so any lease taken by a write or settle callback must
        // count as nested.
        const bool was = std::exchange(t_onConnection, true);
        // Queued writes go to the old handle before it is replaced.
        runDeferred(st.db);
        t_onConnection = was;
        st.dropStatements();
        old = st.db;
        st.db = db;
        g_databaseGeneration.fetch_add(1);
    }
    // Inside a lease, that lease's release runs the jobs instead.
    if (!t_onConnection) runAfterRelease();
    // The caller gets the previous handle back, or null if none was installed.
    return old;
}

uint64_t databaseGeneration() { return g_databaseGeneration.load(); }

util::Status inTransaction(const std::function<util::Status(Conn&)>& fn) {
    return withConnection([&](Conn& c) { return c.Transaction(fn); });
}

// For example, "abc" gives "u_abc_".
std::string prefixFor(const std::string& safeUserID) { return "u_" + safeUserID + "_"; }

int64_t unixNow() { return util::UnixSeconds(util::WallNow()); }

}  // namespace velquon::storage::detail
