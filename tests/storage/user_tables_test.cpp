/*
 * Tests the per-user storage accessors against a database that the DbTest fixture prepares. Before
 * every test the current user is set to "1234", so the tables these tests touch carry the u_1234_
 * prefix. Each test calls the public accessors and then checks the result through accessor reads,
 * captured log entries, or direct SQL through raw(). Several tests add SQLite triggers that
 * RAISE(ABORT) on chosen rows to force a failure partway through an operation, then confirm the
 * earlier state survived. Substring checks on error and log text tie the tests to exact message
 * wording.
 */
#include "storage/user_tables.h"

#include <gtest/gtest.h>

#include <functional>

#include "storage/database.h"
#include "support/db_fixture.h"

namespace velquon::storage {
namespace {

using Strings = std::vector<std::string>;

class UserTablesTest : public testing::DbTest {
protected:
    // The base setup must run first so the database exists before a user is selected; ASSERT here
    // stops the test if selection fails.
    void SetUp() override {
        DbTest::SetUp();
        ASSERT_TRUE(SetCurrentUser("1234").ok());
    }

    // An empty type lists every group, any other type filters. Results are flattened to name/rooms
    // pairs so one EXPECT_EQ can compare a whole listing. On failure it records a non-fatal error
    // and returns an empty list.
    static std::vector<std::pair<std::string, Strings>> groups(const std::string& type) {
        auto r = type.empty() ? ListRoomGroups() : ListRoomGroupsByType(type);
        EXPECT_TRUE(r.ok()) << r.message();
        std::vector<std::pair<std::string, Strings>> out;
        if (r.ok()) {
            for (const auto& g : *r) out.emplace_back(g.Name, g.Rooms);
        }
        return out;
    }
};

using Groups = std::vector<std::pair<std::string, Strings>>;

TEST_F(UserTablesTest, GroupsAreListedByNameWithTheirRooms) {
    // The "ignored" room never appears in any listing, so membership comes only from
    // SetRoomGroups. "gb" is created first but "B" is listed after "A", so listing goes by name.
    ASSERT_TRUE(CreateRoomGroup({"gb", "B", "ac", {"ignored"}}).ok());
    ASSERT_TRUE(CreateRoomGroup({"ga", "A", "ac", {}}).ok());
    ASSERT_TRUE(CreateRoomGroup({"gl", "L", "light", {}}).ok());
    ASSERT_TRUE(SetRoomGroups("101", {"ga", "gb"}, "ac").ok());
    ASSERT_TRUE(SetRoomGroups("102", {"ga"}, "ac").ok());

    EXPECT_EQ(groups("ac"), (Groups{{"A", {"101", "102"}}, {"B", {"101"}}}));
    // The unfiltered listing spans both types, and a group with no rooms still appears with an
    // empty list.
    EXPECT_EQ(groups(""), (Groups{{"A", {"101", "102"}}, {"B", {"101"}}, {"L", {}}}));
    EXPECT_EQ(groups("light"), (Groups{{"L", {}}}));

    // Reusing id "ga" fails with SQLite's unique-constraint message, so group ids are unique
    // across types.
    auto dup = CreateRoomGroup({"ga", "again", "ac", {}});
    EXPECT_NE(dup.message().find("UNIQUE constraint failed"), std::string::npos) << dup.message();
}

TEST_F(UserTablesTest, SetRoomGroupsReplacesOnlyTheGivenType) {
    ASSERT_TRUE(CreateRoomGroup({"a1", "A1", "ac", {}}).ok());
    ASSERT_TRUE(CreateRoomGroup({"l1", "L1", "light", {}}).ok());
    ASSERT_TRUE(CreateRoomGroup({"l2", "L2", "light", {}}).ok());
    ASSERT_TRUE(SetRoomGroups("101", {"a1"}, "ac").ok());
    ASSERT_TRUE(SetRoomGroups("101", {"l1", "l2", "l1"}, "light").ok());  // repeated id: no error
    // Each group appears once with room 101, despite "l1" being passed twice.
    EXPECT_EQ(groups("light"), (Groups{{"L1", {"101"}}, {"L2", {"101"}}}));

    // Collects log output from here on; the expected deletedRows of 2 counts only the two light
    // links, and the ac link survives.
    testing::LogCapture logs;
    ASSERT_TRUE(SetRoomGroups("101", {}, "light").ok());
    EXPECT_TRUE(logs.Has({"删除旧关联", "\"deletedRows\":2"}));
    EXPECT_EQ(groups("light"), (Groups{{"L1", {}}, {"L2", {}}}));
    EXPECT_EQ(groups("ac"), (Groups{{"A1", {"101"}}}));

    // Ids are not checked against the groups.
    ASSERT_TRUE(SetRoomGroups("103", {"nope"}, "ac").ok());
    // The link row for the unknown id is stored as given and read straight from the table.
    EXPECT_EQ(raw().Text("SELECT room_no FROM u_1234_room_group_rooms WHERE group_id = 'nope'"), "103");
}

TEST_F(UserTablesTest, SetRoomGroupsRollsBackOnAFailedInsert) {
    ASSERT_TRUE(CreateRoomGroup({"a1", "A1", "ac", {}}).ok());
    ASSERT_TRUE(SetRoomGroups("101", {"a1"}, "ac").ok());
    // The trigger lets the insert for "g1" through and aborts the one for "g2". The status then
    // carries the trigger's text unchanged.
    raw().Exec(
        "CREATE TRIGGER no_g2 BEFORE INSERT ON u_1234_room_group_rooms WHEN NEW.group_id = 'g2' "
        "BEGIN SELECT RAISE(ABORT, 'blocked'); END");
    testing::LogCapture logs;
    auto st = SetRoomGroups("101", {"g1", "g2"}, "ac");
    EXPECT_EQ(st.message(), "blocked");
    EXPECT_TRUE(logs.Has({"[ERROR]", "添加新关联失败", "\"groupID\":\"g2\""}));
    // The old "a1" link is back and the row count is 1, so the delete of old links and the "g1"
    // insert were both rolled back.
    EXPECT_EQ(groups("ac"), (Groups{{"A1", {"101"}}}));
    EXPECT_EQ(raw().Int("SELECT count(*) FROM u_1234_room_group_rooms"), 1);
}

TEST_F(UserTablesTest, UpdateRoomGroupChangesOnlyTheName) {
    ASSERT_TRUE(CreateRoomGroup({"g", "Old", "ac", {}}).ok());
    // Only the name changes; the group stays type "ac" with no rooms.
    ASSERT_TRUE(UpdateRoomGroup({"g", "New", "light", {"101"}}).ok());
    EXPECT_EQ(groups("ac"), (Groups{{"New", {}}}));
    // Updating an id that does not exist still reports success.
    EXPECT_TRUE(UpdateRoomGroup({"absent", "X", "ac", {}}).ok());
}

TEST_F(UserTablesTest, DeleteRoomGroupIsOneTransaction) {
    ASSERT_TRUE(CreateRoomGroup({"g", "G", "ac", {}}).ok());
    ASSERT_TRUE(SetRoomGroups("101", {"g"}, "ac").ok());
    // Blocking deletes on the groups table makes DeleteRoomGroup fail after it may already have
    // removed the links.
    raw().Exec(
        "CREATE TRIGGER keep_groups BEFORE DELETE ON u_1234_room_groups BEGIN SELECT RAISE(ABORT, 'kept'); "
        "END");
    EXPECT_EQ(DeleteRoomGroup("g").message(), "kept");
    // Room 101 is still linked, so the link removal was rolled back with the failed group delete.
    EXPECT_EQ(groups("ac"), (Groups{{"G", {"101"}}}));

    raw().Exec("DROP TRIGGER keep_groups");
    ASSERT_TRUE(DeleteRoomGroup("g").ok());
    EXPECT_EQ(groups(""), Groups{});
    // A successful delete also clears the group's room links.
    EXPECT_EQ(raw().Int("SELECT count(*) FROM u_1234_room_group_rooms"), 0);
}

TEST_F(UserTablesTest, RoomOrderIsKeptPerPageType) {
    ASSERT_TRUE(SaveRoomOrder("ac", {"201", "202"}).ok());
    ASSERT_TRUE(SaveRoomOrder("light", {"103", "101"}).ok());
    EXPECT_EQ(*GetRoomOrder("light"), (Strings{"103", "101"}));
    EXPECT_EQ(*GetRoomOrder("ac"), (Strings{"201", "202"}));
    // An unknown page type yields an empty list, not an error.
    EXPECT_EQ(*GetRoomOrder("other"), Strings{});
}

// Operations that replace a whole set leave it as it was when one of their statements fails.
TEST_F(UserTablesTest, ReplacingSetsIsAllOrNothing) {
    // seed writes a non-empty state, badSave repeats a key so a unique constraint fails partway
    // through, and snapshot serialises the state for comparison.
    struct Case {
        const char* name;
        std::function<util::Status()> seed;
        std::function<util::Status()> badSave;
        std::function<std::string()> snapshot;
    };
    // For example, {"1", "2"} with the identity function becomes "1;2;".
    auto join = [](const auto& items, auto fn) {
        std::string out;
        for (const auto& i : items) out += fn(i) + ";";
        return out;
    };
    const Case cases[] = {
        {"room order",
         [] {
             return SaveRoomOrder("ac", {"1", "2"});
         },
         [] {
             return SaveRoomOrder("ac", {"3", "4", "3"});
         },
         [&] { return join(*GetRoomOrder("ac"), [](const std::string& s) { return s; }); }},
        {"known devices",
         [] {
             return SaveKnownDevices({{"e1", "D1", "101"}, {"e2", "D2", ""}});
         },
         [] {
             return SaveKnownDevices({{"e3", "D3", ""}, {"e3", "D4", ""}});
         },
         [&] {
             return join(*GetKnownDevices(),
                         [](const KnownDeviceRecord& d) { return d.EntityID + d.RoomNo; });
         }},
        {"secondary centrals",
         [] {
             return SaveAllSecondaryCentrals({{"s1", "One", true, "10.0.0.1", 7001}});
         },
         [] {
             return SaveAllSecondaryCentrals(
                 {{"s2", "Two", true, "10.0.0.2", 1}, {"s2", "Dup", false, "", 2}});
         },
         [&] {
             return join(*ListSecondaryCentrals(),
                         [](const SecondaryCentralRecord& s) { return s.ID + s.Name; });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.seed().ok());
        std::string before = c.snapshot();
        // Guards against a vacuous pass where an empty state equals an empty state.
        ASSERT_FALSE(before.empty());
        auto st = c.badSave();
        EXPECT_NE(st.message().find("UNIQUE constraint failed"), std::string::npos) << st.message();
        // An unchanged snapshot means no rows from the failed save were kept and none of the
        // seeded rows were lost.
        EXPECT_EQ(c.snapshot(), before);
    }
}

TEST_F(UserTablesTest, RoomSettingsKeepOneRowPerRoom) {
    RoomSettingRecord s{"101", 2, 1, "01:00", "02:00", 1, 0, 1, 4};
    ASSERT_TRUE(SaveRoomSetting(s).ok());
    s.MinOnlineCount = 5;
    s.Disabled = 1;
    s.DisableEndTime = "03:00";
    // The second save replaces room 101's row rather than adding one; fields not changed on s keep
    // their first values.
    ASSERT_TRUE(SaveRoomSetting(s).ok());
    auto all = GetAllRoomSettings();
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 1u);
    const auto& got = all->at("101");
    EXPECT_EQ(got.MinOnlineCount, 5);
    EXPECT_EQ(got.MinOnlineEnabled, 1);
    EXPECT_EQ(got.DisableStartTime, "01:00");
    EXPECT_EQ(got.DisableEndTime, "03:00");
    EXPECT_EQ(got.DisablePeriodEnabled, 1);
    EXPECT_EQ(got.Disabled, 1);
    EXPECT_EQ(got.RemoteControlDisabled, 1);
    EXPECT_EQ(got.AutoShutdownHours, 4);
}

TEST_F(UserTablesTest, RoomModeCache) {
    ASSERT_TRUE(SaveRoomModeCache("101", "cool").ok());
    // The second save overwrites room 101's mode.
    ASSERT_TRUE(SaveRoomModeCache("101", "heat").ok());
    ASSERT_TRUE(SaveRoomModeCache("102", "dry").ok());
    EXPECT_EQ(*GetRoomModeCache(), (std::map<std::string, std::string>{{"101", "heat"}, {"102", "dry"}}));
    // The bulk save replaces the whole cache, dropping rooms 101 and 102.
    ASSERT_TRUE(SaveAllRoomModeCache({{"103", "fan_only"}}).ok());
    EXPECT_EQ(*GetRoomModeCache(), (std::map<std::string, std::string>{{"103", "fan_only"}}));
}

TEST_F(UserTablesTest, KeyValueSettings) {
    struct Store {
        const char* name;
        std::function<util::Result<std::string>(const std::string&)> get;
        std::function<util::Status(const std::string&, const std::string&)> save;
    };
    // The same checks run against both stores.
    const Store stores[] = {{"ui", GetUISetting, SaveUISetting}, {"app", GetAppSetting, SaveAppSetting}};
    for (const auto& s : stores) {
        SCOPED_TRACE(s.name);
        auto absent = s.get("never");
        ASSERT_TRUE(absent.ok());
        // A missing key reads as an empty string, not an error.
        EXPECT_EQ(*absent, "");
        ASSERT_TRUE(s.save("k", "1").ok());
        // The second value differs per store, so the check below shows the UI store holds only its
        // own "ui2".
        ASSERT_TRUE(s.save("k", std::string(s.name) + "2").ok());
        EXPECT_EQ(*s.get("k"), std::string(s.name) + "2");
    }
    EXPECT_EQ(*GetAllUISettings(), (std::map<std::string, std::string>{{"k", "ui2"}}));

    // With the table gone, the read fails with SQLite's message instead of falling back to an
    // empty value.
    raw().Exec("DROP TABLE u_1234_app_settings");
    auto broken = GetAppSetting("k");
    EXPECT_FALSE(broken.ok());
    EXPECT_NE(broken.message().find("no such table"), std::string::npos);
}

TEST_F(UserTablesTest, SecondaryCentrals) {
    ASSERT_TRUE(SaveSecondaryCentral({"2", "b", true, "10.0.0.2", 7001}).ok());
    ASSERT_TRUE(SaveSecondaryCentral({"1", "a", false, "10.0.0.1", 7005}).ok());
    ASSERT_TRUE(SaveSecondaryCentral({"1", "c", true, "10.0.0.3", 7006}).ok());  // replaces by id
    auto list = ListSecondaryCentrals();
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    // Id "2" is listed before id "1", so listing is not ascending by id; the replaced row comes
    // after.
    EXPECT_EQ((*list)[0].Name, "b");
    EXPECT_EQ((*list)[1].Name, "c");
    EXPECT_TRUE((*list)[1].Enabled);
    EXPECT_EQ((*list)[1].Port, 7006);
    ASSERT_TRUE(SaveSecondaryCentral({"2", "b", false, "10.0.0.2", 7001}).ok());
    // The enabled flag is stored as 0 or 1.
    EXPECT_EQ(raw().Text("SELECT enabled FROM u_1234_secondary_centrals WHERE id = '2'"), "0");
    // Deleting an id that does not exist still reports success.
    EXPECT_TRUE(DeleteSecondaryCentral("absent").ok());
    ASSERT_TRUE(DeleteSecondaryCentral("1").ok());
    EXPECT_EQ(ListSecondaryCentrals()->size(), 1u);
}

TEST_F(UserTablesTest, AccessorsUseTheUserSelectedAtTheirStart) {
    ASSERT_TRUE(SaveUISetting("who", "1234").ok());
    ASSERT_TRUE(SetCurrentUser("other").ok());
    // After switching to "other", the read uses that user's tables, so the value saved for "1234"
    // is not visible; switching back restores it.
    EXPECT_EQ(*GetUISetting("who"), "");
    ASSERT_TRUE(SetCurrentUser("1234").ok());
    EXPECT_EQ(*GetUISetting("who"), "1234");
}

}  // namespace
}  // namespace velquon::storage
