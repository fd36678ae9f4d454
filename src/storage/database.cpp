#include "storage/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <shared_mutex>
#include <vector>

#include "logger/logger.h"
#include "storage/connection.h"
#include "util/thread_annotations.h"
#include "util/utf8.h"

namespace velquon::storage {

namespace {

using detail::Conn;

// Guards currentUser. In this file SetCurrentUser and Close write under it, and GetCurrentUser and
// tablePrefix read under it.
util::SharedMutex& userLock() {
    static util::SharedMutex mu;
    return mu;
}

// The selected safe id. It is empty until SetCurrentUser runs, and empty again after Close.
std::string& currentUser() REQUIRES_SHARED(userLock()) {
    static std::string user;
    return user;
}

// Creates each directory along the path in turn. For /opt/app the parts are "/", "opt" and "app",
// so mkdir runs on /opt and then /opt/app. An existing directory is passed over. An existing
// non-directory fails as ENOTDIR, and any other mkdir error fails with its own errno.
util::Status makeDirs(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        // The root and an empty component (from a trailing slash) need no mkdir.
        if (part.empty() || part == "/") continue;
        if (::mkdir(partial.c_str(), 0755) == 0) continue;
        // errno is copied at once because the stat below may overwrite it.
        int err = errno;
        struct stat info {};
        if (err == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        if (err == EEXIST) err = ENOTDIR;
        return util::Error::Failed("mkdir " + partial.string() + ": " + std::strerror(err));
    }
    return {};
}

// The folder holds password digests: only its owner may enter it, also when an earlier version
// made it open to everyone.
util::Status makePrivate(const std::filesystem::path& dir) {
    // mkdir gives a new folder mode 0700, less the umask, which can only narrow it. Only a folder
    // that already exists needs the checks below.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        int err = errno;
        struct stat info {};
        // lstat is used rather than stat, so a symbolic link named data is refused as ENOTDIR
        // instead of being followed.
        if (err != EEXIST || ::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return util::Error::Failed("mkdir " + dir.string() + ": " +
                                       std::strerror(err == EEXIST ? ENOTDIR : err));
        // Only group or other bits (mask 077) trigger the chmod. For example, mode 0755 has 055
        // set and becomes 0700, while 0700 is left alone.
        if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
            return util::Error::Failed("chmod " + dir.string() + ": " + std::strerror(errno));
    }
    return {};
}

// The database and its journal files are the owner's alone; SQLite gives the journals the mode of
// the database file.
util::Status makePrivateFiles(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link in the file's place. Creating the file here, before
    // SQLite opens it, means a new file starts at 0600 at most.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return util::Error::Failed("open " + path + ": " + std::strerror(errno));
    // fchmod on the open descriptor also narrows a file that already existed with a wider mode.
    // errno is saved before close, which may change it.
    int rc = ::fchmod(fd, 0600);
    int err = errno;
    ::close(fd);
    if (rc != 0) return util::Error::Failed("chmod " + path + ": " + std::strerror(err));
    // The journal files may not exist yet, so the results of these chmod calls are ignored.
    for (const char* suffix : {"-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);
    return {};
}

// The path as a URI file name: bytes that the URI syntax would read as something else are escaped.
std::string fileUri(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = path.starts_with('/') ? "file://" : "file:";
    for (unsigned char c : path) {
        // Each such byte becomes % followed by two upper-case hex digits of its value, so '?'
        // (0x3F) is written %3F. All other bytes, UTF-8 included, pass unchanged.
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c == 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    // The query asks SQLite to open this file in shared-cache mode.
    return out + "?cache=shared";
}

// Runs SQL without parameters through sqlite3_exec. It is used before the handle is installed,
// when no Conn exists yet. The message is the error string sqlite3_exec allocated, or the handle's
// message when there is none; sqlite3_free accepts a null pointer.
util::Status execRaw(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return {};
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return util::Error::Failed(msg);
}

bool contains(const std::vector<std::string>& cols, const std::string& name) {
    for (const auto& c : cols) {
        if (c == name) return true;
    }
    return false;
}

// A step of a schema migration: a statement, or a column that is added when it is missing.
struct SchemaStep {
    // For a column addition this holds the ALTER TABLE, which runSchema runs only when the column
    // is missing.
    std::string sql;
    std::string table;   // set for a column addition
    std::string column;  // set for a column addition
};

// Builds the step and its ALTER TABLE: addColumn("t", "c", "INTEGER") gives "ALTER TABLE t ADD
// COLUMN c INTEGER". The names are spliced into the SQL, so they must be identifiers the code
// itself supplies.
SchemaStep addColumn(const std::string& table, const std::string& column, const std::string& decl) {
    return {"ALTER TABLE " + table + " ADD COLUMN " + column + " " + decl, table, column};
}

// Runs the steps in order; the first failure is logged with its statement and returned.
util::Status runSchema(Conn& c, const std::vector<SchemaStep>& steps, const char* failureText) {
    for (const auto& step : steps) {
        util::Status st;
        std::string sql = step.sql;
        // A plain statement runs as it is. Its CREATE ... IF NOT EXISTS makes it do nothing on a
        // file that already has the object.
        if (step.column.empty()) {
            st = c.Exec(sql);
        } else {
            // A column step reads the table's columns first, because SQLite refuses to add a
            // column twice. When the column is already present, st stays successful and the step
            // does nothing.
            auto cols = c.TableColumns(step.table);
            if (!cols) {
                st = cols.error();
                sql = "PRAGMA table_info(" + step.table + ")";
            } else if (!contains(*cols, step.column)) {
                st = c.Exec(sql);
            }
        }
        if (!st) {
            logger::Error(failureText, util::Json{{"error", st.message()}, {"sql", sql}});
            return st;
        }
    }
    return {};
}

// The tables shared by all users, in the order they must run: each table is created before any
// step that alters or indexes it. The known_computers creation already includes imported, so the
// later addColumn acts only on a table that lacks it. device_type on operation_logs works the same
// way.
std::vector<SchemaStep> globalSchema() {
    return {
        {"CREATE TABLE IF NOT EXISTS known_computers ("
         "computer_name TEXT PRIMARY KEY, "
         "ip TEXT NOT NULL, "
         "last_seen INTEGER NOT NULL, "
         "imported INTEGER NOT NULL DEFAULT 0)"},
        {"CREATE TABLE IF NOT EXISTS computer_bindings ("
         "computer_name TEXT NOT NULL, "
         "binding_type TEXT NOT NULL, "
         "room_no TEXT NOT NULL, "
         "PRIMARY KEY (computer_name, binding_type))"},
        addColumn("known_computers", "imported", "INTEGER NOT NULL DEFAULT 0"),
        // A full table makes room by the computer seen longest ago (see SaveKnownComputer).
        {"CREATE INDEX IF NOT EXISTS idx_known_computers_last_seen ON known_computers(last_seen)"},
        {"CREATE TABLE IF NOT EXISTS global_credentials ("
         "key TEXT PRIMARY KEY, "
         "value TEXT NOT NULL)"},
        // Settings that must hold before any user is selected.
        {"CREATE TABLE IF NOT EXISTS global_settings ("
         "key TEXT PRIMARY KEY, "
         "value TEXT NOT NULL)"},
        {"CREATE TABLE IF NOT EXISTS operation_logs ("
         "id INTEGER PRIMARY KEY AUTOINCREMENT, "
         "time TEXT NOT NULL, "
         "device_type TEXT NOT NULL DEFAULT '空调', "
         "room_no TEXT NOT NULL, "
         "operator TEXT NOT NULL, "
         "action TEXT NOT NULL, "
         "created_at INTEGER NOT NULL)"},
        {"CREATE INDEX IF NOT EXISTS idx_operation_logs_created ON operation_logs(created_at DESC)"},
        addColumn("operation_logs", "device_type", "TEXT NOT NULL DEFAULT '空调'"),
        {"CREATE TABLE IF NOT EXISTS subcontrol_accounts ("
         "id TEXT PRIMARY KEY, "
         "username TEXT UNIQUE NOT NULL, "
         "password_hash TEXT NOT NULL, "
         "display_name TEXT NOT NULL DEFAULT '', "
         "enabled INTEGER NOT NULL DEFAULT 1, "
         "created_at INTEGER NOT NULL, "
         "last_login_at INTEGER, "
         "last_login_ip TEXT)"},
        {"CREATE TABLE IF NOT EXISTS subcontrol_permissions ("
         "account_id TEXT NOT NULL, "
         "room_type TEXT NOT NULL, "
         "room_no TEXT NOT NULL, "
         "PRIMARY KEY (account_id, room_type, room_no))"},
        {"CREATE INDEX IF NOT EXISTS idx_subcontrol_permissions_account ON "
         "subcontrol_permissions(account_id)"},
        {"CREATE TABLE IF NOT EXISTS subcontrol_group_permissions ("
         "account_id TEXT NOT NULL, "
         "group_type TEXT NOT NULL, "
         "group_id TEXT NOT NULL, "
         "PRIMARY KEY (account_id, group_type, group_id))"},
        {"CREATE INDEX IF NOT EXISTS idx_subcontrol_group_permissions_account "
         "ON subcontrol_group_permissions(account_id)"},
    };
}

// The room-settings layout used by both userSchema and the rebuild in migrateRoomSettings, so both
// create the same columns. The flag columns come later, from roomSettingsColumns.
std::string roomSettingsCreate(const std::string& table) {
    return "CREATE TABLE IF NOT EXISTS " + table +
           " ("
           "room_no TEXT PRIMARY KEY, "
           "min_online_count INTEGER NOT NULL DEFAULT 0, "
           "disable_start_time TEXT NOT NULL DEFAULT '', "
           "disable_end_time TEXT NOT NULL DEFAULT '')";
}

// The tables of one user, each name starting with the prefix p. For p = "u_alice_" this gives
// u_alice_room_groups and the index idx_u_alice_room_group_rooms_room.
std::vector<SchemaStep> userSchema(const std::string& p) {
    return {
        {"CREATE TABLE IF NOT EXISTS " + p +
         "room_groups ("
         "id TEXT PRIMARY KEY, "
         "name TEXT NOT NULL, "
         "type TEXT NOT NULL)"},
        {"CREATE TABLE IF NOT EXISTS " + p +
         "room_group_rooms ("
         "group_id TEXT NOT NULL, "
         "room_no TEXT NOT NULL, "
         "PRIMARY KEY (group_id, room_no))"},
        {"CREATE INDEX IF NOT EXISTS idx_" + p + "room_group_rooms_room ON " + p +
         "room_group_rooms(room_no)"},
        {"CREATE TABLE IF NOT EXISTS " + p +
         "room_order ("
         "room_no TEXT NOT NULL, "
         "sort_index INTEGER NOT NULL, "
         "page_type TEXT NOT NULL DEFAULT 'ac', "
         "PRIMARY KEY (room_no, page_type))"},
        {roomSettingsCreate(p + "room_settings")},
        {"CREATE TABLE IF NOT EXISTS " + p +
         "room_mode_cache ("
         "room_no TEXT PRIMARY KEY, "
         "mode TEXT NOT NULL)"},
        {"CREATE TABLE IF NOT EXISTS " + p +
         "known_devices ("
         "entity_id TEXT PRIMARY KEY, "
         "device_name TEXT NOT NULL, "
         "room_no TEXT NOT NULL DEFAULT '')"},
        {"CREATE TABLE IF NOT EXISTS " + p +
         "ui_settings ("
         "key TEXT PRIMARY KEY, "
         "value TEXT NOT NULL)"},
        {"CREATE TABLE IF NOT EXISTS " + p +
         "secondary_centrals ("
         "id TEXT PRIMARY KEY, "
         "name TEXT NOT NULL, "
         "enabled INTEGER NOT NULL DEFAULT 1, "
         "ip TEXT NOT NULL, "
         "port INTEGER NOT NULL DEFAULT 7001)"},
        {"CREATE TABLE IF NOT EXISTS " + p +
         "app_settings ("
         "key TEXT PRIMARY KEY, "
         "value TEXT NOT NULL)"},
    };
}

// The five flag columns of room settings, each added only where missing. They run after
// migrateRoomSettings, so a rebuilt table gets them back with the value 0.
std::vector<SchemaStep> roomSettingsColumns(const std::string& p) {
    std::vector<SchemaStep> steps;
    for (const char* col : {"min_online_enabled", "disable_period_enabled", "disabled",
                            "remote_control_disabled", "auto_shutdown_hours"}) {
        steps.push_back(addColumn(p + "room_settings", col, "INTEGER NOT NULL DEFAULT 0"));
    }
    return steps;
}

// An old room-settings layout (flags but no minimum count) is rebuilt keeping its room numbers.
void migrateRoomSettings(Conn& c, const std::string& p) {
    const std::string table = p + "room_settings";
    auto cols = c.TableColumns(table);
    // Only a table that has a disabled column and lacks min_online_count is rebuilt. A failed
    // column read, a new table or an already rebuilt one returns at once, so repeated calls change
    // nothing.
    if (!cols || !contains(*cols, "disabled") || contains(*cols, "min_online_count")) return;
    logger::Info("迁移room_settings表结构", util::Json{{"prefix", p}});
    // The rebuild keeps only room_no; the old flags are dropped and return as 0 from
    // roomSettingsColumns. The outcome is not passed on: on failure Transaction rolls back, the
    // old layout stays, and the column steps that follow run against it.
    c.Transaction([&](Conn& tx) -> util::Status {
        const std::string old = table + "_old";
        if (auto s = tx.Exec("ALTER TABLE " + table + " RENAME TO " + old); !s) return s;
        if (auto s = tx.Exec(roomSettingsCreate(table)); !s) return s;
        if (auto s = tx.Exec("INSERT INTO " + table + " (room_no) SELECT room_no FROM " + old); !s) return s;
        return tx.Exec("DROP TABLE " + old);
    });
}

// Creates or upgrades one user's tables: first the plain tables, then the room-settings rebuild,
// then the flag columns, an order the rebuild depends on. The prefix is made from safeID directly
// because tablePrefix takes userLock, which SetCurrentUser holds for writing around this call.
util::Status migrateForUser(const std::string& safeID) {
    const std::string p = detail::prefixFor(safeID);
    return detail::withConnection([&](Conn& c) -> util::Status {
        if (auto s = runSchema(c, userSchema(p), "创建表失败"); !s) return s;
        migrateRoomSettings(c, p);
        if (auto s = runSchema(c, roomSettingsColumns(p), "创建表失败"); !s) return s;
        logger::Info("用户表创建完成", util::Json{{"prefix", p}});
        return {};
    });
}

}  // namespace

// Walks the id byte by byte. An ASCII letter, digit or _ is copied. Any other byte starts a
// character that becomes one _, and the walk skips the width util::Utf8CharWidth reports at that
// offset. So "张三" gives "__" and "a.b" gives "a_b".
std::string SafeUserID(const std::string& userID) {
    std::string out;
    for (std::size_t i = 0; i < userID.size();) {
        unsigned char c = static_cast<unsigned char>(userID[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
            out += static_cast<char>(c);
            i++;
        } else {
            out += '_';
            i += util::Utf8CharWidth(userID, i);
        }
    }
    // Only an empty input leaves out empty, and it becomes default, the same name tablePrefix uses
    // when no user is set.
    return out.empty() ? "default" : out;
}

util::Status Init(const std::string& exeDir) {
    // Any failure below leaves the package without a database, also after an earlier success.
    Close();
    // The data folder sits under exeDir. makeDirs creates exeDir and its parents with mode 0755,
    // and only data itself is made private.
    const std::filesystem::path dir = std::filesystem::path(exeDir) / "data";
    if (auto s = makeDirs(dir.parent_path()); !s) return s;
    if (auto s = makePrivate(dir); !s) return s;
    const std::string path = (dir / "app.db").string();
    // The file is created with its final mode before SQLite opens it.
    if (auto s = makePrivateFiles(path); !s) return s;

    sqlite3* db = nullptr;
    // SQLITE_OPEN_URI makes SQLite read the file: name and the cache query that fileUri built.
    int rc = sqlite3_open_v2(fileUri(path).c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    // On failure SQLite may still have allocated a handle, which holds the more specific message
    // and must be closed. Without one, the text for the result code is used; sqlite3_close_v2
    // accepts null.
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return util::Error::Failed(msg);
    }
    for (const char* pragma : {"PRAGMA journal_mode=WAL;", "PRAGMA foreign_keys = ON;"}) {
        if (auto s = execRaw(db, pragma); !s) {
            sqlite3_close_v2(db);
            return s;
        }
    }
    if (auto s = execRaw(db, "PRAGMA synchronous = NORMAL;"); !s) {
        logger::Warn("设置PRAGMA synchronous失败", util::Json{{"error", s.message()}});
    }
    // SQLite reads a negative cache_size as kibibytes, so this asks for about 2000 KiB of page
    // cache.
    if (auto s = execRaw(db, "PRAGMA cache_size = -2000;"); !s) {
        logger::Warn("设置PRAGMA cache_size失败", util::Json{{"error", s.message()}});
    }
    // From here the handle belongs to the package, and Close or the next Init closes it. Whatever
    // handle the slot still held is closed now.
    if (sqlite3* old = detail::swapDatabase(db)) sqlite3_close_v2(old);

    // The shared tables are created through the normal lease, under the connection mutex like any
    // accessor.
    auto st = detail::withConnection([](Conn& c) { return runSchema(c, globalSchema(), "创建全局表失败"); });
    if (!st) return st;
    logger::Success("本地数据库初始化完成", util::Json{{"path", path}});
    return {};
}

void SetBackgroundWriter(std::function<void(std::function<void()>)> runner) {
    detail::setDeferredRunner(std::move(runner));
}

void Close() {
    if (sqlite3* old = detail::swapDatabase(nullptr)) sqlite3_close_v2(old);
    // The next opening starts without a user, as the first one did.
    util::WriterLock lock(userLock());
    currentUser().clear();
}

util::Status SetCurrentUser(const std::string& userID) {
    // The writer lock is held through migrateForUser, so tablePrefix and GetCurrentUser wait until
    // the new user's tables exist.
    util::WriterLock lock(userLock());
    std::string safe = SafeUserID(userID);
    currentUser() = safe;
    logger::Info("设置当前用户", util::Json{{"userID", safe}});
    return migrateForUser(safe);
}

std::string GetCurrentUser() {
    util::ReaderLock lock(userLock());
    return currentUser();
}

namespace detail {

// An empty current user maps to the prefix of default, so per-user accessors called before
// SetCurrentUser address the u_default_ tables.
std::string tablePrefix() {
    util::ReaderLock lock(userLock());
    const std::string& user = currentUser();
    return prefixFor(user.empty() ? "default" : user);
}

}  // namespace detail

}  // namespace velquon::storage
