/*
 * Tests the operation log kept in the operation_logs table. Additions are queued rather than
 * written at once; Flush, Shutdown, the reads and Clear all come after the queued writes, and the
 * hook set with SetCallback runs on another thread once a row is stored. The fixture's seed and
 * rows helpers flush first, so rows written straight into the table keep their order after earlier
 * additions. The cases cover trimming to the newest 1000 rows, read limits, the room window,
 * failed inserts and trims, a locked database, and a process with no database at all.
 */
#include "oplog/oplog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include "storage/connection.h"
#include "storage/operation_logs.h"
#include "support/db_fixture.h"
#include "util/clock.h"
#include "util/text.h"

namespace velquon::oplog {
namespace {

using Strings = std::vector<std::string>;

class OplogTest : public testing::DbTest {
protected:
    // The hooks set in these tests capture test locals by reference, so the hook is cleared before
    // the base teardown, where a later addition could otherwise call into a finished test.
    void TearDown() override {
        SetCallback(nullptr);
        DbTest::TearDown();
    }

    // Stores n entries straight into the table, for the bulk cases, after every addition made before.
    void seed(int n, const std::string& room = "seed") {
        // Without this Flush, a queued addition could land after the seeded rows and take a higher
        // id. That would break the id traces that the cases below depend on.
        Flush();
        // All n inserts share one transaction. Raw inserts skip Add, so they neither trim the
        // table nor call the hook, which is how FailedInsertNeitherTrimsNorCallsTheHook can seed
        // 1005 rows.
        raw().Exec("BEGIN");
        for (int i = 0; i < n; i++) {
            raw().Exec(
                "INSERT INTO operation_logs (time, device_type, room_no, operator, action, created_at) "
                "VALUES ('01-01 00:00:00', '空调', '" +
                room + "', 'op', 'a" + std::to_string(i) + "', 1)");
        }
        raw().Exec("COMMIT");
    }

    // Rows stored so far, once every addition made before has been written.
    int64_t rows() {
        // Queued additions are not yet in the table, so a bare count could come up short.
        Flush();
        return raw().Int("SELECT count(*) FROM operation_logs");
    }
};

Strings actions(const std::vector<LogEntry>& entries) {
    Strings out;
    for (const auto& e : entries) out.push_back(e.Action);
    return out;
}

// 1001 additions get ids 1 to 1001. The last insert trims the oldest row, id 1 ("a0"), which
// leaves 1000 rows whose lowest id is 2, holding "a1".
TEST_F(OplogTest, KeepsTheNewestThousand) {
    for (int i = 0; i < 1001; i++) Add("101", "中控端", "a" + std::to_string(i));
    EXPECT_EQ(rows(), 1000);
    EXPECT_EQ(raw().Text("SELECT action FROM operation_logs ORDER BY id LIMIT 1"), "a1");
    EXPECT_EQ(raw().Int("SELECT min(id) FROM operation_logs"), 2);
}

TEST_F(OplogTest, EntriesCarryTheirDeviceTypeAndTime) {
    util::ScopedManualClock clock;
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    // tm_mon counts from 0, so 11 is December. tm_isdst = -1 lets mktime settle daylight saving
    // for the local zone, and the stored "12-31 23:59:59" is that local time.
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 59;
    tm.tm_isdst = -1;
    auto target = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    // Advancing by the gap to the wall clock puts the manual clock's wall time exactly on target
    // for the additions below.
    clock->Advance(target - clock->WallNow());

    Add("101", "中控端", "开机");
    AddLight("L1", "遥控5号", "开灯");
    AddWithDevice("其他", "102", "副中控(T)", "关机");
    // GetAll returns the newest entry first, so index 0 is the last addition (AddWithDevice) and
    // index 2 is the first (Add, with its default device type).
    auto all = GetAll(10);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].DeviceType, "其他");
    EXPECT_EQ(all[1].DeviceType, "灯光");
    EXPECT_EQ(all[1].RoomNo, "L1");
    EXPECT_EQ(all[1].Operator, "遥控5号");
    EXPECT_EQ(all[2].DeviceType, "空调");
    EXPECT_EQ(all[2].Time, "12-31 23:59:59");
    // created_at holds Unix seconds of the clock at the time of the addition, not the shortened
    // text in Time.
    EXPECT_EQ(raw().Int("SELECT max(created_at) FROM operation_logs"), util::UnixSeconds(target));
    EXPECT_EQ(
        util::Dump(ToJson(all[2])),
        R"({"time":"12-31 23:59:59","deviceType":"空调","roomNo":"101","operator":"中控端","action":"开机"})");
}

TEST_F(OplogTest, GetAllLimits) {
    seed(250);
    struct Case {
        int64_t limit;
        std::size_t count;
    };
    // A limit of 0 or below falls back to 200 rows, so both give 200 of the 250. A limit of 3
    // gives 3, and 1000 gives every row, 250. Whatever the count, the first entry is the last one
    // seeded, "a249".
    for (const auto& c : {Case{0, 200}, Case{-5, 200}, Case{3, 3}, Case{1000, 250}}) {
        auto got = GetAll(c.limit);
        EXPECT_EQ(got.size(), c.count) << c.limit;
        if (!got.empty()) {
            EXPECT_EQ(got.front().Action, "a249") << c.limit;  // newest first
        }
    }
}

TEST_F(OplogTest, GetByRoomLooksAtTheNewest500Only) {
    // Ids trace as follows: old0 is 1, the first seed is 2 to 4, old1 is 5, the second seed is 6
    // to 500, new0 to new2 are 501 to 503, and "other" is 504.
    Add("R", "op", "old0");  // id 1
    seed(3);
    Add("R", "op", "old1");  // id 5
    seed(495);
    for (int i = 0; i < 3; i++) Add("R", "op", "new" + std::to_string(i));
    // Only the newest 500 ids are searched, which is 5 to 504. old1 (id 5) is inside that window,
    // while old0 (id 1) is not, even though the limit would leave room for it.
    Add("R2", "op", "other");  // id 504: the window is ids 5 to 504

    struct Case {
        int64_t limit;
        Strings want;
    };
    const Case cases[] = {
        {50, {"new2", "new1", "new0", "old1"}},
        {2, {"new2", "new1"}},
        {0, {"new2", "new1", "new0", "old1"}},
        {-1, {"new2", "new1", "new0", "old1"}},
    };
    // Limits 0 and -1 return every match in the window, four entries. A limit of 2 keeps the two
    // newest.
    for (const auto& c : cases) EXPECT_EQ(actions(GetByRoom("R", c.limit)), c.want) << c.limit;
    // The room number is compared as given, so "r" does not find the entries stored for "R".
    EXPECT_TRUE(GetByRoom("r", 0).empty());  // exact match only
}

TEST_F(OplogTest, IdsContinueAfterClear) {
    Add("101", "op", "a");
    Add("101", "op", "b");
    // Clear runs after the two queued additions, so both are removed.
    ASSERT_TRUE(Clear().ok());
    EXPECT_TRUE(GetAll(0).empty());
    Add("101", "op", "c");
    Flush();
    auto rows = storage::GetOperationLogs(0);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    // After Clear, the next id is 3, not 1: ids 1 and 2 are not reused.
    EXPECT_EQ((*rows)[0].ID, 3);
}

TEST_F(OplogTest, FailedInsertNeitherTrimsNorCallsTheHook) {
    // 1005 rows already exceed the 1000 kept. So if an insert that failed still trimmed, the count
    // below would drop.
    seed(1005);
    std::atomic<int> calls{0};
    SetCallback([&](const LogEntry&) { calls++; });
    // The trigger aborts every insert with the message "full", which must show up in the error log
    // entry.
    raw().Exec(
        "CREATE TRIGGER no_insert BEFORE INSERT ON operation_logs BEGIN SELECT RAISE(ABORT, 'full'); END");
    testing::LogCapture logs;
    Add("101", "中控端", "开机");
    // Shutdown runs the queued work to its end, so a hook call, if one had been queued, would have
    // happened before the count is read.
    Shutdown();
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(rows(), 1005);
    EXPECT_TRUE(logs.Has({"[ERROR]", "保存操作日志失败", "\"error\":\"full\"", "\"roomNo\":\"101\"",
                          "\"operator\":\"中控端\"", "\"action\":\"开机\"", "\"deviceType\":\"空调\""}));
}

// The table holds 1000 rows, so this addition makes 1001 and triggers a trim. The trigger makes
// that delete fail.
TEST_F(OplogTest, FailedTrimKeepsTheEntryAndCallsTheHook) {
    seed(1000);
    std::promise<LogEntry> got;
    SetCallback([&](const LogEntry& e) { got.set_value(e); });
    raw().Exec(
        "CREATE TRIGGER no_delete BEFORE DELETE ON operation_logs BEGIN SELECT RAISE(ABORT, 'locked'); END");
    testing::LogCapture logs;
    Add("101", "op", "kept");
    auto f = got.get_future();
    // The hook runs on another thread, so the test waits on the promise, bounded so that a missing
    // call fails the test instead of hanging it.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get().Action, "kept");
    // The entry was stored but the trim failed, so all 1001 rows stay.
    EXPECT_EQ(rows(), 1001);
    EXPECT_TRUE(logs.Has({"[ERROR]", "清理旧日志失败", "locked"}));
}

TEST_F(OplogTest, HookRunsOffTheCallersThreadWithoutDelayingIt) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    std::thread::id hookThread;
    std::mutex mu;
    std::vector<LogEntry> seen;
    SetCallback([&](const LogEntry& e) {
        // Each hook call blocks here until release is set. The bound keeps a broken case from
        // hanging.
        released.wait_for(std::chrono::seconds(10));
        std::lock_guard lock(mu);
        hookThread = std::this_thread::get_id();
        seen.push_back(e);
        finished = true;
    });
    Add("101", "中控端", "开机");
    AddLight("L1", "中控端", "开灯");
    // Both Add calls have returned while the first hook call is still blocked, which shows the
    // caller never waits for the hook.
    EXPECT_FALSE(finished.load());  // both additions returned while the hook was held
    release.set_value();
    Shutdown();  // drains the queued calls
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(hookThread, std::this_thread::get_id());
    EXPECT_EQ(seen[0].RoomNo, "101");
    EXPECT_EQ(seen[1].DeviceType, "灯光");
    // The time text has the 14-character "MM-DD HH:MM:SS" form.
    EXPECT_EQ(seen[1].Time.size(), std::string("MM-DD HH:MM:SS").size());
}

// An addition from a network thread must not wait for the database: while a long write
// transaction holds it, the caller returns at once and the entry is stored once the lock is gone.
TEST_F(OplogTest, AdditionsDoNotWaitForALockedDatabase) {
    struct Case {
        const char* name;
        bool ownConnection;  // else another connection holds the lock
    } cases[] = {{"another connection's write transaction", false},
                 {"a long transaction on the program's own connection", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty table, so the counts of 1 below count only this case's
        // addition.
        ASSERT_TRUE(Clear().ok());
        std::promise<void> held, release;
        std::thread holder;
        if (c.ownConnection) {
            holder = std::thread([&] {
                // inTransaction holds the program's own connection until release is set. held
                // tells the test that the transaction has begun.
                auto st = storage::detail::inTransaction([&](storage::detail::Conn&) {
                    held.set_value();
                    release.get_future().wait();
                    return util::Status::Ok();
                });
                EXPECT_TRUE(st.ok()) << st.message();
            });
        } else {
            // BEGIN IMMEDIATE takes the write lock on the test's raw connection at once, before
            // any statement runs.
            raw().Exec("BEGIN IMMEDIATE");
            held.set_value();
        }
        held.get_future().wait();

        std::promise<void> returned;
        std::atomic<int> hooked{0};
        SetCallback([&](const LogEntry& e) {
            if (e.Action == "开机") hooked++;
        });
        std::thread caller([&] {
            Add("101", "中控端", "开机");
            returned.set_value();
        });
        // A caller stuck on the lock would never return while it is held; the bound only keeps
        // such a fault from hanging the suite.
        auto back = returned.get_future();
        // The wait is made while the lock is still held. Returning inside the bound therefore
        // shows that the addition was queued rather than written.
        const bool callerReturned = back.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(callerReturned);

        if (c.ownConnection) {
            release.set_value();
            holder.join();
        } else {
            // Committing frees the write lock, so the queued insert can go through.
            raw().Exec("COMMIT");
        }
        caller.join();
        auto all = GetAll(10);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].Action, "开机");
        EXPECT_EQ(rows(), 1);
        // Shutdown runs the queued hook call, so hooked can be checked right after.
        Shutdown();
        EXPECT_EQ(hooked.load(), 1);
        SetCallback(nullptr);
    }
}

// Reads and Clear come after every addition made before them, whichever thread made it.
TEST_F(OplogTest, ReadsSeeEveryEarlierAddition) {
    // Each round reads right after adding. GetAll(1) must see the addition just made, and the
    // count for L1 grows by one per round (round + 1 after the round's AddLight).
    for (int round = 0; round < 20; round++) {
        Add("101", "op", "a" + std::to_string(round));
        auto all = GetAll(1);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].Action, "a" + std::to_string(round));
        AddLight("L1", "op", "x");
        EXPECT_EQ(GetByRoom("L1", 0).size(), static_cast<std::size_t>(round + 1));
    }
    Add("101", "op", "gone");
    ASSERT_TRUE(Clear().ok());
    EXPECT_TRUE(GetAll(0).empty());
    std::promise<std::vector<LogEntry>> got;
    Add("102", "op", "b");
    // The callback gets its entries on another thread, so the result comes back through a promise.
    // Only "b" is there, because "gone" was cleared first.
    GetAllAsync(5, [&](std::vector<LogEntry> entries) { got.set_value(std::move(entries)); });
    auto entries = got.get_future().get();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].RoomNo, "102");
}

// A plain TEST has no DbTest fixture, so no database is open and every operation fails with the
// same message.
TEST(OplogNoDatabaseTest, FailuresAreLoggedAndClearReportsIt) {
    std::atomic<int> calls{0};
    SetCallback([&](const LogEntry&) { calls++; });
    testing::LogCapture logs;
    Add("101", "op", "开机");
    // Flush waits for the queued insert, so its logged error is there to check.
    Flush();
    EXPECT_TRUE(logs.Has({"[ERROR]", "保存操作日志失败", "local database not initialized"}));
    EXPECT_TRUE(GetAll(10).empty());
    EXPECT_TRUE(logs.Has({"[ERROR]", "获取操作日志失败", "local database not initialized"}));
    EXPECT_TRUE(GetByRoom("101", 10).empty());
    auto st = Clear();
    EXPECT_EQ(st.message(), "local database not initialized");
    EXPECT_TRUE(logs.Has({"[ERROR]", "清空操作日志失败", "local database not initialized"}));
    // Shutdown runs out any queued hook calls before calls is read. Since this test has no
    // TearDown, it clears the hook itself.
    Shutdown();
    EXPECT_EQ(calls.load(), 0);
    SetCallback(nullptr);
}

}  // namespace
}  // namespace velquon::oplog
