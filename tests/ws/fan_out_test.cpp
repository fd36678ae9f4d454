#include "ws/fan_out.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/stub_session.h"

namespace velquon::ws {
namespace {

// Records what reaches it and how it was handed over.
class RecordingSession : public velquon::testing::StubSession {
public:
    struct Call {
        std::vector<std::string> messages;
        Overflow overflow;
    };
    std::vector<Call> calls;
    std::function<void()> onCall;  // run at each hand-over, as another thread could push meanwhile

    void Send(std::shared_ptr<const std::string> message, Overflow overflow) override {
        calls.push_back({{*message}, overflow});
    }
    void SendMany(std::vector<std::shared_ptr<const std::string>> messages, Overflow overflow) override {
        Call call{{}, overflow};
        for (const auto& m : messages) call.messages.push_back(*m);
        calls.push_back(std::move(call));
        if (auto f = std::exchange(onCall, nullptr)) f();
    }

    std::vector<std::string> received() const {
        std::vector<std::string> all;
        for (const auto& c : calls) all.insert(all.end(), c.messages.begin(), c.messages.end());
        return all;
    }
};

std::shared_ptr<const std::string> text(const std::string& s) { return std::make_shared<const std::string>(s); }

class WsFanOutTest : public ::testing::Test {
protected:
    WsFanOutTest() {
        for (int i = 0; i < 12; i++) sessions_.push_back(std::make_shared<RecordingSession>());
    }
    std::vector<std::shared_ptr<WsSession>> all() const { return {sessions_.begin(), sessions_.end()}; }

    // The io_context is run only after everything was queued: a lane that has fallen behind.
    boost::asio::io_context io_;
    std::vector<std::shared_ptr<RecordingSession>> sessions_;
};

// Pushes to overlapping sets of sessions: each session gets exactly its own, in the order they were
// made, and everything that piled up for it arrives in one hand-over per run of one overflow rule.
TEST_F(WsFanOutTest, WhatPiledUpReachesEachSessionInOrderAndTogether) {
    WsFanOut fanOut(io_, 2);
    std::vector<std::vector<std::string>> expected(sessions_.size());
    for (int i = 0; i < 40; i++) {
        std::vector<std::shared_ptr<WsSession>> chosen;
        for (std::size_t s = 0; s < sessions_.size(); s++) {
            if ((i + s) % 3 == 0 || i % 10 == 0) {
                chosen.push_back(sessions_[s]);
                expected[s].push_back("m" + std::to_string(i));
            }
        }
        fanOut.Send(chosen, text("m" + std::to_string(i)), WsSession::Overflow::Drop);
    }
    io_.run();
    for (std::size_t s = 0; s < sessions_.size(); s++) {
        EXPECT_EQ(sessions_[s]->received(), expected[s]) << "session " << s;
        EXPECT_EQ(sessions_[s]->calls.size(), 1u) << "session " << s;
    }
}

TEST_F(WsFanOutTest, AChangeOfOverflowRuleKeepsTheOrder) {
    WsFanOut fanOut(io_, 2);
    const struct {
        const char* message;
        WsSession::Overflow overflow;
    } sends[] = {{"a", WsSession::Overflow::Drop},
                 {"b", WsSession::Overflow::Drop},
                 {"c", WsSession::Overflow::Report},
                 {"d", WsSession::Overflow::Drop}};
    for (const auto& s : sends) fanOut.Send(all(), text(s.message), s.overflow);
    io_.run();
    for (const auto& session : sessions_) {
        ASSERT_EQ(session->calls.size(), 3u);
        EXPECT_EQ(session->calls[0].messages, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(session->calls[0].overflow, WsSession::Overflow::Drop);
        EXPECT_EQ(session->calls[1].messages, (std::vector<std::string>{"c"}));
        EXPECT_EQ(session->calls[1].overflow, WsSession::Overflow::Report);
        EXPECT_EQ(session->calls[2].messages, (std::vector<std::string>{"d"}));
    }
}

// Pushes made while a lane hands over are not lost and come after the earlier ones.
TEST_F(WsFanOutTest, PushesMadeWhileALaneRunsFollowLater) {
    WsFanOut fanOut(io_, 1);
    sessions_[0]->onCall = [&] {
        fanOut.Send(all(), text("second"), WsSession::Overflow::Drop);
        fanOut.Send(all(), text("third"), WsSession::Overflow::Drop);
    };
    fanOut.Send(all(), text("first"), WsSession::Overflow::Drop);
    io_.run();
    for (const auto& session : sessions_)
        EXPECT_EQ(session->received(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(WsFanOutTest, StopDropsWhatWasNotHandedOverAndLetsGoOfTheSessions) {
    auto fanOut = std::make_unique<WsFanOut>(io_, 2);
    fanOut->Send(all(), text("late"), WsSession::Overflow::Drop);
    fanOut->Stop();
    fanOut->Send(all(), text("later"), WsSession::Overflow::Drop);
    for (const auto& session : sessions_) EXPECT_EQ(session.use_count(), 1);
    fanOut.reset();
    io_.run();
    for (const auto& session : sessions_) EXPECT_TRUE(session->calls.empty());
}

}  // namespace
}  // namespace velquon::ws
