/*
 * Tests the storage layer's single process-wide database. Init opens data/app.db under the folder
 * it is given and creates the shared tables and indexes there. SetCurrentUser adds per-user tables
 * named after a sanitized id, and every accessor goes through the one open connection. The
 * SchemaTest and GuardTest cases use the DbTest fixture, which has already run Init on dir_ and
 * offers raw() for direct SQL on the same file. The other tests build their own folders and call
 * Init and Close themselves. The checks cover schema contents, upgrades of hand-built tables, the
 * answer every accessor gives with no database, path handling, file modes, concurrency and
 * transaction rollback.
 */
#include "storage/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "oplog/oplog.h"
#include "storage/connection.h"
#include "storage/operation_logs.h"
#include "storage/shared_tables.h"
#include "storage/user_tables.h"
#include "support/db_fixture.h"

namespace velquon::storage {
namespace {

using testing::DbTest;
using testing::LogCapture;
using testing::RawDb;
using testing::TempDir;
using Cols = std::vector<std::string>;

// Every accessor returns exactly this message while no database is open. Tests compare whole
// messages against it, so a failing Init has to report a different message to be told apart.
const char* const kNotInitialized = "local database not initialized";

// Lists the schema objects of one type, sorted by name. Names starting with sqlite_ are SQLite's
// own, such as sqlite_sequence, which AUTOINCREMENT creates. They are left out so the expected
// lists hold only the program's objects. The type is pasted into the SQL text, so it is only ever
// given fixed literals here.
std::vector<std::string> schemaNames(RawDb& db, const std::string& type) {
    return db.Column("SELECT name FROM sqlite_master WHERE type = '" + type +
                     "' AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

using SchemaTest = DbTest;

// Pins down the exact set of shared tables and indexes, each table's columns, the write-ahead-log
// journal mode, and the default that gives log rows their device type.
TEST_F(SchemaTest, InitCreatesTheSharedTables) {
    EXPECT_EQ(schemaNames(raw(), "table"),
              (Cols{"computer_bindings", "global_credentials", "global_settings", "known_computers", "operation_logs",
                    "subcontrol_accounts", "subcontrol_group_permissions", "subcontrol_permissions"}));
    EXPECT_EQ(schemaNames(raw(), "index"),
              (Cols{"idx_known_computers_last_seen", "idx_operation_logs_created",
                    "idx_subcontrol_group_permissions_account", "idx_subcontrol_permissions_account"}));
    struct Case {
        std::string table;
        Cols columns;
    };
    const Case cases[] = {
        {"known_computers", {"computer_name", "ip", "last_seen", "imported"}},
        {"computer_bindings", {"computer_name", "binding_type", "room_no"}},
        {"global_credentials", {"key", "value"}},
        {"global_settings", {"key", "value"}},
        {"operation_logs", {"id", "time", "device_type", "room_no", "operator", "action", "created_at"}},
        {"subcontrol_accounts",
         {"id", "username", "password_hash", "display_name", "enabled", "created_at", "last_login_at",
          "last_login_ip"}},
        {"subcontrol_permissions", {"account_id", "room_type", "room_no"}},
        {"subcontrol_group_permissions", {"account_id", "group_type", "group_id"}},
    };
    // Columns are compared as ordered lists. Reordering a CREATE TABLE therefore fails this test
    // even when the set of names is the same.
    for (const auto& c : cases) EXPECT_EQ(raw().Columns(c.table), c.columns) << c.table;
    EXPECT_EQ(raw().Text("PRAGMA journal_mode"), "wal");
    // dflt_value holds the default's SQL text with its quotes, which is why the expected value
    // carries single quotes around it.
    EXPECT_EQ(
        raw().Text("SELECT dflt_value FROM pragma_table_info('operation_logs') WHERE name = 'device_type'"),
        "'空调'");
}

TEST_F(SchemaTest, SetCurrentUserCreatesThePrefixedTables) {
    ASSERT_TRUE(SetCurrentUser("1234").ok());
    EXPECT_EQ(GetCurrentUser(), "1234");
    // The underscore is escaped because LIKE would otherwise treat it as "any character". Only
    // names that really start with "u_" are listed.
    auto tables = raw().Column(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'u\\_%' ESCAPE '\\' ORDER BY "
        "name");
    // Nine tables for the user with the prefix u_1234_. The index is checked separately through
    // its tbl_name, so it must belong to the room-group-rooms table.
    EXPECT_EQ(tables, (Cols{"u_1234_app_settings", "u_1234_known_devices", "u_1234_room_group_rooms",
                            "u_1234_room_groups", "u_1234_room_mode_cache", "u_1234_room_order",
                            "u_1234_room_settings", "u_1234_secondary_centrals", "u_1234_ui_settings"}));
    EXPECT_EQ(
        raw().Text("SELECT tbl_name FROM sqlite_master WHERE name = 'idx_u_1234_room_group_rooms_room'"),
        "u_1234_room_group_rooms");
    EXPECT_EQ(
        raw().Columns("u_1234_room_settings"),
        (Cols{"room_no", "min_online_count", "disable_start_time", "disable_end_time", "min_online_enabled",
              "disable_period_enabled", "disabled", "remote_control_disabled", "auto_shutdown_hours"}));
    EXPECT_EQ(raw().Columns("u_1234_secondary_centrals"), (Cols{"id", "name", "enabled", "ip", "port"}));
}

TEST_F(SchemaTest, SelectingTheSameUserAgainChangesNothing) {
    ASSERT_TRUE(SetCurrentUser("42").ok());
    // SQLite raises schema_version on every schema change. An unchanged value after a repeated
    // SetCurrentUser and a repeated Init shows that neither issued any CREATE or ALTER against
    // objects that already exist.
    int64_t version = raw().Int("PRAGMA schema_version");
    ASSERT_TRUE(SetCurrentUser("42").ok());
    EXPECT_EQ(raw().Int("PRAGMA schema_version"), version);
    ASSERT_TRUE(Init(dir_.path().string()).ok());
    EXPECT_EQ(raw().Int("PRAGMA schema_version"), version);
}

// Each character outside ASCII letters, digits and underscore becomes one underscore. A valid
// multi-byte UTF-8 character counts as one; bytes that do not form a valid character count one
// each. An empty id becomes "default".
TEST(SafeUserIDTest, ReplacesEveryOtherCharacterByOneUnderscore) {
    struct Case {
        std::string id;
        std::string safe;
    };
    const Case cases[] = {
        {"1234", "1234"},
        {"", "default"},
        {"Ab_9", "Ab_9"},
        {"ab.cd-ef", "ab_cd_ef"},
        {"张三", "__"},             // two names of equal length share tables
        {"a😀b", "a_b"},             // four-byte character
        {"\xff\xfe", "__"},         // invalid bytes count one each
        {"a\xe4\xb8", "a__"},       // cut-off sequence
        {"\xc0\xaf", "__"},         // overlong
        {"\xed\xa0\x80x", "___x"},  // surrogate
    };
    // Worked example: "a😀b" is one ASCII letter, one four-byte character and another letter,
    // giving "a_b". The surrogate form is not valid UTF-8, so each of its three bytes gives its
    // own underscore, and "x" stays: "___x".
    for (const auto& c : cases) EXPECT_EQ(SafeUserID(c.id), c.safe) << c.id;
}

TEST_F(SchemaTest, UnsafeIdSelectsItsSafeTables) {
    ASSERT_TRUE(SetCurrentUser("张三").ok());
    // GetCurrentUser answers the sanitized id, not the one passed in. The table prefix is "u_" +
    // "__" + "_", hence four underscores before room_groups.
    EXPECT_EQ(GetCurrentUser(), "__");
    EXPECT_EQ(raw().Text("SELECT name FROM sqlite_master WHERE name = 'u____room_groups'"),
              "u____room_groups");
}

// Before any SetCurrentUser, GetCurrentUser reports an empty string, yet the accessors already use
// the prefix u_default_. Those tables exist only once SetCurrentUser("") maps the empty id to
// "default" and creates them.
TEST_F(SchemaTest, PerUserAccessorsBeforeAnyUserAddressTheDefaultTables) {
    EXPECT_EQ(GetCurrentUser(), "");
    auto groups = ListRoomGroups();
    ASSERT_FALSE(groups.ok());
    EXPECT_NE(groups.message().find("no such table: u_default_room_groups"), std::string::npos)
        << groups.message();
    EXPECT_NE(SaveUISetting("k", "v").message().find("no such table"), std::string::npos);
    EXPECT_NE(GetAppSetting("k").message().find("no such table"), std::string::npos);

    ASSERT_TRUE(SetCurrentUser("").ok());
    EXPECT_EQ(GetCurrentUser(), "default");
    EXPECT_TRUE(SaveUISetting("k", "v").ok());
}

// Old layouts built by hand, upgraded by Init or SetCurrentUser.
TEST(UpgradeTest, InitAddsMissingSharedColumns) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "data");
    {
        RawDb old(dir.path() / "data" / "app.db");
        old.Exec(
            "CREATE TABLE known_computers (computer_name TEXT PRIMARY KEY, ip TEXT NOT NULL, "
            "last_seen INTEGER NOT NULL)");
        old.Exec("INSERT INTO known_computers VALUES ('pc1', '10.0.0.1', 5)");
        old.Exec(
            "CREATE TABLE operation_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, "
            "room_no TEXT NOT NULL, operator TEXT NOT NULL, action TEXT NOT NULL, created_at INTEGER NOT "
            "NULL)");
        old.Exec(
            "INSERT INTO operation_logs (time, room_no, operator, action, created_at) "
            "VALUES ('01-02 03:04:05', '101', 'op', '开机', 7)");
    }
    ASSERT_TRUE(Init(dir.path().string()).ok());
    auto computers = ListKnownComputers();
    ASSERT_TRUE(computers.ok()) << computers.message();
    ASSERT_EQ(computers->size(), 1u);
    EXPECT_FALSE((*computers)[0].Imported);
    auto logs = GetOperationLogs(10);
    ASSERT_TRUE(logs.ok()) << logs.message();
    ASSERT_EQ(logs->size(), 1u);
    EXPECT_EQ((*logs)[0].DeviceType, "空调");
    EXPECT_EQ((*logs)[0].Action, "开机");
    RawDb after(dir.path() / "data" / "app.db");
    // The stored column value is checked, not only the parsed flag, so the added column must hold
    // 0 rather than NULL for rows that existed before it.
    EXPECT_EQ(after.Text("SELECT imported FROM known_computers"), "0");
    Close();
}

// Each case runs Init first and creates u_7_room_settings by hand before SetCurrentUser("7"). That
// call therefore meets an existing table and must upgrade it instead of creating it.
TEST(UpgradeTest, OldRoomSettingsTablesAreUpgraded) {
    struct Case {
        const char* name;
        const char* create;
        const char* rows;
    };
    const Case cases[] = {
        // Flags without minimum: rebuilt, keeping only the room numbers.
        {"rebuilt", "CREATE TABLE u_7_room_settings (room_no TEXT PRIMARY KEY, disabled INTEGER)",
         "INSERT INTO u_7_room_settings VALUES ('101', 1), ('102', 0)"},
        // First four columns only: flag columns added, values kept.
        {"extended",
         "CREATE TABLE u_7_room_settings (room_no TEXT PRIMARY KEY, min_online_count INTEGER NOT NULL "
         "DEFAULT 0, "
         "disable_start_time TEXT NOT NULL DEFAULT '', disable_end_time TEXT NOT NULL DEFAULT '')",
         "INSERT INTO u_7_room_settings VALUES ('101', 3, '01:00', '02:00'), ('102', 0, '', '')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_TRUE(Init(dir.path().string()).ok());
        RawDb db(dir.path() / "data" / "app.db");
        db.Exec(c.create);
        db.Exec(c.rows);
        ASSERT_TRUE(SetCurrentUser("7").ok());
        EXPECT_EQ(db.Columns("u_7_room_settings"),
                  (Cols{"room_no", "min_online_count", "disable_start_time", "disable_end_time",
                        "min_online_enabled", "disable_period_enabled", "disabled", "remote_control_disabled",
                        "auto_shutdown_hours"}));
        // No table named u_7_room_settings_old may be left behind by the upgrade.
        EXPECT_EQ(db.Text("SELECT count(*) FROM sqlite_master WHERE name = 'u_7_room_settings_old'"), "0");
        auto settings = GetAllRoomSettings();
        ASSERT_TRUE(settings.ok()) << settings.message();
        ASSERT_EQ(settings->size(), 2u);
        const auto& s = settings->at("101");
        // Disabled reads 0 in both cases. The rebuilt case stored 1 for room 101 and lost it; the
        // extended case never had the column.
        EXPECT_EQ(s.Disabled, 0);
        EXPECT_EQ(s.MinOnlineCount, std::string(c.name) == "rebuilt" ? 0 : 3);
        EXPECT_EQ(s.AutoShutdownHours, 0);
        // Close ends each case so the next case's Init works on its own fresh folder.
        Close();
    }
}

// A column addition that fails for another reason than an existing column is a real failure.
TEST(UpgradeTest, FailedColumnAdditionIsReported) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "data");
    {
        RawDb old(dir.path() / "data" / "app.db");
        // Views stand where the tables are expected. ADD COLUMN on a view fails with an error that
        // is not "duplicate column", which is the failure this test needs.
        old.Exec("CREATE TABLE pcs (computer_name TEXT, ip TEXT, last_seen INTEGER)");
        old.Exec("CREATE VIEW known_computers AS SELECT computer_name, ip, last_seen FROM pcs");
        old.Exec(
            "CREATE TABLE rs (room_no TEXT, min_online_count INTEGER, disable_start_time TEXT, "
            "disable_end_time TEXT)");
        old.Exec("CREATE VIEW u_9_room_settings AS SELECT * FROM rs");
    }
    LogCapture logs;
    auto st = Init(dir.path().string());
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(logs.Has({"[ERROR]", "创建全局表失败", "ALTER TABLE known_computers ADD COLUMN imported"}));
    // The database stays open with the tables made so far.
    EXPECT_TRUE(ListComputerBindings("ac").ok());
    // The failed Init still leaves the connection usable for what exists: bindings can be listed,
    // and the credential error is a database error rather than kNotInitialized. Writing a
    // credential still fails.
    EXPECT_NE(GetGlobalCredential("x").message(), kNotInitialized);
    EXPECT_FALSE(SaveGlobalCredential("x", "y").ok());

    st = SetCurrentUser("9");
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(
        logs.Has({"[ERROR]", "创建表失败", "ALTER TABLE u_9_room_settings ADD COLUMN min_online_enabled"}));
    // The user-table completion line must not be logged after a failed upgrade. The current user
    // is nonetheless switched to "9".
    EXPECT_FALSE(logs.Has({"用户表创建完成"}));
    EXPECT_EQ(GetCurrentUser(), "9");
    Close();
}

// Every accessor answers the same error when there is no database.
void expectNoDatabase() {
    using Call = std::function<std::string()>;
    // Pairs each accessor's name with a call that returns its status message. The list covers
    // per-user and shared accessors, both reads and writes.
    const std::pair<const char*, Call> calls[] = {
        {"SetCurrentUser", [] { return SetCurrentUser("1").message(); }},
        {"ListRoomGroups", [] { return ListRoomGroups().message(); }},
        {"SetRoomGroups", [] { return SetRoomGroups("101", {"g"}, "ac").message(); }},
        {"SaveRoomOrder", [] { return SaveRoomOrder("ac", {"101"}).message(); }},
        {"GetUISetting", [] { return GetUISetting("k").message(); }},
        {"ListKnownComputers", [] { return ListKnownComputers().message(); }},
        {"SaveKnownComputer",
         [] {
             return SaveKnownComputer({"pc", "1.2.3.4", 1, false}).message();
         }},
        {"CleanupDuplicateIPs", [] { return CleanupDuplicateIPs().message(); }},
        {"GetGlobalCredential", [] { return GetGlobalCredential("k").message(); }},
        {"SetSubControlAllPermissions", [] { return SetSubControlAllPermissions("a", {}).message(); }},
        {"GetSubControlAccount", [] { return GetSubControlAccount("a").message(); }},
        {"AddOperationLog", [] { return AddOperationLog("t", "空调", "1", "o", "a").message(); }},
        {"ClearOperationLogs", [] { return ClearOperationLogs().message(); }},
    };
    LogCapture logs;
    // Each call must return exactly kNotInitialized. The name is printed so a failure shows which
    // accessor answered differently.
    for (const auto& [name, call] : calls) EXPECT_EQ(call(), kNotInitialized) << name;
    // Only SetCurrentUser logs (the user switch itself).
    for (const auto& line : logs.Lines()) EXPECT_NE(line.find("设置当前用户"), std::string::npos) << line;
}

TEST(NoDatabaseTest, BeforeInit) { expectNoDatabase(); }

// A successful Init followed by a failing one must leave no database open at all. The previous
// connection must not stay in use, and the failure must carry its own message.
TEST(NoDatabaseTest, AfterAFailedInit) {
    TempDir dir;
    ASSERT_TRUE(Init(dir.path().string()).ok());
    TempDir broken;
    // A regular file named data stands where the data folder would go, so Init cannot create the
    // folder.
    std::ofstream(broken.path() / "data") << "not a folder";
    auto st = Init(broken.path().string());
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message(), kNotInitialized);
    expectNoDatabase();
}

// After Close every accessor must answer exactly as it did before the first Init.
TEST(NoDatabaseTest, AfterClose) {
    TempDir dir;
    ASSERT_TRUE(Init(dir.path().string()).ok());
    Close();
    expectNoDatabase();
}

// %, ? and # are characters that URI syntax gives special meaning. The database file must still
// land at exeDir/data/app.db, and no other file may be created anywhere under base.
TEST(InitTest, OpensTheFileNamedByAPathWithUriCharacters) {
    TempDir base;
    const auto exeDir = base.path() / "a%3F?b#c%";
    std::filesystem::create_directories(exeDir);
    ASSERT_TRUE(Init(exeDir.string()).ok());
    ASSERT_TRUE(SaveGlobalCredential("k", "v").ok());
    Close();
    EXPECT_TRUE(std::filesystem::exists(exeDir / "data" / "app.db"));
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::recursive_directory_iterator(base.path())) {
        if (e.is_regular_file()) entries.push_back(std::filesystem::relative(e.path(), exeDir).string());
    }
    // rfind(prefix, 0) == 0 is a starts-with test, so the -wal and -shm side files pass alongside
    // app.db.
    for (const auto& e : entries) EXPECT_EQ(e.rfind("data/app.db", 0), 0u) << e;
}

TEST(InitTest, CreatesMissingParentsAndReopensOnASecondCall) {
    TempDir base;
    const auto exeDir = base.path() / "x" / "y";
    LogCapture logs;
    ASSERT_TRUE(Init(exeDir.string()).ok());
    // The success line must name the full database path, including the parent folders that Init
    // had to create.
    EXPECT_TRUE(logs.Has({"[SUCCESS]", "本地数据库初始化完成", (exeDir / "data" / "app.db").string()}));
    ASSERT_TRUE(SaveGlobalCredential("k", "v").ok());
    // A second Init on the same folder reopens the same file, so the credential saved before it is
    // still read back.
    ASSERT_TRUE(Init(exeDir.string()).ok());
    EXPECT_EQ(*GetGlobalCredential("k"), "v");
    Close();
}

// Thread 0 switches between users "a" and "b" 50 times. Three other threads meanwhile write a
// per-user UI setting and a shared computer row, and read the UI settings. Any call that does not
// succeed is counted as a failure.
TEST(ConcurrencyTest, UserSwitchAndAccessorsFromManyThreads) {
    TempDir dir;
    ASSERT_TRUE(Init(dir.path().string()).ok());
    ASSERT_TRUE(SetCurrentUser("a").ok());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 50; i++) {
                if (t == 0) {
                    if (!SetCurrentUser(i % 2 ? "a" : "b").ok()) failures++;
                } else if (!SaveUISetting("k" + std::to_string(t), std::to_string(i)).ok() ||
                           !SaveKnownComputer({"pc" + std::to_string(t), "", i, false}).ok() ||
                           !GetAllUISettings().ok()) {
                    failures++;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    Close();
}

}  // namespace
}  // namespace velquon::storage

namespace velquon::storage {
namespace {

using GuardTest = testing::DbTest;

// Three bodies run in turn. One succeeds and must commit row a. One inserts b and returns a
// failure, and one inserts c and throws; both must roll back. After each, a plain write must be
// committed at once, which shows no transaction was left open on the connection.
TEST_F(GuardTest, ATransactionIsRolledBackOnEveryWayOut) {
    using Body = std::function<util::Status(detail::Conn&)>;
    auto insert = [](detail::Conn& c, const std::string& key) {
        return c.Exec("INSERT INTO global_settings (key, value) VALUES (?, 'v')", {key});
    };
    struct Case {
        const char* name;
        Body body;
        bool kept;
    } cases[] = {
        {"commits", [&](detail::Conn& c) { return insert(c, "a"); }, true},
        {"fails",
         [&](detail::Conn& c) {
             (void)insert(c, "b");
             // The insert's own status is discarded: it is the body's result that decides commit
             // or rollback.
             return util::Status(util::Error::Failed("no"));
         },
         false},
        {"throws",
         [&](detail::Conn& c) -> util::Status {
             (void)insert(c, "c");
             throw std::runtime_error("boom");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The "throws" body's exception passes out of inTransaction and is swallowed here. Only a
        // runtime_error is expected.
        try {
            (void)detail::inTransaction(c.body);
        } catch (const std::runtime_error&) {
        }
        // A later write outside any transaction is committed at once.
        const std::string later = std::string("after-") + c.name;
        ASSERT_TRUE(detail::withConnection([&](detail::Conn& conn) { return insert(conn, later); }));
        EXPECT_EQ(raw().Column("SELECT key FROM global_settings WHERE key = '" + later + "'").size(), 1u);
    }
    // Of the three keys, only the committed "a" may remain.
    EXPECT_EQ(raw().Column("SELECT key FROM global_settings WHERE key IN ('a','b','c') ORDER BY key"),
              (std::vector<std::string>{"a"}));
}

// The data folder must be 0700 and the database files 0600.
TEST_F(GuardTest, TheDataFolderAndDatabaseAreTheOwnersOnly) {
    struct stat info {};
    ASSERT_EQ(::stat((dir_.path() / "data").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    for (const char* name : {"app.db", "app.db-wal", "app.db-shm"}) {
        // The -wal and -shm files may be absent at the moment of the check, so a missing one is
        // skipped rather than counted as a failure.
        if (::stat((dir_.path() / "data" / name).c_str(), &info) != 0) continue;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
    // A folder and file an earlier version left open to everyone are closed on the next start.
    Close();
    ASSERT_EQ(::chmod((dir_.path() / "data").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dbFile().c_str(), 0644), 0);
    ASSERT_TRUE(Init(dir_.path().string()).ok());
    ASSERT_EQ(::stat((dir_.path() / "data").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(dbFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace velquon::storage
