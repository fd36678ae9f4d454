/*
 * Tests the shared tables. These hold known computers, computer-to-room bindings and the cached
 * bindings each type shares, global credentials, and sub-control accounts with their room and
 * group permissions. Known computers have their own rules: address hand-over, the imported flag, a
 * row cap with eviction, and deferred saves that run in batches. Every test starts from the DbTest
 * fixture's open database. Through raw() on the same file it plants rows, drops tables or adds
 * triggers that the accessors then have to cope with. The triggers use RAISE(ABORT) to make one
 * statement fail partway, which lets a test show that multi-statement writes roll back as a whole.
 */
#include "storage/shared_tables.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "storage/database.h"
#include "support/db_fixture.h"
#include "support/log_capture.h"
#include "util/clock.h"
#include "util/text.h"

namespace velquon::storage {
namespace {

using Map = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;
using SharedTablesTest = testing::DbTest;
using testing::LogCapture;

// Collects the listed names into a set, so comparisons ignore the list's order. A failed list
// records a test failure and yields an empty set.
std::set<std::string> computerNames() {
    std::set<std::string> out;
    auto list = ListKnownComputers();
    EXPECT_TRUE(list.ok()) << list.message();
    if (list.ok()) {
        for (const auto& c : *list) out.insert(c.ComputerName);
    }
    return out;
}

// Saving A with B's address removes B's row. B's bindings stay, and C, with an empty address, is
// never affected.
TEST_F(SharedTablesTest, SavingAComputerTakesOverItsAddress) {
    ASSERT_TRUE(SaveKnownComputer({"B", "10.0.0.5", 100, false}).ok());
    ASSERT_TRUE(SaveComputerBinding("B", "ac", "101").ok());
    ASSERT_TRUE(SaveKnownComputer({"C", "", 100, false}).ok());
    ASSERT_TRUE(SaveKnownComputer({"A", "10.0.0.5", 200, false}).ok());
    EXPECT_EQ(computerNames(), (std::set<std::string>{"A", "C"}));
    EXPECT_EQ(*ListComputerBindings("ac"), (Map{{"B", "101"}}));  // bindings stay

    // An empty address takes nothing over and is stored as it is.
    ASSERT_TRUE(SaveKnownComputer({"D", "", 300, false}).ok());
    EXPECT_EQ(computerNames(), (std::set<std::string>{"A", "C", "D"}));
    // The empty address is stored as an empty string and read back the same way.
    EXPECT_EQ(GetKnownComputer("D")->IP, "");
}

// Saves skip the address hand-over when no other computer holds the address; whatever else wrote
// the table in between must still be seen.
TEST_F(SharedTablesTest, AddressHandOverSeesEveryOtherWriter) {
    ASSERT_TRUE(SaveKnownComputer({"A", "10.0.0.5", 1, false}).ok());
    ASSERT_TRUE(SaveKnownComputer({"A", "10.0.0.5", 2, false}).ok());
    ASSERT_TRUE(SaveImportedComputer("B", "10.0.0.5", 3).ok());  // same connection, no hand-over
    // A's earlier saves found the address unshared. This save must still find the imported B and
    // remove it.
    ASSERT_TRUE(SaveKnownComputer({"A", "10.0.0.5", 4, false}).ok());
    EXPECT_EQ(computerNames(), (std::set<std::string>{"A"}));

    // A row written behind the accessors' back, straight through raw(). The next save of A must
    // see it and hand the address over.
    raw().Exec(
        "INSERT INTO known_computers (computer_name, ip, last_seen, imported) VALUES ('C', '10.0.0.5', 5, "
        "0)");
    ASSERT_TRUE(SaveKnownComputer({"A", "10.0.0.5", 6, false}).ok());
    EXPECT_EQ(computerNames(), (std::set<std::string>{"A"}));

    // A moves away from the address; a later computer there takes nothing from A.
    ASSERT_TRUE(SaveKnownComputer({"A", "10.0.0.6", 7, false}).ok());
    ASSERT_TRUE(SaveKnownComputer({"D", "10.0.0.5", 8, false}).ok());
    EXPECT_EQ(computerNames(), (std::set<std::string>{"A", "D"}));
    ASSERT_TRUE(SaveKnownComputer({"E", "10.0.0.6", 9, false}).ok());
    EXPECT_EQ(computerNames(), (std::set<std::string>{"D", "E"}));
}

// SaveImportedComputer sets the imported flag. A later ordinary save updates the address and
// last-seen time but leaves the flag as it is.
TEST_F(SharedTablesTest, ImportedFlagSurvivesOrdinarySaves) {
    ASSERT_TRUE(SaveImportedComputer("pc", "10.0.0.1", 10).ok());
    ASSERT_TRUE(SaveImportedComputer("other", "10.0.0.1", 11).ok());  // same address left alone
    ASSERT_TRUE(SaveKnownComputer({"pc", "10.0.0.2", 20, false}).ok());
    auto pc = GetKnownComputer("pc");
    ASSERT_TRUE(pc.ok());
    EXPECT_TRUE(pc->Imported);
    EXPECT_EQ(pc->IP, "10.0.0.2");
    EXPECT_EQ(pc->LastSeen, 20);

    ASSERT_TRUE(SaveKnownComputer({"seen", "", 30, true}).ok());  // the argument's flag is not used
    EXPECT_FALSE(GetKnownComputer("seen")->Imported);
    ASSERT_TRUE(SaveImportedComputer("seen", "10.0.0.3", 40).ok());
    // Importing a computer that already exists sets its flag.
    EXPECT_TRUE(GetKnownComputer("seen")->Imported);

    // Only exactly 1 reads as imported.
    raw().Exec("UPDATE known_computers SET imported = 2 WHERE computer_name = 'other'");
    EXPECT_FALSE(GetKnownComputer("other")->Imported);

    auto list = ListKnownComputers();
    ASSERT_TRUE(list.ok());
    Strings order;
    for (const auto& c : *list) order.push_back(c.ComputerName);
    // The list is newest first by last-seen time: "seen" at 40, then "pc" at 20, then "other" at
    // 11.
    EXPECT_EQ(order, (Strings{"seen", "pc", "other"}));
}

// A missing row is reported as not-found. A missing table is an error of a different kind, so
// callers can tell "absent" from "failed".
TEST_F(SharedTablesTest, GetKnownComputerTellsAnAbsentRowApart) {
    auto absent = GetKnownComputer("nobody");
    ASSERT_FALSE(absent.ok());
    EXPECT_TRUE(absent.IsNotFound());
    raw().Exec("DROP TABLE known_computers");
    auto broken = GetKnownComputer("nobody");
    ASSERT_FALSE(broken.ok());
    EXPECT_FALSE(broken.IsNotFound());
}

// The row inserted last keeps the address, whenever the rows were updated.
TEST_F(SharedTablesTest, CleanupDuplicateIPsKeepsTheLargestRowid) {
    // The rowids go 1 to "first" and 2 to "second". Saving "first" again updates its row, so it
    // keeps rowid 1 despite the newer time. Rowid 2 wins, and only "first" is removed.
    ASSERT_TRUE(SaveImportedComputer("first", "10.0.0.1", 1).ok());
    ASSERT_TRUE(SaveImportedComputer("second", "10.0.0.1", 2).ok());
    ASSERT_TRUE(SaveImportedComputer("first", "10.0.0.1", 3).ok());  // newer, but keeps its rowid
    ASSERT_TRUE(SaveImportedComputer("solo", "10.0.0.2", 1).ok());
    ASSERT_TRUE(SaveImportedComputer("blank1", "", 1).ok());
    // Empty addresses never count as duplicates, so both blank rows survive.
    ASSERT_TRUE(SaveImportedComputer("blank2", "", 1).ok());
    auto n = CleanupDuplicateIPs();
    ASSERT_TRUE(n.ok()) << n.message();
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(computerNames(), (std::set<std::string>{"second", "solo", "blank1", "blank2"}));
}

TEST_F(SharedTablesTest, DeletingUnboundComputers) {
    // Empties both tables and rebuilds the same bindings before each case. emptyRoom's ac binding
    // has an empty room number, and the cases show that such a binding counts as unbound.
    auto seed = [&] {
        raw().Exec("DELETE FROM known_computers; DELETE FROM computer_bindings;");
        for (const char* name : {"acOnly", "lightOnly", "both", "none", "emptyRoom"}) {
            ASSERT_TRUE(SaveKnownComputer({name, "", 1, false}).ok());
        }
        ASSERT_TRUE(SaveComputerBinding("acOnly", "ac", "101").ok());
        ASSERT_TRUE(SaveComputerBinding("lightOnly", "light", "L1").ok());
        ASSERT_TRUE(SaveComputerBinding("both", "ac", "102").ok());
        ASSERT_TRUE(SaveComputerBinding("both", "light", "L2").ok());
        raw().Exec("INSERT INTO computer_bindings VALUES ('emptyRoom', 'ac', '')");
    };
    struct Case {
        const char* name;
        std::function<util::Result<int64_t>()> op;
        int64_t count;
        std::set<std::string> left;
    };
    // With either type, none and emptyRoom go (2). With ac, lightOnly, none and emptyRoom go (3).
    // With light, acOnly, none and emptyRoom go (3).
    const Case cases[] = {
        {"either type", DeleteUnboundComputers, 2, {"acOnly", "lightOnly", "both"}},
        {"ac", [] { return DeleteUnboundComputersByType("ac"); }, 3, {"acOnly", "both"}},
        {"light", [] { return DeleteUnboundComputersByType("light"); }, 3, {"lightOnly", "both"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed();
        auto n = c.op();
        ASSERT_TRUE(n.ok()) << n.message();
        EXPECT_EQ(*n, c.count);
        EXPECT_EQ(computerNames(), c.left);
    }
    // The other type's bindings of deleted computers stay.
    EXPECT_EQ(ListComputerBindings("ac")->count("acOnly"), 1u);
}

TEST_F(SharedTablesTest, DeleteAllKnownComputersIsOneTransaction) {
    ASSERT_TRUE(SaveKnownComputer({"a", "10.0.0.1", 1, false}).ok());
    ASSERT_TRUE(SaveKnownComputer({"b", "10.0.0.2", 1, false}).ok());
    ASSERT_TRUE(SaveComputerBinding("a", "ac", "101").ok());
    ASSERT_TRUE(SaveComputerBinding("b", "light", "L1").ok());
    // The trigger makes the delete from known_computers fail. The bindings removed in the same
    // call must come back, and the trigger's message is returned unchanged.
    raw().Exec("CREATE TRIGGER keep BEFORE DELETE ON known_computers BEGIN SELECT RAISE(ABORT, 'kept'); END");
    auto failed = DeleteAllKnownComputers();
    EXPECT_EQ(failed.message(), "kept");
    EXPECT_EQ(ListComputerBindings("ac")->size(), 1u);

    raw().Exec("DROP TRIGGER keep");
    auto n = DeleteAllKnownComputers();
    ASSERT_TRUE(n.ok());
    // The count is the number of computers removed: a and b. Their bindings of both types go with
    // them.
    EXPECT_EQ(*n, 2);
    EXPECT_TRUE(ListComputerBindings("ac")->empty());
    EXPECT_TRUE(ListComputerBindings("light")->empty());
    EXPECT_TRUE(computerNames().empty());
}

// Deferred saves run together in one transaction; each keeps its own meaning, an address handed
// over inside the batch included, and a change made between batches behind the program's back
// is seen by the next batch.
TEST_F(SharedTablesTest, DeferredSavesInOneBatch) {
    std::vector<std::function<void()>> jobs;
    // A collector takes the place of the background writer, so the test decides when queued saves
    // run.
    SetBackgroundWriter([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
    auto runJobs = [&] {
        // The list is moved out first and then cleared. A moved-from vector has no guaranteed
        // contents, and clearing it leaves an empty list ready for the next batch.
        auto now = std::move(jobs);
        jobs.clear();
        for (auto& j : now) j();
    };
    auto rows = [] {
        std::map<std::string, std::pair<std::string, int64_t>> out;
        auto list = ListKnownComputers();
        EXPECT_TRUE(list.ok());
        if (list.ok()) {
            for (const auto& c : list.value()) out[c.ComputerName] = {c.IP, c.LastSeen};
        }
        return out;
    };
    using Rows = std::map<std::string, std::pair<std::string, int64_t>>;

    SaveKnownComputerLater({"A", "10.0.0.1", 1, false});
    SaveKnownComputerLater({"B", "10.0.0.1", 2, false});  // takes A's address: A goes
    SaveKnownComputerLater({"C", "10.0.0.3", 3, false});
    SaveKnownComputerLater({"A", "10.0.0.9", 4, false});  // back, with an address of its own
    SaveKnownComputerLater({"C", "10.0.0.3", 5, false});  // seen again
    SaveKnownComputerLater({"D", "", 6, false});
    // Six saves queued before anything ran produce one job: they share one batch.
    ASSERT_EQ(jobs.size(), 1u);
    runJobs();
    // Traced: A takes .1, then B takes .1 and A's row goes. C is saved, A comes back with .9 as a
    // new row, C is seen again at 5, and D keeps its empty address.
    EXPECT_EQ(rows(),
              (Rows{{"A", {"10.0.0.9", 4}}, {"B", {"10.0.0.1", 2}}, {"C", {"10.0.0.3", 5}}, {"D", {"", 6}}}));

    // Inserted between batches without the accessors. F at .5 must remove E, and B moving to .9
    // must remove A.
    raw().Exec("INSERT INTO known_computers (computer_name, ip, last_seen) VALUES ('E', '10.0.0.5', 7)");
    SaveKnownComputerLater({"F", "10.0.0.5", 8, false});
    SaveKnownComputerLater({"B", "10.0.0.9", 9, false});  // A's address now
    runJobs();
    EXPECT_EQ(rows(),
              (Rows{{"B", {"10.0.0.9", 9}}, {"C", {"10.0.0.3", 5}}, {"D", {"", 6}}, {"F", {"10.0.0.5", 8}}}));
    // Removes the collector, which captures this test's local vector.
    SetBackgroundWriter(nullptr);
}

// Fills the table up to its cap with unbound computers U-0, U-1, ... seen at 100, 101, ... and,
// seen before all of them, the rows given.
void fillKnownComputers(testing::RawDb& db, const std::vector<std::string>& firstRows) {
    // The given rows go in first, so their last-seen values can be set below every U-row's.
    for (const auto& row : firstRows)
        db.Exec("INSERT INTO known_computers (computer_name, ip, last_seen, imported) VALUES " + row);
    const std::size_t rest = kMaxKnownComputers - firstRows.size();
    db.Exec(
        "INSERT INTO known_computers (computer_name, ip, last_seen, imported) "
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
        std::to_string(rest) +
        ") SELECT 'U-' || i, '10.9.' || (i / 250) || '.' || (i % 250), 100 + i, 0 FROM n");
}

// Registrations need no login, so the table they fill is bounded: a new computer takes the place of
// the one seen longest ago that is neither bound to a room nor imported, with one warning each;
// one the table already holds, or one whose address frees a row, takes no place.
TEST_F(SharedTablesTest, AFullTableMakesRoomByItsOldestUnboundComputer) {
    // The four named rows are seen at 1 to 4, before every U-row (100 and up). Two get real
    // bindings and one is imported. empty-room gets a binding with an empty room, which does not
    // protect it, so it is the oldest row that may go.
    fillKnownComputers(raw(), {"('bound-ac', '10.8.0.1', 1, 0)", "('bound-light', '10.8.0.2', 2, 0)",
                               "('imported', '10.8.0.3', 3, 1)", "('empty-room', '10.8.0.4', 4, 0)"});
    ASSERT_TRUE(SaveComputerBinding("bound-ac", "ac", "101").ok());
    ASSERT_TRUE(SaveComputerBinding("bound-light", "light", "L1").ok());
    raw().Exec(
        "INSERT INTO computer_bindings (computer_name, binding_type, room_no) VALUES ('empty-room', 'ac', "
        "'')");
    auto rows = [&] { return raw().Int("SELECT COUNT(*) FROM known_computers"); };
    ASSERT_EQ(rows(), static_cast<int64_t>(kMaxKnownComputers));
    const char* kReplaced = "已知计算机已达上限，移除最久未见的未绑定计算机";

    LogCapture log;
    // N1 is new, so the oldest unprotected row, empty-room, makes way for it, with one warning
    // naming both.
    ASSERT_TRUE(SaveKnownComputer({"N1", "10.7.0.1", 5000, false}).ok());
    EXPECT_EQ(log.Matching({kReplaced, "\"computerName\":\"N1\"", "\"removed\":\"empty-room\""}).size(), 1u);
    // U-5 is already held, so saving it refreshes the row and removes nothing.
    ASSERT_TRUE(SaveKnownComputer({"U-5", "10.9.0.5", 5001, false}).ok());
    // U-7's address: its row goes, and no other.
    ASSERT_TRUE(SaveKnownComputer({"N2", "10.9.0.7", 5002, false}).ok());
    // Only N1's warning so far: U-5 and N2 freed or took no row.
    EXPECT_EQ(log.Count(kReplaced), 1u);
    EXPECT_EQ(rows(), static_cast<int64_t>(kMaxKnownComputers));

    // Deferred saves in one batch, each making room; warned of once the database is let go.
    std::vector<std::function<void()>> jobs;
    SetBackgroundWriter([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
    // Each of the three newcomers evicts the oldest row still unprotected: U-0, U-1 and U-2 in
    // turn.
    for (const char* name : {"N3", "N4", "N5"}) SaveKnownComputerLater({name, "", 5003, false});
    ASSERT_EQ(jobs.size(), 1u);
    jobs.front()();
    SetBackgroundWriter(nullptr);
    for (const char* gone : {"U-0", "U-1", "U-2"}) {
        EXPECT_EQ(log.Matching({kReplaced, std::string("\"removed\":\"") + gone + "\""}).size(), 1u) << gone;
    }
    // Four warnings in all: N1's plus one for each save in the batch.
    EXPECT_EQ(log.Count(kReplaced), 4u);
    EXPECT_EQ(rows(), static_cast<int64_t>(kMaxKnownComputers));
    const auto names = computerNames();
    // U-3 is now the oldest U-row and is kept, because only three rows were needed.
    for (const char* kept :
         {"bound-ac", "bound-light", "imported", "U-3", "U-5", "N1", "N2", "N3", "N4", "N5"}) {
        EXPECT_TRUE(names.contains(kept)) << kept;
    }
    for (const char* gone : {"empty-room", "U-0", "U-1", "U-2", "U-7"})
        EXPECT_FALSE(names.contains(gone)) << gone;
}

// A table full of bound computers keeps every one of them: the newcomer is not recorded.
TEST_F(SharedTablesTest, AFullTableOfBoundComputersLeavesANewOneOut) {
    // Every row is an unbound U-row, and the next statement binds each one to ac room 101.
    fillKnownComputers(raw(), {});
    raw().Exec(
        "INSERT INTO computer_bindings (computer_name, binding_type, room_no) "
        "SELECT computer_name, 'ac', '101' FROM known_computers");
    LogCapture log;
    auto saved = SaveKnownComputer({"N1", "10.7.0.1", 5000, false});
    // With no row allowed to go, the save fails and the newcomer is not stored.
    EXPECT_FALSE(saved.ok());
    EXPECT_TRUE(GetKnownComputer("N1").IsNotFound());
    EXPECT_EQ(log.Matching({"已知计算机已达上限，未记录新计算机", "\"computerName\":\"N1\""}).size(), 1u);
    EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM known_computers"), static_cast<int64_t>(kMaxKnownComputers));
    // One it holds is still seen.
    EXPECT_TRUE(SaveKnownComputer({"U-9", "10.9.0.9", 5001, false}).ok());
    // The held row is updated in place even though the table is full.
    EXPECT_EQ(GetKnownComputer("U-9")->LastSeen, 5001);

    // Newcomers stay out however many come, each with its warning, until a row may go: another
    // connection unbinds a computer, or this one writes a binding.
    const auto refused = [&](const char* name) {
        // Each refused save must log its own warning naming the computer.
        EXPECT_FALSE(SaveKnownComputer({name, "", 5002, false}).ok()) << name;
        EXPECT_EQ(
            log.Matching({"已知计算机已达上限，未记录新计算机", std::string("\"") + name + "\""}).size(), 1u)
            << name;
    };
    const auto replaces = [&](const char* name, const char* gone) {
        EXPECT_TRUE(SaveKnownComputer({name, "", 5003, false}).ok()) << name;
        EXPECT_EQ(log.Matching({"已知计算机已达上限，移除最久未见的未绑定计算机",
                                std::string("\"removed\":\"") + gone + "\""})
                      .size(),
                  1u)
            << name;
    };
    refused("N2");
    refused("N3");
    // Emptying U-21's room number directly in the table makes it unbound. It is then the only row
    // that may go, although U-20 was seen earlier.
    raw().Exec("UPDATE computer_bindings SET room_no = '' WHERE computer_name = 'U-21'");
    replaces("N4", "U-21");
    // Binding N4 makes every row bound again, so the next newcomers are refused.
    ASSERT_TRUE(SaveComputerBinding("N4", "ac", "101").ok());
    refused("N5");
    refused("N6");
    // A binding saved with an empty room removes U-20's binding. U-20 can then be evicted.
    ASSERT_TRUE(SaveComputerBinding("U-20", "ac", "").ok());
    replaces("N7", "U-20");
}

// IP maps leave out computers without an address. c, with room 103, appears in neither map, and
// b's empty ac room keeps it out of the ac map.
TEST_F(SharedTablesTest, AddressMaps) {
    ASSERT_TRUE(SaveImportedComputer("a", "10.0.0.1", 1).ok());
    ASSERT_TRUE(SaveImportedComputer("b", "10.0.0.2", 1).ok());
    ASSERT_TRUE(SaveImportedComputer("c", "", 1).ok());
    ASSERT_TRUE(SaveAllComputerBindings("ac", {{"a", "101"}, {"b", ""}, {"c", "103"}}).ok());
    ASSERT_TRUE(SaveComputerBinding("b", "light", "L1").ok());
    // Maps each non-empty address to its computer name.
    EXPECT_EQ(*GetAllKnownComputerIPs(), (Map{{"10.0.0.1", "a"}, {"10.0.0.2", "b"}}));
    EXPECT_EQ(*GetIPToRoomMapping("ac"), (Map{{"10.0.0.1", "101"}}));
    EXPECT_EQ(*GetIPToRoomMapping("light"), (Map{{"10.0.0.2", "L1"}}));
}

TEST_F(SharedTablesTest, Bindings) {
    // A computer holds one binding per type. A later save with a new room replaces the old one,
    // and an empty room removes the binding, even one that does not exist.
    EXPECT_TRUE(SaveComputerBinding("pc", "ac", "").ok());  // nothing to remove: no error
    ASSERT_TRUE(SaveComputerBinding("pc", "ac", "101").ok());
    ASSERT_TRUE(SaveComputerBinding("pc", "ac", "102").ok());
    ASSERT_TRUE(SaveComputerBinding("pc", "light", "L1").ok());
    ASSERT_TRUE(SaveComputerBinding("pc2", "ac", "102").ok());
    EXPECT_EQ(*ListComputerBindings("ac"), (Map{{"pc", "102"}, {"pc2", "102"}}));

    // Moves every ac binding on room 102 to 201 and returns the number of rows changed: pc and
    // pc2.
    auto renamed = UpdateComputerBindingsRoomNo("ac", "102", "201");
    ASSERT_TRUE(renamed.ok());
    EXPECT_EQ(*renamed, 2);
    ASSERT_TRUE(SaveComputerBinding("pc2", "ac", "").ok());
    EXPECT_EQ(*ListComputerBindings("ac"), (Map{{"pc", "201"}}));

    // Replacing all bindings of one type with an empty list clears that type only.
    ASSERT_TRUE(SaveAllComputerBindings("ac", {}).ok());
    EXPECT_TRUE(ListComputerBindings("ac")->empty());
    EXPECT_EQ(*ListComputerBindings("light"), (Map{{"pc", "L1"}}));

    ASSERT_TRUE(SaveAllComputerBindings("light", {{"x", "L9"}}).ok());
    // The trigger makes inserting y fail. The whole replacement must roll back, so x keeps L9 and
    // w is never added.
    raw().Exec(
        "CREATE TRIGGER no_y BEFORE INSERT ON computer_bindings WHEN NEW.computer_name = 'y' "
        "BEGIN SELECT RAISE(ABORT, 'blocked'); END");
    EXPECT_EQ(SaveAllComputerBindings("light", {{"w", "L1"}, {"y", "L2"}}).message(), "blocked");
    EXPECT_EQ(*ListComputerBindings("light"), (Map{{"x", "L9"}}));
}

// The shared picture is kept between writes: each writer must leave it showing the table.
TEST_F(SharedTablesTest, SharedBindingsFollowEveryWriter) {
    // Each writer starts from the same two light bindings.
    const struct {
        const char* name;
        std::function<void()> write;
    } writers[] = {
        {"one binding", [] { ASSERT_TRUE(SaveComputerBinding("pc3", "light", "L3").ok()); }},
        {"one removed", [] { ASSERT_TRUE(SaveComputerBinding("pc", "light", "").ok()); }},
        {"all of a type",
         [] {
             ASSERT_TRUE(SaveAllComputerBindings("light", {{"x", "L9"}}).ok());
         }},
        {"room renamed", [] { ASSERT_TRUE(RenameBindingsRoomNo("L1", "L7").ok()); }},
        {"room renumbered", [] { ASSERT_TRUE(UpdateComputerBindingsRoomNo("light", "L2", "L8").ok()); }},
        {"computer deleted", [] { ASSERT_TRUE(DeleteKnownComputerWithBindings("pc2").ok()); }},
        {"all cleared", [] { ASSERT_TRUE(DeleteAllKnownComputers().ok()); }},
    };
    for (const auto& w : writers) {
        ASSERT_TRUE(SaveAllComputerBindings("light", {{"pc", "L1"}, {"pc2", "L2"}}).ok());
        // ComputerBindings hands out a pointer to a shared map, hence the double dereference.
        auto before = ComputerBindings("light");
        ASSERT_TRUE(before.ok());
        EXPECT_EQ(**before, (Map{{"pc", "L1"}, {"pc2", "L2"}})) << w.name;
        // The pointers themselves are compared: with no write in between, both reads return the
        // same map object.
        EXPECT_EQ(*ComputerBindings("light"), *before) << w.name << ": unchanged, the same picture";
        w.write();
        // After the write, the shared map's contents must equal a fresh read of the table.
        EXPECT_EQ(**ComputerBindings("light"), *ListComputerBindings("light")) << w.name;
    }

    // A database opened again (another folder, or the same file after a restart) is read afresh.
    ASSERT_TRUE(SaveAllComputerBindings("light", {{"pc", "L1"}}).ok());
    ASSERT_EQ(**ComputerBindings("light"), (Map{{"pc", "L1"}}));
    // With the database closed the shared map is unavailable. The file is then changed behind it,
    // and the reopened database must show room L5.
    Close();
    EXPECT_FALSE(ComputerBindings("light").ok());
    raw().Exec("UPDATE computer_bindings SET room_no = 'L5'");
    ASSERT_TRUE(Init(dir_.path().string()).ok());
    EXPECT_EQ(**ComputerBindings("light"), (Map{{"pc", "L5"}}));
}

TEST_F(SharedTablesTest, GlobalCredentials) {
    // A missing credential reads as success with an empty value.
    auto absent = GetGlobalCredential("login_username");
    ASSERT_TRUE(absent.ok());
    EXPECT_EQ(*absent, "");
    ASSERT_TRUE(SaveGlobalCredential("login_username", "u1").ok());
    ASSERT_TRUE(SaveGlobalCredential("login_username", "u2").ok());
    EXPECT_EQ(*GetGlobalCredential("login_username"), "u2");
    ASSERT_TRUE(DeleteGlobalCredential("login_username").ok());
    // Deleting a credential that is already gone still succeeds.
    EXPECT_TRUE(DeleteGlobalCredential("login_username").ok());
    EXPECT_EQ(*GetGlobalCredential("login_username"), "");

    raw().Exec("DROP TABLE global_credentials");
    auto broken = GetGlobalCredential("login_username");
    // A missing table also reads as success with an empty value, not as an error.
    EXPECT_TRUE(broken.ok());
    EXPECT_EQ(*broken, "");
}

SubControlAccountRecord account(const std::string& id, const std::string& name, int64_t createdAt) {
    // The last two values are a login time and address. Creation must not store them.
    return {id, name, "salt:digest-" + id, "Name " + id, true, createdAt, 999, "ignored"};
}

TEST_F(SharedTablesTest, Accounts) {
    ASSERT_TRUE(CreateSubControlAccount(account("1", "alice", 100)).ok());
    ASSERT_TRUE(CreateSubControlAccount(account("2", "Alice", 200)).ok());  // case differs: allowed
    // The username is unique, and case-sensitive: "Alice" passed, a second "alice" fails.
    auto taken = CreateSubControlAccount(account("3", "alice", 300));
    EXPECT_NE(taken.message().find("UNIQUE constraint failed: subcontrol_accounts.username"),
              std::string::npos)
        << taken.message();

    auto a = GetSubControlAccountByUsername("alice");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->ID, "1");
    EXPECT_EQ(a->PasswordHash, "salt:digest-1");
    EXPECT_TRUE(a->Enabled);
    EXPECT_EQ(a->LastLoginAt, 0);  // never stored at creation
    EXPECT_EQ(a->LastLoginIP, "");
    // The column holds NULL, which the getter reads back as 0.
    EXPECT_EQ(raw().Text("SELECT last_login_at FROM subcontrol_accounts WHERE id = '1'"), "NULL");
    // Lookup by username is case-sensitive too.
    EXPECT_TRUE(GetSubControlAccountByUsername("ALICE").IsNotFound());
    EXPECT_TRUE(GetSubControlAccount("9").IsNotFound());

    auto changed = account("1", "renamed", 5);
    changed.DisplayName = "";
    changed.Enabled = false;
    changed.PasswordHash = "other";
    // Only the display name and enabled flag change. The username, password hash and creation time
    // stay as they were.
    ASSERT_TRUE(UpdateSubControlAccount(changed).ok());
    a = GetSubControlAccount("1");
    EXPECT_EQ(a->Username, "alice");
    EXPECT_EQ(a->DisplayName, "");
    EXPECT_FALSE(a->Enabled);
    EXPECT_EQ(a->PasswordHash, "salt:digest-1");
    EXPECT_EQ(a->CreatedAt, 100);
    // Updating an id that does not exist succeeds and changes nothing.
    EXPECT_TRUE(UpdateSubControlAccount(account("9", "x", 1)).ok());

    ASSERT_TRUE(UpdateSubControlAccountPassword("1", "new:hash").ok());
    EXPECT_EQ(GetSubControlAccount("1")->PasswordHash, "new:hash");

    // A manual clock makes the stored login time predictable, so it can be compared exactly.
    util::ScopedManualClock clock;
    ASSERT_TRUE(UpdateSubControlAccountLogin("1", "192.168.1.9").ok());
    a = GetSubControlAccount("1");
    EXPECT_EQ(a->LastLoginAt, util::UnixSeconds(clock->WallNow()));
    EXPECT_EQ(a->LastLoginIP, "192.168.1.9");
    // An unknown id succeeds without adding a row: the count stays at 2.
    EXPECT_TRUE(UpdateSubControlAccountLogin("9", "1.1.1.1").ok());
    EXPECT_EQ(raw().Int("SELECT count(*) FROM subcontrol_accounts"), 2);

    auto list = ListSubControlAccounts();
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    // Accounts come back newest first by creation time: id 2 (200) before id 1 (100).
    EXPECT_EQ((*list)[0].ID, "2");
    EXPECT_EQ((*list)[1].ID, "1");
}

TEST_F(SharedTablesTest, DeleteAccountTakesItsPermissionsInOneTransaction) {
    ASSERT_TRUE(CreateSubControlAccount(account("1", "a", 1)).ok());
    ASSERT_TRUE(CreateSubControlAccount(account("2", "b", 1)).ok());
    // The four lists go in the order AC rooms, light rooms, AC groups, light groups, as the JSON
    // at the next test shows.
    ASSERT_TRUE(SetSubControlAllPermissions("1", {{"101"}, {"L1"}, {"g1"}, {"g2"}}).ok());
    ASSERT_TRUE(SetSubControlAllPermissions("2", {{"102"}, {}, {}, {}}).ok());
    raw().Exec(
        "CREATE TRIGGER keep BEFORE DELETE ON subcontrol_accounts BEGIN SELECT RAISE(ABORT, 'kept'); END");
    // The trigger stops the account delete. The permission deletes in the same call roll back, so
    // account 1 still has g1.
    EXPECT_EQ(DeleteSubControlAccount("1").message(), "kept");
    EXPECT_EQ(GetSubControlAllPermissions("1")->ACGroups, Strings{"g1"});

    raw().Exec("DROP TRIGGER keep");
    ASSERT_TRUE(DeleteSubControlAccount("1").ok());
    EXPECT_TRUE(GetSubControlAccount("1").IsNotFound());
    EXPECT_EQ(raw().Int("SELECT count(*) FROM subcontrol_permissions WHERE account_id = '1'"), 0);
    EXPECT_EQ(raw().Int("SELECT count(*) FROM subcontrol_group_permissions WHERE account_id = '1'"), 0);
    // Account 2's permissions are untouched by the delete of account 1.
    EXPECT_EQ(*GetSubControlRoomPermissions("2", "ac"), Strings{"102"});
}

// Renders a full permission set as JSON text, so one string comparison covers all four lists. On
// failure it records the error and returns an empty string.
std::string permissionsText(const std::string& id) {
    auto p = GetSubControlAllPermissions(id);
    EXPECT_TRUE(p.ok()) << p.message();
    return p.ok() ? util::Dump(ToJson(*p)) : "";
}

TEST_F(SharedTablesTest, PermissionsPerKind) {
    EXPECT_EQ(permissionsText("a"), R"({"acRooms":[],"lightRooms":[],"acGroups":[],"lightGroups":[]})");
    ASSERT_TRUE(SetSubControlRoomPermissions("a", "ac", {"101", "102"}).ok());
    ASSERT_TRUE(SetSubControlRoomPermissions("a", "light", {"L1"}).ok());
    ASSERT_TRUE(SetSubControlGroupPermissions("a", "ac", {"g1"}).ok());
    ASSERT_TRUE(SetSubControlGroupPermissions("a", "light", {"g2"}).ok());
    // Setting one kind replaces only that kind's list: AC rooms become ["103"] and the other three
    // stay.
    ASSERT_TRUE(SetSubControlRoomPermissions("a", "ac", {"103"}).ok());
    EXPECT_EQ(permissionsText("a"),
              R"({"acRooms":["103"],"lightRooms":["L1"],"acGroups":["g1"],"lightGroups":["g2"]})");

    // A duplicate in one call breaks the unique constraint, and the kind's earlier list stays as
    // it was.
    auto dup = SetSubControlGroupPermissions("a", "ac", {"g3", "g3"});
    EXPECT_NE(dup.message().find("UNIQUE constraint failed"), std::string::npos);
    EXPECT_EQ(*GetSubControlGroupPermissions("a", "ac"), Strings{"g1"});
    EXPECT_TRUE(GetSubControlRoomPermissions("other", "ac")->empty());
}

// A failing kind must not leave some kinds replaced: emptied lists would mean "every room".
TEST_F(SharedTablesTest, SetAllPermissionsIsAllOrNothing) {
    const SubControlPermissions stored{{"101"}, {"L1"}, {"g1"}, {"g2"}};
    ASSERT_TRUE(SetSubControlAllPermissions("a", stored).ok());
    const std::string before = permissionsText("a");

    // The first three lists are acceptable, and the fourth holds a duplicate. The failure must
    // also undo the emptied room lists, leaving the stored text as before.
    auto st = SetSubControlAllPermissions("a", {{}, {}, {"g9"}, {"g8", "g8"}});
    EXPECT_NE(st.message().find("UNIQUE constraint failed"), std::string::npos) << st.message();
    EXPECT_EQ(permissionsText("a"), before);

    // A default-constructed set clears all four kinds, leaving no permission rows at all.
    ASSERT_TRUE(SetSubControlAllPermissions("a", {}).ok());
    EXPECT_EQ(permissionsText("a"), R"({"acRooms":[],"lightRooms":[],"acGroups":[],"lightGroups":[]})");
    EXPECT_EQ(raw().Int("SELECT count(*) FROM subcontrol_permissions") +
                  raw().Int("SELECT count(*) FROM subcontrol_group_permissions"),
              0);
}

}  // namespace
}  // namespace velquon::storage
