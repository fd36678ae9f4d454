/*
 * Accessors for the tables every user shares: known computers and their room bindings, global
 * credentials and settings, and sub-control accounts with their room and group permissions. Each
 * accessor runs through withConnection, or inTransaction when several statements must stand or
 * fall together. Two kinds of kept state spare full reads. One is a per-type copy of the bindings,
 * checked against g_bindingsWrites and the database generation. The other, under the connection
 * mutex, is a picture of which computer holds which address plus a memo that a full table had
 * nothing to evict. saveKnownIn and settleOwners keep those two in step, whether a save runs at
 * once or deferred.
 */
#include "storage/shared_tables.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "logger/logger.h"
#include "storage/connection.h"
#include "util/thread_annotations.h"

namespace velquon::storage {

namespace {

using detail::Conn;
using detail::Row;

// The column order here is the index order readAccount reads.
const char* const kAccountColumns =
    "SELECT id, username, password_hash, display_name, enabled, created_at, last_login_at, last_login_ip "
    "FROM subcontrol_accounts";

SubControlAccountRecord readAccount(const Row& r) {
    SubControlAccountRecord a;
    a.ID = r.Text(0);
    a.Username = r.Text(1);
    a.PasswordHash = r.Text(2);
    a.DisplayName = r.Text(3);
    a.Enabled = r.Int(4) != 0;
    a.CreatedAt = r.Int(5);
    // A null last_login_at reads as 0, and a null last_login_ip reads as empty.
    a.LastLoginAt = r.Int(6);
    a.LastLoginIP = r.Text(7);
    return a;
}

// where is spliced into the SQL as a column name, so it takes only the fixed names its callers
// pass, id or username. Only the first row found is kept.
util::Result<SubControlAccountRecord> readOneAccount(const std::string& where, const std::string& value) {
    return detail::withConnection([&](Conn& c) -> util::Result<SubControlAccountRecord> {
        std::optional<SubControlAccountRecord> found;
        auto st =
            c.Query(std::string(kAccountColumns) + " WHERE " + where + " = ?", {value}, [&](const Row& r) {
                if (!found) found = readAccount(r);
            });
        if (!st) return st.error();
        if (!found) return util::Error::NotFound("account not found");
        return *found;
    });
}

// Collects the first column of every row, in the query's order.
util::Result<std::vector<std::string>> readList(const std::string& sql, detail::Args args) {
    return detail::withConnection([&](Conn& c) -> util::Result<std::vector<std::string>> {
        std::vector<std::string> out;
        auto st = c.Query(sql, args, [&](const Row& r) { out.push_back(r.Text(0)); });
        if (!st) return st.error();
        return out;
    });
}

// Answers the number of rows the statement changed.
util::Result<int64_t> deleteCount(const std::string& sql, detail::Args args = {}) {
    return detail::withConnection([&](Conn& c) { return c.ExecCount(sql, args); });
}

// The permission tables differ only in their names.
struct PermissionTable {
    const char* table;
    const char* kindColumn;
    const char* valueColumn;
};

// Only fixed names are allowed here, because PermissionTable values are spliced into SQL.
constexpr PermissionTable kRoomPermissions{"subcontrol_permissions", "room_type", "room_no"};
constexpr PermissionTable kGroupPermissions{"subcontrol_group_permissions", "group_type", "group_id"};

// Replaces one kind of an account's rows: all are deleted, then each value is inserted. Callers
// wrap this in inTransaction. A failing insert, such as a value listed twice hitting the primary
// key, therefore rolls the delete back too.
util::Status replacePermissions(Conn& c, const PermissionTable& t, const std::string& accountID,
                                const std::string& kind, const std::vector<std::string>& values) {
    const std::string table = t.table, kindCol = t.kindColumn, valueCol = t.valueColumn;
    auto s =
        c.Exec("DELETE FROM " + table + " WHERE account_id = ? AND " + kindCol + " = ?", {accountID, kind});
    if (!s) return s;
    for (const auto& v : values) {
        s = c.Exec(
            "INSERT INTO " + table + " (account_id, " + kindCol + ", " + valueCol + ") VALUES (?, ?, ?)",
            {accountID, kind, v});
        if (!s) return s;
    }
    return {};
}

// Appends to out without clearing it; each caller passes a separate list.
util::Status readPermissions(Conn& c, const PermissionTable& t, const std::string& accountID,
                             const std::string& kind, std::vector<std::string>& out) {
    return c.Query(std::string("SELECT ") + t.valueColumn + " FROM " + t.table +
                       " WHERE account_id = ? AND " + t.kindColumn + " = ?",
                   {accountID, kind}, [&](const Row& r) { out.push_back(r.Text(0)); });
}

// The bindings are written only through this file, and every writer counts here once its
// statements ran (whether they committed or not), so a kept picture of them is current while the
// count and the database generation are unchanged.
std::atomic<uint64_t> g_bindingsWrites{0};

// One type's copy, with the write count and generation read just before its query. It is reused
// only while both still match.
struct CachedBindings {
    uint64_t writes = 0;
    uint64_t database = 0;
    BindingsPtr bindings;
};

// The per-type copies sit behind their own mutex, so a hit never takes the connection.
struct BindingsCache {
    util::Mutex mu;
    std::map<std::string, CachedBindings, std::less<>> byType GUARDED_BY(mu);
};

BindingsCache& bindingsCache() {
    static BindingsCache cache;
    return cache;
}

// Runs a writer of the bindings and counts it.
template <typename F>
auto writingBindings(F&& write) {
    auto result = write();
    // The count rises after the writer's statements, not before. If it rose first, a reader could
    // record the new count, read the old rows under the lease before the writer got it, and keep
    // them as current. Counting afterwards means a reader that slips in between records the old
    // count, so its copy is dropped at the next read.
    g_bindingsWrites.fetch_add(1);
    return result;
}

}  // namespace

util::Result<std::vector<KnownComputerRecord>> ListKnownComputers() {
    return detail::withConnection([](Conn& c) -> util::Result<std::vector<KnownComputerRecord>> {
        std::vector<KnownComputerRecord> out;
        auto st = c.Query(
            "SELECT computer_name, ip, last_seen, imported FROM known_computers ORDER BY last_seen DESC", {},
            [&](const Row& r) {
                // Newest first by last_seen. imported is true only for the stored value 1.
                out.push_back({r.Text(0), r.Text(1), r.Int(2), r.Int(3) == 1});
            });
        if (!st) return st.error();
        return out;
    });
}

util::Result<KnownComputerRecord> GetKnownComputer(const std::string& computerName) {
    return detail::withConnection([&](Conn& c) -> util::Result<KnownComputerRecord> {
        std::optional<KnownComputerRecord> found;
        auto st = c.Query(
            "SELECT computer_name, ip, last_seen, imported FROM known_computers WHERE computer_name = ?",
            {computerName}, [&](const Row& r) {
                // computer_name is the primary key, so at most one row arrives.
                found = KnownComputerRecord{r.Text(0), r.Text(1), r.Int(2), r.Int(3) == 1};
            });
        if (!st) return st.error();
        if (!found) return util::Error::NotFound("known computer not found");
        return *found;
    });
}

namespace {

// Which computers hold which address, as the table has it, so that a save (every client-PC
// registration makes one) runs its address hand-over only when another computer really holds the
// address: the table has no index on the address, and that statement reads every row. Valid only
// while the file has not changed since it was taken (any write, by any connection, drops it);
// guarded by the connection mutex.
struct AddressOwners {
    // The handle, generation and data version the picture was read at. A null handle marks the
    // picture unusable.
    const void* handle = nullptr;
    // A database opened later may get the handle of one closed before it.
    uint64_t database = 0;
    int64_t version = -1;
    // The transaction whose snapshot was read and checked against the picture: a batch of
    // deferred saves reads and checks once, then keeps the picture up to date itself.
    uint64_t checkedIn = 0;
    std::unordered_map<std::string, std::string> ipOf;                      // computer -> address
    std::unordered_map<std::string, std::unordered_set<std::string>> byIp;  // address -> computers

    // The picture describes the file only when all three match: the same handle, the same database
    // generation, and no write since it was read.
    bool current(const Conn& c) const {
        return handle == c.Handle() && database == detail::databaseGeneration() && version == c.DataVersion();
    }

    void reload(Conn& c) {
        ipOf.clear();
        byIp.clear();
        // The handle is cleared before the query, so a failing read leaves the picture marked
        // unusable. The fields that mark it valid are set only after every row is in.
        handle = nullptr;
        auto s = c.Query("SELECT computer_name, ip FROM known_computers", {}, [&](const Row& r) {
            std::string name = r.Text(0);
            std::string ip = r.Text(1);
            byIp[ip].insert(name);
            ipOf.emplace(std::move(name), std::move(ip));
        });
        if (!s) return;
        handle = c.Handle();
        database = detail::databaseGeneration();
        version = c.DataVersion();
    }

    void removed(const std::string& name) {
        // Drops one computer from both maps and erases an address entry left with no holder.
        auto it = ipOf.find(name);
        if (it == ipOf.end()) return;
        auto holders = byIp.find(it->second);
        if (holders != byIp.end()) {
            holders->second.erase(name);
            if (holders->second.empty()) byIp.erase(holders);
        }
        ipOf.erase(it);
    }

    // Computers other than the name that hold the address.
    std::size_t othersHolding(const std::string& ip, const std::string& name) const {
        auto it = byIp.find(ip);
        if (it == byIp.end()) return 0;
        return it->second.size() - (it->second.count(name) ? 1u : 0u);
    }

    bool othersHold(const std::string& ip, const std::string& name) const {
        return othersHolding(ip, name) > 0;
    }

    void saved(const std::string& name, const std::string& ip, bool handedOver) {
        // A PC registering again from its address changes nothing here.
        if (!handedOver) {
            if (auto it = ipOf.find(name); it != ipOf.end() && it->second == ip) return;
        }
        // Applies a successful save to both maps, matching what the SQL did. Example: ipOf {A:1,
        // B:2}, saving A at 2 with a hand-over. B leaves ipOf and byIp[2] is emptied; A leaves the
        // holders of 1, which is then erased as empty. The result is ipOf {A:2}, byIp {2:{A}}.
        if (handedOver) {
            // Mirrors the hand-over DELETE: every other holder of the address loses its row.
            for (const auto& other : byIp[ip]) {
                if (other != name) ipOf.erase(other);
            }
            byIp[ip].clear();
        }
        // A computer moving from another address leaves that address's holder set first.
        if (auto it = ipOf.find(name); it != ipOf.end()) {
            auto& holders = byIp[it->second];
            holders.erase(name);
            if (holders.empty()) byIp.erase(it->second);
            it->second = ip;
        } else {
            ipOf.emplace(name, ip);
        }
        byIp[ip].insert(name);
    }
};

AddressOwners& addressOwners() {
    // One picture serves the whole process and is used only under the connection mutex.
    static AddressOwners owners;
    return owners;
}

// Set once a full table was searched for a row to give up and had none, so that a stream of new
// computers does not read every row for each of them. Anything that could give the table such a
// row drops it: a write of the bindings, a saved computer, a rolled-back transaction, another
// database or another connection's write. Guarded by the connection mutex.
struct NothingToGiveUp {
    bool set = false;
    const void* handle = nullptr;
    uint64_t database = 0;
    int64_t version = -1;
    uint64_t bindingsWrites = 0;

    // True only while nothing listed above has changed: the same handle, generation, data version
    // and bindings write count.
    bool holds(const Conn& c) const {
        return set && handle == c.Handle() && database == detail::databaseGeneration() &&
               version == c.DataVersion() && bindingsWrites == g_bindingsWrites.load();
    }
    void mark(const Conn& c) {
        // Records the moment the search found no candidate.
        set = true;
        handle = c.Handle();
        database = detail::databaseGeneration();
        version = c.DataVersion();
        bindingsWrites = g_bindingsWrites.load();
    }
};

NothingToGiveUp& nothingToGiveUp() {
    static NothingToGiveUp memo;
    return memo;
}

// Warns of a computer that a full table made room for, or left out; after the connection is let go.
void reportFullTable(const std::string& added, const std::string& removed) {
    // The names are captured by value because the job runs later, once the connection is let go.
    // An empty removed selects the warning that carries no removed name.
    detail::afterRelease([added, removed] {
        const std::size_t limit = kMaxKnownComputers;
        if (removed.empty()) {
            logger::Warn("已知计算机已达上限，未记录新计算机",
                         util::Json{{"limit", limit}, {"computerName", added}});
        } else {
            logger::Warn("已知计算机已达上限，移除最久未见的未绑定计算机",
                         util::Json{{"limit", limit}, {"computerName", added}, {"removed", removed}});
        }
    });
}

// Makes room for a computer that the table does not hold yet once it holds kMaxKnownComputers
// rows; false when every row must stay. `handedOver`: the rows of the others that held the
// computer's address are gone, which the picture does not show yet.
bool makeRoomFor(Conn& c, AddressOwners& owners, bool known, const KnownComputerRecord& computer,
                 bool handedOver) {
    const std::string& name = computer.ComputerName;
    std::size_t rows = 0;
    // With a current picture, the row count comes from the maps without SQL. A computer already
    // present is an update and needs no room.
    if (known) {
        if (owners.ipOf.contains(name)) return true;
        // Rows already deleted by the hand-over are subtracted. For example, a picture of 10 rows
        // with two other holders of the address counts 8.
        rows = owners.ipOf.size() - (handedOver ? owners.othersHolding(computer.IP, name) : 0);
    } else {
        // Without a picture, two queries answer the same questions. A failed query leaves present
        // false and rows 0, which lets the save go on.
        bool present = false;
        c.Query("SELECT 1 FROM known_computers WHERE computer_name = ?", {name},
                [&](const Row&) { present = true; });
        if (present) return true;
        c.Query("SELECT COUNT(*) FROM known_computers", {},
                [&](const Row& r) { rows = static_cast<std::size_t>(r.Int(0)); });
    }
    // One row is given up for each new one. A table already above the limit, which
    // SaveImportedComputer does not check, therefore keeps its size rather than shrinking.
    if (rows < kMaxKnownComputers) return true;
    NothingToGiveUp& memo = nothingToGiveUp();
    // A remembered empty search skips the scan below and refuses at once.
    if (memo.holds(c)) {
        reportFullTable(name, "");
        return false;
    }
    std::optional<std::string> oldest;
    // The candidate is the non-imported computer with no non-empty binding of any type that was
    // seen longest ago. rowid breaks ties between equal last_seen values.
    c.Query(
        "SELECT computer_name FROM known_computers WHERE imported = 0 AND computer_name NOT IN "
        "(SELECT computer_name FROM computer_bindings WHERE room_no != '') ORDER BY last_seen, rowid LIMIT 1",
        {}, [&](const Row& r) { oldest = r.Text(0); });
    // Finding none marks the memo, so later new computers are refused without this scan until
    // something drops it.
    if (!oldest) memo.mark(c);
    if (!oldest || !c.Exec("DELETE FROM known_computers WHERE computer_name = ?", {*oldest})) {
        reportFullTable(name, "");
        return false;
    }
    // Without a picture there is nothing to update.
    if (known) owners.removed(*oldest);
    reportFullTable(name, *oldest);
    return true;
}

// The save's statements, inside the caller's transaction.
util::Status saveKnownIn(Conn& c, const KnownComputerRecord& computer) {
    AddressOwners& owners = addressOwners();
    // This is 0 outside a transaction. Each transaction has its own serial, so checkedIn tells
    // whether this transaction already checked the picture.
    const uint64_t tx = c.TransactionSerial();
    // The check runs outside a transaction, at the first save of a transaction, and whenever the
    // picture is marked unusable. Later saves in the same transaction trust the picture, because
    // saved() keeps it in step with their statements.
    if (tx == 0 || owners.checkedIn != tx || !owners.handle) {
        // A first read starts the transaction's snapshot, which is when commits of other
        // connections show in the data version.
        c.Query("SELECT 1 FROM known_computers LIMIT 1", {}, [](const Row&) {});
        if (!owners.current(c)) owners.reload(c);
        owners.checkedIn = tx;
    }
    // known decides how the rest proceeds: with a current picture, the hand-over test and the row
    // count use the maps; without one, they fall back to SQL.
    const bool known = owners.current(c);
    bool handOver = false;
    // The DELETE reads every row, so it runs only when the picture is missing or shows another
    // holder. An empty address is never handed over.
    if (!computer.IP.empty() && (!known || owners.othersHold(computer.IP, computer.ComputerName))) {
        // The address now belongs to this computer; a failure here does not stop the save.
        handOver = static_cast<bool>(c.Exec("DELETE FROM known_computers WHERE ip = ? AND computer_name != ?",
                                            {computer.IP, computer.ComputerName}));
    }
    if (!makeRoomFor(c, owners, known, computer, handOver)) {
        // Nothing was written but the hand-over, which the picture does not show.
        if (handOver) owners.handle = nullptr;
        return util::Error::Failed("known computers full");
    }
    // On conflict only ip and last_seen change, so an imported computer keeps imported = 1, while
    // a new row starts at 0.
    util::Status s = c.Exec(
        "INSERT INTO known_computers (computer_name, ip, last_seen, imported) VALUES (?, ?, ?, 0) "
        "ON CONFLICT(computer_name) DO UPDATE SET ip = excluded.ip, last_seen = excluded.last_seen",
        {computer.ComputerName, computer.IP, computer.LastSeen});
    // The saved row may be a new candidate for eviction, so the memo is dropped whether or not the
    // statement succeeded.
    nothingToGiveUp().set = false;
    // The maps follow the save only when it succeeded against a current picture. Otherwise the
    // picture is marked unusable and the next save reads it again.
    if (s && known) {
        owners.saved(computer.ComputerName, computer.IP, handOver);
    } else {
        owners.handle = nullptr;
    }
    return s;
}

// After the transaction: a failed commit rolled the rows back but not the picture of them.
void settleOwners(Conn& conn, bool committed) {
    AddressOwners& owners = addressOwners();
    // A rollback may restore rows that the picture or the memo treated as gone, so both are
    // dropped.
    if (!committed) {
        owners.handle = nullptr;
        nothingToGiveUp().set = false;
    } else if (owners.handle) {
        owners.version = conn.DataVersion();
    }
}

}  // namespace

util::Status SaveKnownComputer(const KnownComputerRecord& computer) {
    // One transaction: a single commit for both statements.
    return detail::withConnection([&](Conn& conn) {
        util::Status done = conn.Transaction([&](Conn& c) { return saveKnownIn(c, computer); });
        // Settling uses the outer Conn, after Transaction has returned, so it acts on the outcome
        // of the commit.
        settleOwners(conn, static_cast<bool>(done));
        return done;
    });
}

// saveKnownIn's status is dropped here. What follows the batch learns only through settle's
// committed flag.
void SaveKnownComputerLater(const KnownComputerRecord& computer) {
    detail::deferWrite(detail::DeferredWrite{[computer](Conn& c) { saveKnownIn(c, computer); },
                                             [](Conn& c, bool committed) { settleOwners(c, committed); }});
}

// Imported rows bypass the row limit, the address hand-over and the picture kept by saveKnownIn.
// imported = 1 also keeps them out of eviction.
util::Status SaveImportedComputer(const std::string& computerName, const std::string& ip, int64_t lastSeen) {
    return detail::withConnection([&](Conn& c) {
        return c.Exec(
            "INSERT INTO known_computers (computer_name, ip, last_seen, imported) VALUES (?, ?, ?, 1) "
            "ON CONFLICT(computer_name) DO UPDATE SET ip = excluded.ip, last_seen = excluded.last_seen, "
            "imported = 1",
            {computerName, ip, lastSeen});
    });
}

// Only the computer's row goes; its bindings remain, and this does not count as a bindings write.
util::Status DeleteKnownComputer(const std::string& computerName) {
    return detail::withConnection([&](Conn& c) {
        return c.Exec("DELETE FROM known_computers WHERE computer_name = ?", {computerName});
    });
}

// Both deletes run in one transaction. Only the ac and light bindings are removed.
util::Status DeleteKnownComputerWithBindings(const std::string& computerName) {
    return writingBindings([&] {
        return detail::inTransaction([&](Conn& c) -> util::Status {
            if (auto s = c.Exec("DELETE FROM known_computers WHERE computer_name = ?", {computerName}); !s)
                return s;
            for (const char* type : {"ac", "light"}) {
                auto s = c.Exec("DELETE FROM computer_bindings WHERE computer_name = ? AND binding_type = ?",
                                {computerName, type});
                if (!s) return s;
            }
            return {};
        });
    });
}

// Deletes every computer without a non-empty binding of any type, imported ones included, and
// answers the count.
util::Result<int64_t> DeleteUnboundComputers() {
    return deleteCount(
        "DELETE FROM known_computers WHERE computer_name NOT IN "
        "(SELECT computer_name FROM computer_bindings WHERE room_no != '')");
}

util::Result<int64_t> DeleteUnboundComputersByType(const std::string& type) {
    return deleteCount(
        "DELETE FROM known_computers WHERE computer_name NOT IN "
        "(SELECT computer_name FROM computer_bindings WHERE binding_type = ? AND room_no != '')",
        {type});
}

// For each non-empty address, keeps the row with the highest rowid: rows 3 and 7 sharing an
// address leave 7. Rows with an empty address are untouched.
util::Result<int64_t> CleanupDuplicateIPs() {
    return deleteCount(
        "DELETE FROM known_computers WHERE ip != '' AND rowid NOT IN "
        "(SELECT MAX(rowid) FROM known_computers WHERE ip != '' GROUP BY ip)");
}

// Bindings and computers go in one transaction; the count answered is of computers only.
util::Result<int64_t> DeleteAllKnownComputers() {
    return writingBindings([&] {
        return detail::withConnection([](Conn& c) -> util::Result<int64_t> {
            int64_t count = 0;
            auto st = c.Transaction([&](Conn& tx) -> util::Status {
                if (auto s = tx.Exec("DELETE FROM computer_bindings"); !s) return s;
                auto n = tx.ExecCount("DELETE FROM known_computers");
                if (!n) return n.error();
                count = *n;
                return {};
            });
            if (!st) return st.error();
            return count;
        });
    });
}

// Keyed by address; computers without an address are left out.
util::Result<std::map<std::string, std::string>> GetAllKnownComputerIPs() {
    return detail::readPairs("SELECT ip, computer_name FROM known_computers WHERE ip != ''", {});
}

// Only bound computers that have an address appear, for one type at a time.
util::Result<std::map<std::string, std::string>> GetIPToRoomMapping(const std::string& type) {
    return detail::readPairs(
        "SELECT k.ip, b.room_no FROM known_computers k "
        "JOIN computer_bindings b ON b.computer_name = k.computer_name "
        "WHERE k.ip != '' AND b.binding_type = ? AND b.room_no != ''",
        {type});
}

// Reads the table directly, bypassing the copy that ComputerBindings keeps.
util::Result<std::map<std::string, std::string>> ListComputerBindings(const std::string& type) {
    return detail::readPairs("SELECT computer_name, room_no FROM computer_bindings WHERE binding_type = ?",
                             {type});
}

util::Result<BindingsPtr> ComputerBindings(const std::string& type) {
    // Read on every registration and light push: while nothing was written the answer is the
    // kept picture, without touching the connection (whose lease the deferred writes contend
    // for, and whose read transaction costs file-lock calls).
    BindingsCache& cache = bindingsCache();
    // The fast path compares the counter and generation read now with those stored beside the
    // copy. A hit returns the stored BindingsPtr.
    const uint64_t writes = g_bindingsWrites.load();
    const uint64_t database = detail::databaseGeneration();
    {
        util::MutexLock lock(cache.mu);
        auto it = cache.byType.find(type);
        if (it != cache.byType.end() && it->second.writes == writes && it->second.database == database) {
            return it->second.bindings;
        }
    }
    // The bindings are no deferred write's business: no need to wait for them.
    return detail::withConnectionAsIs([&](Conn& c) -> util::Result<BindingsPtr> {
        // Taken under the connection mutex, so they describe what the query below reads.
        const uint64_t writesNow = g_bindingsWrites.load();
        const uint64_t databaseNow = detail::databaseGeneration();
        auto fresh = std::make_shared<std::map<std::string, std::string>>();
        auto st = c.Query("SELECT computer_name, room_no FROM computer_bindings WHERE binding_type = ?",
                          {type}, [&](const Row& r) { (*fresh)[r.Text(0)] = r.Text(1); });
        // cache.mu is taken only after the query, so fast-path readers are not held up by SQLite
        // work.
        util::MutexLock lock(cache.mu);
        if (!st) {
            // A failed read removes the entry, so the next call queries again.
            cache.byType.erase(type);
            return st.error();
        }
        BindingsPtr shared = std::move(fresh);
        cache.byType[type] = CachedBindings{writesNow, databaseNow, shared};
        return shared;
    });
}

util::Status SaveComputerBinding(const std::string& computerName, const std::string& type,
                                 const std::string& roomNo) {
    return writingBindings([&] {
        return detail::withConnection([&](Conn& c) {
            // An empty room removes the binding rather than storing an empty one.
            if (roomNo.empty()) {
                return c.Exec("DELETE FROM computer_bindings WHERE computer_name = ? AND binding_type = ?",
                              {computerName, type});
            }
            // INSERT OR REPLACE overwrites the row with the same computer and type, which form the
            // primary key.
            return c.Exec(
                "INSERT OR REPLACE INTO computer_bindings (computer_name, binding_type, room_no) VALUES (?, "
                "?, "
                "?)",
                {computerName, type, roomNo});
        });
    });
}

util::Status SaveAllComputerBindings(const std::string& type,
                                     const std::map<std::string, std::string>& bindings) {
    return writingBindings([&] {
        return detail::inTransaction([&](Conn& c) -> util::Status {
            // Replaces every binding of the type. Entries with an empty room are skipped, which
            // leaves those computers unbound.
            if (auto s = c.Exec("DELETE FROM computer_bindings WHERE binding_type = ?", {type}); !s) return s;
            for (const auto& [name, room] : bindings) {
                if (room.empty()) continue;
                auto s = c.Exec(
                    "INSERT INTO computer_bindings (computer_name, binding_type, room_no) VALUES (?, ?, ?)",
                    {name, type, room});
                if (!s) return s;
            }
            return {};
        });
    });
}

// Renames the room in both types in one transaction. UpdateComputerBindingsRoomNo below handles
// one type and answers the number of rows changed.
util::Status RenameBindingsRoomNo(const std::string& oldRoomNo, const std::string& newRoomNo) {
    return writingBindings([&] {
        return detail::inTransaction([&](Conn& c) -> util::Status {
            for (const char* type : {"ac", "light"}) {
                auto s =
                    c.Exec("UPDATE computer_bindings SET room_no = ? WHERE binding_type = ? AND room_no = ?",
                           {newRoomNo, type, oldRoomNo});
                if (!s) return s;
            }
            return {};
        });
    });
}

util::Result<int64_t> UpdateComputerBindingsRoomNo(const std::string& type, const std::string& oldRoomNo,
                                                   const std::string& newRoomNo) {
    return writingBindings([&] {
        return detail::withConnection([&](Conn& c) {
            return c.ExecCount(
                "UPDATE computer_bindings SET room_no = ? WHERE binding_type = ? AND room_no = ?",
                {newRoomNo, type, oldRoomNo});
        });
    });
}

util::Status SaveGlobalCredential(const std::string& key, const std::string& value) {
    return detail::withConnection([&](Conn& c) {
        return c.Exec("INSERT OR REPLACE INTO global_credentials (key, value) VALUES (?, ?)", {key, value});
    });
}

util::Result<std::string> GetGlobalCredential(const std::string& key) {
    return detail::withConnection([&](Conn& c) -> util::Result<std::string> {
        std::string value;
        // A failed read counts as no stored value.
        c.Query("SELECT value FROM global_credentials WHERE key = ?", {key},
                [&](const Row& r) { value = r.Text(0); });
        // A missing key also answers an empty string, unlike GetGlobalSetting, which answers
        // NotFound.
        return value;
    });
}

util::Status DeleteGlobalCredential(const std::string& key) {
    return detail::withConnection(
        [&](Conn& c) { return c.Exec("DELETE FROM global_credentials WHERE key = ?", {key}); });
}

util::Status SaveGlobalSetting(const std::string& key, const std::string& value) {
    return detail::withConnection([&](Conn& c) {
        return c.Exec("INSERT OR REPLACE INTO global_settings (key, value) VALUES (?, ?)", {key, value});
    });
}

util::Result<std::string> GetGlobalSetting(const std::string& key) {
    return detail::withConnection([&](Conn& c) -> util::Result<std::string> {
        std::optional<std::string> value;
        auto s = c.Query("SELECT value FROM global_settings WHERE key = ?", {key},
                         [&](const Row& r) { value = r.Text(0); });
        if (!s) return s.error();
        if (!value) return util::Error::NotFound("no such setting: " + key);
        return *value;
    });
}

// enabled is bound as 1 or 0, and last_login_at and last_login_ip stay null until
// UpdateSubControlAccountLogin. username is UNIQUE, so a name already taken fails.
util::Status CreateSubControlAccount(const SubControlAccountRecord& a) {
    return detail::withConnection([&](Conn& c) {
        return c.Exec(
            "INSERT INTO subcontrol_accounts (id, username, password_hash, display_name, enabled, "
            "created_at) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            {a.ID, a.Username, a.PasswordHash, a.DisplayName, a.Enabled, a.CreatedAt});
    });
}

// Only display_name and enabled change; the password has its own call.
util::Status UpdateSubControlAccount(const SubControlAccountRecord& a) {
    return detail::withConnection([&](Conn& c) {
        return c.Exec("UPDATE subcontrol_accounts SET display_name = ?, enabled = ? WHERE id = ?",
                      {a.DisplayName, a.Enabled, a.ID});
    });
}

util::Status UpdateSubControlAccountPassword(const std::string& id, const std::string& passwordHash) {
    return detail::withConnection([&](Conn& c) {
        return c.Exec("UPDATE subcontrol_accounts SET password_hash = ? WHERE id = ?", {passwordHash, id});
    });
}

util::Status UpdateSubControlAccountLogin(const std::string& id, const std::string& ip) {
    // The time is taken before waiting for the connection.
    const int64_t now = detail::unixNow();
    return detail::withConnection([&](Conn& c) {
        return c.Exec("UPDATE subcontrol_accounts SET last_login_at = ?, last_login_ip = ? WHERE id = ?",
                      {now, ip, id});
    });
}

// Permissions are deleted first, then the account, in one transaction. An unknown id deletes
// nothing and succeeds.
util::Status DeleteSubControlAccount(const std::string& id) {
    return detail::inTransaction([&](Conn& c) -> util::Status {
        if (auto s = c.Exec("DELETE FROM subcontrol_permissions WHERE account_id = ?", {id}); !s) return s;
        if (auto s = c.Exec("DELETE FROM subcontrol_group_permissions WHERE account_id = ?", {id}); !s)
            return s;
        return c.Exec("DELETE FROM subcontrol_accounts WHERE id = ?", {id});
    });
}

util::Result<SubControlAccountRecord> GetSubControlAccount(const std::string& id) {
    return readOneAccount("id", id);
}

util::Result<SubControlAccountRecord> GetSubControlAccountByUsername(const std::string& username) {
    return readOneAccount("username", username);
}

// Newest account first by created_at.
util::Result<std::vector<SubControlAccountRecord>> ListSubControlAccounts() {
    return detail::withConnection([](Conn& c) -> util::Result<std::vector<SubControlAccountRecord>> {
        std::vector<SubControlAccountRecord> out;
        auto st = c.Query(std::string(kAccountColumns) + " ORDER BY created_at DESC", {},
                          [&](const Row& r) { out.push_back(readAccount(r)); });
        if (!st) return st.error();
        return out;
    });
}

// Replaces the account's rooms of one type in one transaction.
util::Status SetSubControlRoomPermissions(const std::string& accountID, const std::string& roomType,
                                          const std::vector<std::string>& roomNos) {
    return detail::inTransaction(
        [&](Conn& c) { return replacePermissions(c, kRoomPermissions, accountID, roomType, roomNos); });
}

util::Result<std::vector<std::string>> GetSubControlRoomPermissions(const std::string& accountID,
                                                                    const std::string& roomType) {
    return readList("SELECT room_no FROM subcontrol_permissions WHERE account_id = ? AND room_type = ?",
                    {accountID, roomType});
}

util::Status SetSubControlGroupPermissions(const std::string& accountID, const std::string& groupType,
                                           const std::vector<std::string>& groupIDs) {
    return detail::inTransaction(
        [&](Conn& c) { return replacePermissions(c, kGroupPermissions, accountID, groupType, groupIDs); });
}

util::Result<std::vector<std::string>> GetSubControlGroupPermissions(const std::string& accountID,
                                                                     const std::string& groupType) {
    return readList(
        "SELECT group_id FROM subcontrol_group_permissions WHERE account_id = ? AND group_type = ?",
        {accountID, groupType});
}

// Reads all four lists under one lease, each for the fixed kinds ac and light. The first failed
// read fails the whole answer.
util::Result<SubControlPermissions> GetSubControlAllPermissions(const std::string& accountID) {
    return detail::withConnection([&](Conn& c) -> util::Result<SubControlPermissions> {
        SubControlPermissions p;
        if (auto s = readPermissions(c, kRoomPermissions, accountID, "ac", p.ACRooms); !s) return s.error();
        if (auto s = readPermissions(c, kRoomPermissions, accountID, "light", p.LightRooms); !s)
            return s.error();
        if (auto s = readPermissions(c, kGroupPermissions, accountID, "ac", p.ACGroups); !s) return s.error();
        if (auto s = readPermissions(c, kGroupPermissions, accountID, "light", p.LightGroups); !s)
            return s.error();
        return p;
    });
}

// One transaction covers all four, so a failure leaves every earlier list as it was.
util::Status SetSubControlAllPermissions(const std::string& accountID, const SubControlPermissions& p) {
    return detail::inTransaction([&](Conn& c) -> util::Status {
        if (auto s = replacePermissions(c, kRoomPermissions, accountID, "ac", p.ACRooms); !s) return s;
        if (auto s = replacePermissions(c, kRoomPermissions, accountID, "light", p.LightRooms); !s) return s;
        if (auto s = replacePermissions(c, kGroupPermissions, accountID, "ac", p.ACGroups); !s) return s;
        return replacePermissions(c, kGroupPermissions, accountID, "light", p.LightGroups);
    });
}

}  // namespace velquon::storage
