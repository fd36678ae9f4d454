/*
 * Tests cancellation trees and the timed wait built on them. Cancelling a root reaches every
 * descendant and runs each registered callback once, while cancelling a child leaves its parent
 * alone. RunAfter calls its callback with false when the delay ends and with true when its context
 * is cancelled, and a supplied wait group counts it as pending until then. SaturatedDuration
 * clamps a multiplied duration instead of overflowing.
 */
#include "util/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "support/wait.h"
#include "util/delayed.h"
#include "util/executor.h"
#include "util/io_runner.h"

namespace velquon::util {
namespace {

using namespace std::chrono_literals;

TEST(CancelContext, CancelReachesChildrenAndCallbacksOnce) {
    auto root = CancelContext::Root();
    auto child = root->Child();
    auto grandchild = child->Child();
    int calls = 0;
    child->OnCancel([&] { calls++; });
    auto removed = child->OnCancel([&] { calls += 100; });
    child->RemoveOnCancel(removed);
    root->Cancel();
    // A repeated Cancel runs nothing more; if the removed callback had stayed registered, calls
    // would be 101.
    root->Cancel();
    EXPECT_TRUE(child->Cancelled());
    EXPECT_TRUE(grandchild->Cancelled());
    EXPECT_EQ(calls, 1);
    // Made after the cancel: born cancelled, and late callbacks run at once.
    EXPECT_TRUE(root->Child()->Cancelled());
    child->OnCancel([&] { calls++; });
    EXPECT_EQ(calls, 2);
}

TEST(CancelContext, CancellingAChildLeavesTheParent) {
    auto root = CancelContext::Root();
    root->Child()->Cancel();
    EXPECT_FALSE(root->Cancelled());
}

TEST(RunAfter, FiresOrIsCancelledAndIsCounted) {
    IoRunner io(1);
    io.Start();
    WaitGroup wg;
    auto root = CancelContext::Root();

    std::promise<bool> fired;
    RunAfter(
        io.Context(), root->Child(), 10ms, [&](bool cancelled) { fired.set_value(cancelled); }, &wg);
    EXPECT_FALSE(fired.get_future().get());
    ASSERT_TRUE(wg.WaitFor(velquon::testing::kWaitBound));

    auto ctx = root->Child();
    std::promise<bool> cancelled;
    RunAfter(
        io.Context(), ctx, std::chrono::hours(1000000), [&](bool c) { cancelled.set_value(c); }, &wg);
    EXPECT_EQ(wg.Count(), 1);
    root->Cancel();
    EXPECT_TRUE(cancelled.get_future().get());
    EXPECT_TRUE(wg.WaitFor(velquon::testing::kWaitBound));
    io.Stop();
}

TEST(RunAfter, AContextCancelledBeforeTheWaitIsArmedStillCutsItShort) {
    IoRunner io(2);
    io.Start();
    // Repeating 200 times lets the race between the cancelling thread and RunAfter's setup land on
    // both sides.
    for (int i = 0; i < 200; i++) {
        auto ctx = CancelContext::Root();
        std::promise<bool> done;
        // Cancelled from another thread while the wait is being set up, or before it.
        std::thread canceller([&] { ctx->Cancel(); });
        RunAfter(io.Context(), ctx, std::chrono::hours(1), [&](bool c) { done.set_value(c); });
        canceller.join();
        auto f = done.get_future();
        ASSERT_EQ(f.wait_for(velquon::testing::kWaitBound), std::future_status::ready) << i;
        EXPECT_TRUE(f.get());
    }
    io.Stop();
}

TEST(SaturatedDuration, NeverOverflows) {
    EXPECT_EQ(SaturatedDuration(2, std::chrono::minutes(1)), std::chrono::minutes(2));
    // INT64_MAX minutes does not fit, so the count saturates at INT64_MAX, and likewise at
    // INT64_MIN on the negative side.
    EXPECT_EQ(SaturatedDuration(INT64_MAX, std::chrono::minutes(1)).count(), INT64_MAX);
    EXPECT_EQ(SaturatedDuration(INT64_MIN, std::chrono::minutes(1)).count(), INT64_MIN);
}

}  // namespace
}  // namespace velquon::util
