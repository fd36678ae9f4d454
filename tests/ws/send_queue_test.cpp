#include "ws/send_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

namespace velquon::ws {
namespace {

// Pushes and pops in a pattern that wraps around and grows while wrapped, against std::deque.
TEST(SendQueueTest, KeepsOrderAcrossWrapAndGrowth) {
    struct Step {
        int push;
        int pop;
    };
    const Step steps[] = {{3, 2}, {5, 1}, {9, 4}, {1, 6}, {20, 3}, {2, 24}, {7, 0}, {0, 7}};
    SendQueue<int> q;
    std::deque<int> want;
    int next = 0;
    for (const auto& s : steps) {
        for (int i = 0; i < s.push; i++, next++) {
            q.push_back(next);
            want.push_back(next);
        }
        for (int i = 0; i < s.pop; i++) {
            ASSERT_FALSE(q.empty());
            ASSERT_EQ(q.front(), want.front());
            q.pop_front();
            want.pop_front();
        }
        ASSERT_EQ(q.size(), want.size());
    }
    EXPECT_TRUE(q.empty());
}

// A message leaves the queue's memory as soon as it is taken or cleared, and an emptied queue
// keeps only its few slots.
TEST(SendQueueTest, ReleasesMessagesAndMemory) {
    SendQueue<std::shared_ptr<const std::string>> q;
    EXPECT_EQ(q.capacity(), 0u);
    auto m = std::make_shared<const std::string>("x");
    for (int i = 0; i < 3; i++) q.push_back(m);
    q.pop_front();
    EXPECT_EQ(m.use_count(), 3);
    q.pop_front();
    q.pop_front();
    EXPECT_EQ(m.use_count(), 1);
    EXPECT_EQ(q.capacity(), SendQueue<int>::kKeptSlots);

    for (int i = 0; i < 100; i++) q.push_back(m);
    EXPECT_GE(q.capacity(), 100u);
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(m.use_count(), 1);
    EXPECT_EQ(q.capacity(), 0u);
    q.push_back(m);
    EXPECT_EQ(q.front(), m);
}

}  // namespace
}  // namespace velquon::ws
