#include "server/failed_logins.h"

#include <gtest/gtest.h>

namespace velquon::server {
namespace {

using namespace std::chrono_literals;

FailedLogins::Options small(std::size_t capacity) {
    FailedLogins::Options o;
    o.limit = 3;
    o.window = 60s;
    o.lockout = 300s;
    o.capacity = capacity;
    return o;
}

TEST(FailedLoginsTest, LocksAfterTheLimitWithinTheWindowForTheLockout) {
    FailedLogins t(small(16));
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    EXPECT_FALSE(t.Record("a", t0));
    EXPECT_FALSE(t.Record("a", t0 + 59s));
    // The first failure has left the window.
    EXPECT_FALSE(t.Record("a", t0 + 61s));
    EXPECT_TRUE(t.Record("a", t0 + 62s));
    EXPECT_TRUE(t.LockedOut("a", t0 + 62s + 299s));
    EXPECT_FALSE(t.LockedOut("a", t0 + 62s + 300s));
    EXPECT_FALSE(t.LockedOut("b", t0 + 62s));
}

TEST(FailedLoginsTest, ACrowdOfAddressesStaysWithinTheCapacityAndLockOutsGoLast) {
    FailedLogins t(small(8));
    auto now = std::chrono::steady_clock::time_point{} + 1000s;
    // Locked out, then a crowd of fresh addresses failing once each.
    for (int i = 0; i < 3; i++) t.Record("locked", now);
    for (int i = 0; i < 1000; i++) {
        now += 10ms;
        t.Record("crowd" + std::to_string(i), now);
        ASSERT_LE(t.Size(), 8u);
    }
    EXPECT_TRUE(t.LockedOut("locked", now));
    // The newest failures are kept: the latest address still counts towards its limit.
    EXPECT_FALSE(t.Record("crowd999", now));
    EXPECT_TRUE(t.Record("crowd999", now));
}

TEST(FailedLoginsTest, StaleAddressesAreForgottenFirst) {
    FailedLogins t(small(4));
    auto now = std::chrono::steady_clock::time_point{} + 1000s;
    t.Record("old", now);
    t.Record("old", now);
    now += 61s;  // "old" has nothing left within the window
    for (const char* ip : {"c", "d"}) t.Record(ip, now);
    t.Record("b", now + 1s);
    t.Record("b", now + 1s);
    t.Record("e", now + 2s);  // over capacity: "old" goes, then the oldest current one
    EXPECT_EQ(t.Size(), 3u);
    EXPECT_TRUE(t.Record("b", now + 2s));  // its two failures were kept
}

// Locks that follow one another each last twice the one before, up to the longest; once the
// key has been quiet for that long, the next lock is short again.
TEST(FailedLoginsTest, ALockThatFollowsTheLastLastsTwiceAsLongUpToTheLongest) {
    FailedLogins::Options o = small(16);
    o.lockout = 10s;
    o.maxLockout = 35s;
    FailedLogins t(o);
    auto now = std::chrono::steady_clock::time_point{} + 1000s;
    auto lockAgain = [&] {
        while (t.LockedOut("a", now)) now += 1s;
        bool locked = false;
        for (int i = 0; i < 3; i++) locked = t.Record("a", now);
        EXPECT_TRUE(locked);
        return t.LockoutOf("a", now);
    };
    EXPECT_EQ(lockAgain(), 10s);
    EXPECT_EQ(lockAgain(), 20s);
    EXPECT_EQ(lockAgain(), 35s);
    EXPECT_EQ(lockAgain(), 35s);
    EXPECT_TRUE(t.LockedOut("a", now + 34s));
    EXPECT_FALSE(t.LockedOut("a", now + 35s));
    EXPECT_EQ(t.LockoutOf("a", now + 35s), 0s);
    now += 35s + 35s;
    EXPECT_EQ(lockAgain(), 10s);
    // Without a longest lock-out every lock is as long as the first.
    FailedLogins fixed(small(16));
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 3; i++) fixed.Record("a", now);
        EXPECT_EQ(fixed.LockoutOf("a", now), 300s);
        now += 300s;
    }
}

}  // namespace
}  // namespace velquon::server
