#include "ws/connection_caps.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace velquon::ws {
namespace {

// Connections taken in turn, each remembering whether it was told to give way.
struct Crowd {
    explicit Crowd(std::shared_ptr<ConnectionCaps> caps) : caps(std::move(caps)) {}

    // The index of the new connection, or -1 when it was refused.
    int take(const std::string& address) {
        auto slot = caps->Take(address);
        if (!slot) return -1;
        const int i = static_cast<int>(slots.size());
        closed.push_back(false);
        slot->OnGiveWay([this, i] { closed[static_cast<std::size_t>(i)] = true; });
        slots.push_back(std::move(slot));
        return i;
    }

    std::shared_ptr<ConnectionCaps> caps;
    std::vector<std::unique_ptr<ConnectionCaps::Slot>> slots;
    std::vector<bool> closed;
};

TEST(ConnectionCaps, WithoutGivingWayAFullAddressOrListenerRefusesTheNewcomer) {
    Crowd c(std::make_shared<ConnectionCaps>(3, 2, 0));
    EXPECT_EQ(c.take("a"), 0);
    EXPECT_EQ(c.take("a"), 1);
    EXPECT_EQ(c.take("a"), -1);
    EXPECT_EQ(c.take("b"), 2);
    EXPECT_EQ(c.take("c"), -1);  // the listener is full
    c.slots[0].reset();          // a place given back is taken again
    EXPECT_EQ(c.take("a"), 3);
    EXPECT_EQ(c.closed, (std::vector<bool>{false, false, false, false}));
}

// Silent connections cannot keep out one that is admitted at once: the oldest that is still
// waiting gives way, from the same address when that address is full, from any address when the
// listener is; admitted ones keep their places.
TEST(ConnectionCaps, WaitingConnectionsGiveWayOldestFirstAndAdmittedOnesStay) {
    struct Case {
        const char* name;
        std::vector<std::string> before;  // taken in this order
        std::vector<int> admitted;        // of those, admitted
        std::string newcomer;
        int givesWay;  // the index that is closed; -1 when the newcomer is refused
    };
    const std::vector<Case> cases = {
        {"address full", {"a", "a", "b"}, {}, "a", 0},
        {"address full, oldest admitted", {"a", "a", "b"}, {0}, "a", 1},
        {"address full, all admitted", {"a", "a", "b"}, {0, 1}, "a", -1},
        {"listener full", {"b", "a", "c", "a"}, {}, "d", 0},
        {"listener full, oldest admitted", {"b", "a", "c", "a"}, {0}, "d", 1},
        {"both full: from the address", {"b", "a", "a", "c"}, {}, "a", 1},
        {"listener full, all admitted", {"b", "a", "c", "a"}, {0, 1, 2, 3}, "d", -1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Crowd c(std::make_shared<ConnectionCaps>(4, 2, 0, true));
        for (const auto& a : tc.before) ASSERT_GE(c.take(a), 0);
        for (int i : tc.admitted) c.slots[static_cast<std::size_t>(i)]->Admitted();
        const int taken = c.take(tc.newcomer);
        EXPECT_EQ(taken >= 0, tc.givesWay >= 0);
        std::vector<bool> want(c.closed.size(), false);
        if (tc.givesWay >= 0) want[static_cast<std::size_t>(tc.givesWay)] = true;
        EXPECT_EQ(c.closed, want);
    }
}

// The place is the newcomer's at once, before the one that gave way has gone; its going later
// gives nothing back twice.
TEST(ConnectionCaps, APlaceGivenWayIsCountedOnce) {
    Crowd c(std::make_shared<ConnectionCaps>(2, 2, 0, true));
    ASSERT_EQ(c.take("a"), 0);
    ASSERT_EQ(c.take("a"), 1);
    c.slots[1]->Admitted();
    ASSERT_EQ(c.take("a"), 2);
    EXPECT_TRUE(c.closed[0]);
    c.slots[0].reset();
    c.slots[2]->Admitted();
    EXPECT_EQ(c.take("a"), -1);
    c.slots[1].reset();
    EXPECT_EQ(c.take("a"), 3);
}

// A connection whose request has arrived, unread, is on its way in: silent newcomers push out the
// silent ones around it, and it gives way only once what it sent has been read.
TEST(ConnectionCaps, AConnectionWithUnreadBytesKeepsItsPlaceWhileWaiting) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(::write(pair[1], "G", 1), 1);
    auto caps = std::make_shared<ConnectionCaps>(2, 2, 0, true);
    std::vector<bool> closed(4, false);
    std::vector<std::unique_ptr<ConnectionCaps::Slot>> slots;
    const auto take = [&](int socket) {
        auto slot = caps->Take("a");
        if (!slot) return false;
        const std::size_t i = slots.size();
        slot->OnGiveWay([&closed, i] { closed[i] = true; }, socket);
        slots.push_back(std::move(slot));
        return true;
    };
    ASSERT_TRUE(take(pair[0]));  // its request sent
    ASSERT_TRUE(take(-1));
    ASSERT_TRUE(take(-1));
    EXPECT_EQ(closed, (std::vector<bool>{false, true, false, false}));
    char b;
    ASSERT_EQ(::read(pair[0], &b, 1), 1);
    ASSERT_TRUE(take(-1));
    EXPECT_EQ(closed, (std::vector<bool>{true, true, false, false}));
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(ConnectionCaps, AConnectionThatGaveWayBeforeItsCloseWasKnownIsClosedWhenItIs) {
    auto caps = std::make_shared<ConnectionCaps>(1, 1, 0, true);
    auto first = caps->Take("a");
    ASSERT_TRUE(first);
    auto second = caps->Take("a");
    ASSERT_TRUE(second);
    bool closed = false;
    first->OnGiveWay([&] { closed = true; });
    EXPECT_TRUE(closed);
    // The one place is the second's.
    first.reset();
    second->Admitted();
    EXPECT_EQ(caps->Take("b"), nullptr);
}

}  // namespace
}  // namespace velquon::ws
