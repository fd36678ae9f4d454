#include "server/udp_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velquon::server {
namespace {

using namespace std::chrono_literals;
using Verdict = DatagramLimiter::Verdict;

DatagramLimiter::Options limits() {
    DatagramLimiter::Options o;
    o.perSourceRate = 2;
    o.perSourceBurst = 4;
    o.totalRate = 10;
    o.totalBurst = 10;
    o.sources = 64;
    return o;
}

const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;

// How many of n datagrams sent at once from each source get through, and in all.
TEST(DatagramLimiter, ABurstPassesAndAFloodIsCutToTheRateBySourceAndInAll) {
    struct Case {
        const char* name;
        int sources;
        int each;
        int taken;
    };
    const std::vector<Case> cases = {
        {"one source within its burst", 1, 4, 4}, {"one source past its burst", 1, 1000, 4},
        {"a few sources within theirs", 2, 4, 8}, {"many sources past the total", 500, 1, 10},
        {"many sources, many each", 50, 100, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DatagramLimiter l(limits());
        int taken = 0;
        for (int i = 0; i < c.each; i++) {
            for (int s = 0; s < c.sources; s++)
                taken += l.Admit(static_cast<uint32_t>(s), t0) == Verdict::Take;
        }
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(l.TakeRefused(), static_cast<std::size_t>(c.sources * c.each - c.taken));
    }
}

TEST(DatagramLimiter, BucketsRefillAtTheirRate) {
    DatagramLimiter l(limits());
    for (int i = 0; i < 4; i++) ASSERT_EQ(l.Admit(1, t0), Verdict::Take);
    EXPECT_NE(l.Admit(1, t0 + 100ms), Verdict::Take);
    // Two a second: one after half a second, and never more than the burst after a long pause.
    EXPECT_EQ(l.Admit(1, t0 + 500ms), Verdict::Take);
    EXPECT_NE(l.Admit(1, t0 + 600ms), Verdict::Take);
    int taken = 0;
    for (int i = 0; i < 10; i++) taken += l.Admit(1, t0 + 60s) == Verdict::Take;
    EXPECT_EQ(taken, 4);
    // A source held back leaves the others' share alone.
    for (int i = 0; i < 4; i++) EXPECT_EQ(l.Admit(2, t0 + 60s), Verdict::Take);
}

// The first refusal after the refused were taken asks for a report; the others only count.
TEST(DatagramLimiter, TheFirstRefusedOfAnIntervalAsksForTheReport) {
    DatagramLimiter l(limits());
    for (int i = 0; i < 4; i++) ASSERT_EQ(l.Admit(1, t0), Verdict::Take);
    EXPECT_EQ(l.Admit(1, t0), Verdict::RefuseFirst);
    EXPECT_EQ(l.Admit(1, t0), Verdict::Refuse);
    EXPECT_EQ(l.Admit(1, t0), Verdict::Refuse);
    EXPECT_EQ(l.TakeRefused(), 3u);
    EXPECT_EQ(l.TakeRefused(), 0u);
    EXPECT_EQ(l.Admit(1, t0), Verdict::RefuseFirst);
}

// Forged sources cannot grow the table: sources whose bucket has filled again go first, and the
// total bound holds whatever is forgotten.
TEST(DatagramLimiter, ACrowdOfSourcesStaysWithinTheTable) {
    DatagramLimiter l(limits());
    auto now = t0;
    int taken = 0;
    for (uint32_t s = 0; s < 10000; s++) {
        now += 1ms;
        taken += l.Admit(s, now) == Verdict::Take;
        ASSERT_LE(l.Sources(), 64u);
    }
    // Ten seconds at ten a second, and the burst.
    EXPECT_LE(taken, 10 + 100 + 1);
    // Once the crowd has gone, a request is answered again.
    EXPECT_EQ(l.Admit(5, now + 1s), Verdict::Take);
}

}  // namespace
}  // namespace velquon::server
