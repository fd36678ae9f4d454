/*
 * Tests the user-data functions over a per-test database with current user "42". It covers app
 * settings parsed with defaults and limits, computer-to-room bindings, and room groups and order.
 * Removing a known computer and renumbering bindings are shown to be all-or-nothing by triggers
 * that abort one binding kind. It also covers ClearUserData and the defaults given when no
 * database is open.
 */
#include "config/user_data.h"

#include <gtest/gtest.h>

#include "storage/database.h"
#include "storage/user_tables.h"
#include "support/db_fixture.h"

namespace velquon::config {
namespace {

class UserDataTest : public testing::DbTest {
protected:
    // The current user must be set, and the assert must pass, before Store::Init runs.
    void SetUp() override {
        DbTest::SetUp();
        ASSERT_TRUE(storage::SetCurrentUser("42"));
        config.Init();
    }
    Store config;
    LightModel light;
};

// Cases share one database and run in order, so the unset case must come first. Values below range
// (5), junk and overflow give 6, and 21 is capped at 20. " +8px" parses its numeric prefix to 8.
TEST_F(UserDataTest, SettingReads) {
    struct Case {
        const char* key;
        const char* stored;  // nullptr: unset
        int64_t cardColumns;
    } cases[] = {{"cardColumns", nullptr, 6},
                 {"cardColumns", "5", 6},
                 {"cardColumns", "12", 12},
                 {"cardColumns", "21", 20},
                 {"cardColumns", "x", 6},
                 {"cardColumns", " +8px", 8},
                 {"cardColumns", "99999999999999999999", 6}};
    for (const auto& c : cases) {
        if (c.stored) {
            ASSERT_TRUE(storage::SaveAppSetting(c.key, c.stored));
        }
        EXPECT_EQ(GetCardColumns(), c.cardColumns) << (c.stored ? c.stored : "unset");
    }
    EXPECT_EQ(GetClientsTotal(), 0);
    ASSERT_TRUE(SetClientsTotal(7));
    EXPECT_EQ(GetClientsTotal(), 7);
    EXPECT_EQ(GetLightClientsTotal(), 0);

    EXPECT_TRUE(GetAutoLock());
    EXPECT_FALSE(GetDarkMode());
    // Only the exact text "true" counts as true, while unset autoLock reads as true and unset
    // darkMode as false.
    for (auto [stored, autoLock, dark] :
         {std::tuple{"false", false, false}, {"yes", false, false}, {"true", true, true}}) {
        ASSERT_TRUE(storage::SaveAppSetting("autoLock", stored));
        ASSERT_TRUE(storage::SaveAppSetting("darkMode", stored));
        EXPECT_EQ(GetAutoLock(), autoLock) << stored;
        EXPECT_EQ(GetDarkMode(), dark) << stored;
    }

    ASSERT_TRUE(SetWeatherCity("101020100", "上海"));
    EXPECT_EQ(GetWeatherCity(), "101020100");
    EXPECT_EQ(GetWeatherCityName(), "上海");
}

// Both rooms share RoomNo "7", and the lookup returns the first in the list. A binding to an
// unknown room yields nothing, and binding to "" removes the entry.
TEST_F(UserDataTest, FindRoomByComputerName) {
    Room a;
    a.RoomNo = "7";
    a.RoomName = "first";
    Room b = a;
    b.RoomName = "second";
    config.UpdateRooms({a, b});
    EXPECT_FALSE(FindRoomByComputerName(config, "PC-1"));
    ASSERT_TRUE(SetComputerNameToRoom("PC-1", "7"));
    EXPECT_EQ(FindRoomByComputerName(config, "PC-1")->RoomName, "first");
    ASSERT_TRUE(SetComputerNameToRoom("PC-1", "8"));
    EXPECT_FALSE(FindRoomByComputerName(config, "PC-1"));
    ASSERT_TRUE(SetComputerNameToRoom("PC-1", ""));
    EXPECT_TRUE(GetComputerNameToRoom().empty());
}

// A computer with an empty name is not added, so only PC-1 is known.
TEST_F(UserDataTest, RemoveKnownComputerIsAllOrNothing) {
    AddKnownComputer("PC-1", "10.0.0.1");
    AddKnownComputer("", "10.0.0.2");
    ASSERT_TRUE(SetComputerNameToRoom("PC-1", "1"));
    ASSERT_TRUE(SetLightComputerNameToRoom("PC-1", "L1"));
    EXPECT_EQ(GetKnownComputers().size(), 1u);

    // A failing binding delete rolls the whole removal back.
    raw().Exec(
        "CREATE TRIGGER fail_light BEFORE DELETE ON computer_bindings WHEN old.binding_type = 'light' "
        "BEGIN SELECT RAISE(ABORT, 'boom'); END");
    // The abort on the light-binding delete also undoes the computer removal and the normal
    // binding delete.
    EXPECT_FALSE(RemoveKnownComputer("PC-1"));
    EXPECT_TRUE(GetKnownComputerByName("PC-1"));
    EXPECT_EQ(GetComputerNameToRoom().at("PC-1"), "1");

    raw().Exec("DROP TRIGGER fail_light");
    EXPECT_TRUE(RemoveKnownComputer("PC-1"));
    EXPECT_FALSE(GetKnownComputerByName("PC-1"));
    EXPECT_TRUE(GetComputerNameToRoom().empty());
    EXPECT_TRUE(GetLightComputerNameToRoom().empty());
}

TEST_F(UserDataTest, RenameBindingsCoversBothKindsOrNeither) {
    ASSERT_TRUE(SetComputerNameToRoom("PC-1", "1"));
    ASSERT_TRUE(SetLightComputerNameToRoom("PC-2", "1"));
    ASSERT_TRUE(UpdateComputerBindingsRoomNo("1", "2"));
    EXPECT_EQ(GetComputerNameToRoom().at("PC-1"), "2");
    EXPECT_EQ(GetLightComputerNameToRoom().at("PC-2"), "2");

    raw().Exec(
        "CREATE TRIGGER fail_light BEFORE UPDATE ON computer_bindings WHEN old.binding_type = 'light' "
        "BEGIN SELECT RAISE(ABORT, 'boom'); END");
    // The light update aborts, so the already-updated normal binding returns to "2".
    EXPECT_FALSE(UpdateComputerBindingsRoomNo("2", "3"));
    EXPECT_EQ(GetComputerNameToRoom().at("PC-1"), "2");
}

TEST_F(UserDataTest, GroupsAndOrder) {
    // The rooms in the created group are not stored; g1's only room comes from SetRoomGroups.
    ASSERT_TRUE(CreateRoomGroup({"g1", "B", "ac", {"ignored"}}));
    ASSERT_TRUE(CreateRoomGroup({"g2", "A", "light", {}}));
    ASSERT_TRUE(SetRoomGroups("5", {"g1"}, "ac"));
    auto groups = GetRoomGroups();
    ASSERT_EQ(groups.size(), 2u);
    // "A" comes first although it was created second.
    EXPECT_EQ(groups[0].Name, "A");
    EXPECT_EQ(util::Dump(ToJson(groups[0])), R"({"id":"g2","name":"A","type":"light","rooms":[]})");
    EXPECT_EQ(GetRoomsByGroupID("g1"), std::vector<std::string>{"5"});
    EXPECT_TRUE(GetRoomsByGroupID("nope").empty());
    EXPECT_EQ(GetRoomGroupsByType("light").size(), 1u);

    ASSERT_TRUE(SaveRoomOrder({"3", "1"}));
    EXPECT_EQ(GetRoomOrder(), (std::vector<std::string>{"3", "1"}));
    // SaveRoomOrder writes the untyped order; the light-typed order stays empty.
    EXPECT_TRUE(GetRoomOrderByType("light").empty());
}

TEST_F(UserDataTest, ClearUserDataKeepsNameTextAndContacts) {
    config.Update([](Config& c) {
        c.NetbarName = "cafe";
        c.ClientDisplayText = "hi";
        c.AcSettings.PatrolInterval = 3;
        c.AcSettings.NoPatrolStartTime = "01:00";
    });
    config.UpdateRooms({Room{"1", "r", "", 0, 0, 0, "", "", true, {{"climate.a", "A"}}, {"m"}}});
    config.SetRoomSetting("1", RoomSetting{});
    config.SetSupportContacts({SupportContact{1, "r", "n", "w", "p"}});
    ASSERT_TRUE(light.UpdateLightSettings(*util::ParseJson(R"({"enabled":true})")));
    ASSERT_TRUE(light.IsLightSettingsReady());

    // Rooms, their lookup maps and room settings are cleared, and AcSettings return to defaults
    // (15, "00:00"). The netbar name, display text and support contacts survive, and the light
    // model is no longer ready.
    ClearUserData(config, light);
    Config c = *config.Get();
    EXPECT_TRUE(c.Rooms.empty());
    EXPECT_TRUE(c.DeviceToRoom.empty());
    EXPECT_TRUE(c.MachineToRoom.empty());
    EXPECT_TRUE(c.RoomSettings.empty());
    EXPECT_EQ(c.AcSettings.PatrolInterval, 15);
    EXPECT_EQ(c.AcSettings.NoPatrolStartTime, "00:00");
    EXPECT_EQ(c.NetbarName, "cafe");
    EXPECT_EQ(c.ClientDisplayText, "hi");
    EXPECT_EQ(config.GetSupportContacts().size(), 1u);
    EXPECT_FALSE(light.IsLightSettingsReady());
}

TEST(UserDataNoDb, AnswersDefaultsWithoutADatabase) {
    // No fixture here, so closing the database leaves getters on defaults and setters failing with
    // a status message.
    storage::Close();
    EXPECT_TRUE(GetKnownComputers().empty());
    EXPECT_EQ(GetCardColumns(), 6);
    EXPECT_TRUE(GetAutoLock());
    auto s = SetComputerNameToRoom("a", "1");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.message(), "local database not initialized");
}

}  // namespace
}  // namespace velquon::config
