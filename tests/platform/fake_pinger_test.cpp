/*
 * Tests of the fake pinger used by other tests: which addresses it answers, that callbacks run on
 * a thread other than the caller's, how pings and pings in flight are counted, and what happens to
 * a pending ping on destruction.
 */
#include "support/fake_pinger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/wait.h"

namespace velquon::support {
namespace {

using namespace std::chrono_literals;

TEST(FakePinger, AnswersFromItsSetOffTheCallersThread) {
    FakePinger pinger({"10.0.0.1"});
    pinger.SetAnswers("10.0.0.2", true);
    pinger.SetAnswers("10.0.0.1", false);
    struct Case {
        const char* ip;
        bool answers;
    } cases[] = {{"10.0.0.1", false}, {"10.0.0.2", true}, {"10.0.0.3", false}, {"10.0.0.2", true}};
    for (const auto& c : cases) {
        std::promise<std::pair<bool, std::thread::id>> got;
        pinger.Ping(c.ip, [&](bool ok) { got.set_value({ok, std::this_thread::get_id()}); });
        // Blocks until the callback has run, so the cases run one at a time.
        auto [ok, thread] = got.get_future().get();
        EXPECT_EQ(ok, c.answers) << c.ip;
        EXPECT_NE(thread, std::this_thread::get_id());
    }
    EXPECT_EQ(pinger.PingCount(), 4u);
    EXPECT_EQ(pinger.PingCount("10.0.0.2"), 2u);
    EXPECT_EQ(pinger.Pinged().front(), "10.0.0.1");
}

TEST(FakePinger, DelayedPingsOverlapAndAreCounted) {
    FakePinger pinger;
    // Long enough that all ten are out before the first is answered, even on a loaded machine.
    pinger.SetDelay(1s);
    std::atomic<int> calls{0};
    // With a one-second delay, all ten are pending together, which the MaxInFlight of 10 checks.
    for (int i = 0; i < 10; i++) pinger.Ping("10.0.0." + std::to_string(i), [&](bool) { calls++; });
    EXPECT_TRUE(pinger.WaitIdle(velquon::testing::kWaitBound));
    EXPECT_EQ(calls.load(), 10);
    EXPECT_EQ(pinger.MaxInFlight(), 10u);
    EXPECT_EQ(pinger.InFlight(), 0u);
    pinger.ResetCounts();
    EXPECT_EQ(pinger.PingCount(), 0u);
    EXPECT_EQ(pinger.MaxInFlight(), 0u);
}

TEST(FakePinger, DestroyingAnswersWhatIsPending) {
    std::atomic<int> calls{0};
    {
        FakePinger pinger({"10.0.0.1"});
        // A one-hour delay keeps the ping pending until the scope ends; a count of 1 rather than
        // 100 shows destruction answered it exactly once, and with true.
        pinger.SetDelay(std::chrono::hours(1));
        pinger.Ping("10.0.0.1", [&](bool ok) { calls += ok ? 1 : 100; });
    }
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace velquon::support
