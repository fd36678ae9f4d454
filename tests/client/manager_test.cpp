/*
 * Checks client::Manager, the registry of connected PCs: Register stores a ClientInfo under its
 * client id and returns a Registration. UnregisterByID removes the record only when given that id
 * together with the registration that is current for it. The fixture records every ClientInfo
 * passed to the online and offline callbacks and runs under a manual clock, so ConnectedAt is
 * predictable. The last test compares the text form of a record with what the JSON encoder writes.
 */
#include "client/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/json.h"
#include "util/text.h"

namespace velquon::client {
namespace {

using namespace std::chrono_literals;

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m.SetCallbacks([this](const ClientInfo& c) { online.push_back(c); },
                       [this](const ClientInfo& c) { offline.push_back(c); });
    }
    // Sorted, so the checks do not depend on the order the registry returns records in.
    static std::vector<std::string> ids(std::vector<ClientInfo> v) {
        std::vector<std::string> out;
        for (auto& c : v) out.push_back(c.ClientID);
        std::sort(out.begin(), out.end());
        return out;
    }

    util::ScopedManualClock clock;
    Manager m;
    std::vector<ClientInfo> online;
    std::vector<ClientInfo> offline;
};

TEST_F(ManagerTest, RegisterStoresTheRecordAndCallsOnline) {
    Registration r = m.Register("c1", "A01", "PC-01", "101", "10.0.0.5");
    ASSERT_TRUE(r);
    // ConnectedAt is the manual clock's wall time in Unix milliseconds.
    EXPECT_EQ(r->ConnectedAt, util::UnixMillis(clock->WallNow()));
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(util::Dump(ToJson(online[0])),
              "{\"clientId\":\"c1\",\"seatNo\":\"A01\",\"computerName\":\"PC-01\",\"roomNo\":\"101\","
              "\"ip\":\"10.0.0.5\",\"connectedAt\":" +
                  std::to_string(r->ConnectedAt) + "}");
    auto all = m.GetAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(util::Dump(ToJson(all[0])), util::Dump(ToJson(*r)));
}

TEST_F(ManagerTest, SameIdReplacesWithoutOfflineAndCopiesStayUnchanged) {
    m.Register("c1", "A01", "PC-01", "101", "10.0.0.5");
    auto before = m.GetAll();
    clock->Advance(2s);
    m.Register("c1", "A02", "PC-02", "102", "10.0.0.6");

    // Replacing a record calls online again but never offline.
    EXPECT_EQ(online.size(), 2u);
    EXPECT_TRUE(offline.empty());
    auto all = m.GetAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].SeatNo, "A02");
    EXPECT_EQ(all[0].RoomNo, "102");
    // The copy taken earlier still shows the first seat; ConnectedAt moved by the 2 s advance,
    // 2000 ms.
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].SeatNo, "A01");
    EXPECT_EQ(all[0].ConnectedAt - before[0].ConnectedAt, 2000);
}

TEST_F(ManagerTest, UnregisterRemovesOnlyTheGivenRegistration) {
    Registration old = m.Register("c1", "A01", "PC-01", "101", "10.0.0.5");
    Registration fresh = m.Register("c1", "A01", "PC-01", "101", "10.0.0.5");

    m.UnregisterByID("c1", old);  // the earlier connection ends after the PC came back
    // An unknown id or a null registration removes nothing.
    m.UnregisterByID("unknown", fresh);
    m.UnregisterByID("c1", nullptr);
    EXPECT_TRUE(offline.empty());
    EXPECT_EQ(m.GetAll().size(), 1u);

    m.UnregisterByID("c1", fresh);
    ASSERT_EQ(offline.size(), 1u);
    EXPECT_EQ(offline[0].ClientID, "c1");
    EXPECT_TRUE(m.GetAll().empty());

    // A second removal with the same handle finds nothing and calls no hook.
    m.UnregisterByID("c1", fresh);
    EXPECT_EQ(offline.size(), 1u);
}

TEST_F(ManagerTest, GetByRoomMatchesExactly) {
    m.Register("a", "1", "", "101", "");
    m.Register("b", "2", "", "", "");
    m.Register("c", "3", "", "1010", "");
    m.Register("d", "4", "", "101", "");
    struct Case {
        std::string room;
        std::vector<std::string> ids;
    } cases[] = {
        {"101", {"a", "d"}},
        {"", {"b"}},
        {"10", {}},
        {"1010", {"c"}},
    };
    // Room numbers match as whole texts: "10" finds neither 101 nor 1010, and the empty room finds
    // only b.
    for (const auto& c : cases) EXPECT_EQ(ids(m.GetByRoom(c.room)), c.ids) << c.room;
}

TEST(ManagerHooks, HooksMayReadTheRegistryAndUnsetHooksAreSkipped) {
    Manager m;
    Registration r = m.Register("x", "", "", "", "");  // no hooks yet
    m.UnregisterByID("x", r);

    // seenOffline starts at 99 so the check below proves the hook ran.
    std::size_t seenOnline = 0, seenOffline = 99;
    m.SetCallbacks([&](const ClientInfo&) { seenOnline = m.GetAll().size(); },
                   [&](const ClientInfo& c) { seenOffline = m.GetByRoom(c.RoomNo).size(); });
    r = m.Register("y", "", "", "7", "");
    m.UnregisterByID("y", r);
    // The hooks run after the change: online already sees the new record, offline no longer finds
    // y in room 7.
    EXPECT_EQ(seenOnline, 1u);
    EXPECT_EQ(seenOffline, 0u);
}

// The page's event is written as text; it must be what the encoder writes for the record.
TEST(ClientText, SortedTextIsTheEncoders) {
    const std::string odd[] = {"",
                               "pc-1",
                               "包间101",
                               "quote \" back \\",
                               "bad \xff",
                               "\x01\n",
                               "sep\xE2\x80\xA8",
                               "<b>&",
                               std::string(300, 'x')};
    const int64_t times[] = {0, 1765843200123, -1};
    for (const auto& t : odd) {
        for (int64_t at : times) {
            // The same text goes into every field, so each field's escaping is exercised with
            // invalid bytes, control characters, quotes, markup and a 300-character value, and
            // times including 0 and -1.
            ClientInfo c{t, "seat-" + t, t + "-name", "room" + t, t, at};
            EXPECT_EQ(ToSortedJsonText(c), util::Dump(util::Json(ToJson(c)))) << t;
        }
    }
}

}  // namespace
}  // namespace velquon::client
