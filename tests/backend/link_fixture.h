/*
 * Gives backend link tests a shared fixture: LinkTest starts a peers::FakeBackend, and MakeClient
 * builds an IoRunner and a Client aimed at the backend's WebSocket port on 127.0.0.1. It routes
 * the connection callback, the push handler and the clear-user-data hook into one Events log.
 * FakeHandler turns each PushHandler call into a named Event, and Events guards its list with a
 * mutex because io threads append while the test thread reads copies. A test makes or connects a
 * client, pushes messages through the backend with PushAndSettle, then inspects events, logs or
 * the frames the backend received.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/client.h"
#include "logger/logger.h"
#include "peers/fake_backend.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "util/io_runner.h"
#include "util/json.h"
#include "util/text.h"

namespace velquon::backend::testing {

using namespace std::chrono_literals;
using Json = util::Json;
using SteadyClock = std::chrono::steady_clock;

using velquon::testing::kWaitBound;
using velquon::testing::WaitUntil;

using velquon::testing::LogCapture;

// Every handler call of a link, in order.
class Events {
public:
    // One handler call: FakeHandler's name for it, its payload (null when the call carries none)
    // and when it was recorded.
    struct Event {
        std::string name;
        Json value;
        SteadyClock::time_point at;
    };

    // The time is read under the lock, so list order and time order agree across io threads.
    void Add(std::string name, Json value = nullptr) {
        std::lock_guard lock(mu_);
        events_.push_back({std::move(name), std::move(value), SteadyClock::now()});
    }
    // Returns a copy, so callers can iterate while handlers keep appending.
    std::vector<Event> All() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<Event> Named(const std::string& name) const {
        std::vector<Event> out;
        for (auto& e : All()) {
            if (e.name == name) out.push_back(e);
        }
        return out;
    }
    // Connection statuses told so far, in order.
    std::vector<bool> Statuses() const {
        std::vector<bool> out;
        for (auto& e : Named("status")) out.push_back(e.value.get<bool>());
        return out;
    }
    void Clear() {
        std::lock_guard lock(mu_);
        events_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<Event> events_;
};

// Records every push the link hands on, with the whole message; a hook, when set, runs first.
class FakeHandler : public PushHandler {
public:
    // Holds a reference; LinkTest declares events before handler, so the log is built first and
    // destroyed last.
    explicit FakeHandler(Events& events) : events_(events) {}

    // Hooks run before recording, so a test can act while the client is inside the call and before
    // WaitUntil sees the event.
    std::function<void(const Json& msg)> onDevices;
    std::function<void(const std::string& message)> onAcSaved;

    void handleDevices(const Json& msg) override {
        if (onDevices) onDevices(msg);
        events_.Add("devices", msg);
    }
    void handleConfig(const Json& msg) override { events_.Add("config", msg); }
    void handleStateUpdate(const Json& msg) override { events_.Add("state", msg); }
    void handleLightSettings(const Json& msg) override { events_.Add("lightSettings", msg); }
    void handleLightRooms(const Json& msg) override { events_.Add("lightRooms", msg); }
    void handleVersionPush(const Json& msg) override { events_.Add("version", msg); }
    void handleUpdateAvailable(const Json& msg) override { events_.Add("versionCheck", msg); }
    void handleSupportContactsRefresh(const Json& msg) override { events_.Add("supportContacts", msg); }
    void handleAcSettingsSaved(const std::string& message) override {
        if (onAcSaved) onAcSaved(message);
        events_.Add("acSaved", message);
    }
    void handleKicked(const std::string& message) override { events_.Add("kicked", message); }
    void handleDisconnect() override { events_.Add("disconnect"); }

private:
    Events& events_;
};

// Short timings, with a 50 ms reconnect base delay and a 400 ms maximum, so tests that break the
// link see the client try again within a wait.
inline ClientOptions FastOptions() {
    ClientOptions o;
    o.heartbeatInterval = 5s;
    o.silenceTimeout = 10s;
    o.connectTimeout = 2s;
    o.handshakeTimeout = 2s;
    o.reconnectBaseDelay = 50ms;
    o.reconnectMaxDelay = 400ms;
    return o;
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override { backend.Start(); }

    // The client runs on the runner's context, so it goes first, then the runner; the backend
    // stops last.
    void TearDown() override {
        client.reset();
        io.reset();
        backend.Stop();
    }

    void MakeClient(ClientOptions options = FastOptions(), std::size_t ioThreads = 2) {
        io = std::make_unique<util::IoRunner>(ioThreads);
        io->Start();
        client = std::make_unique<Client>(io->Context(), "127.0.0.1", backend.WsPort(), options);
        client->SetConnectionCallback([this](bool up) { events.Add("status", up); });
        client->SetPushHandler(&handler);
        client->SetClearUserDataHook([this] { events.Add("clearUserData"); });
    }

    // Connects and waits until the four requests after auth_ok have been answered.
    void ConnectAndSync(const std::string& token = "tok-1") {
        if (!client) MakeClient();
        ASSERT_TRUE(client->Connect(token).ok());
        ASSERT_TRUE(WaitUntil([&] { return !events.Named("lightRooms").empty(); }));
    }

    // Pushes a ping after the message and waits for its pong: everything the message caused on
    // the dispatcher has happened by then. The message itself must not be a ping.
    void PushAndSettle(const Json& msg) { PushTextAndSettle(util::Dump(msg)); }
    void PushTextAndSettle(const std::string& text, bool binary = false) {
        // Counting pongs first means an older pong cannot end the wait: with 3 seen, it waits for
        // the 4th.
        std::size_t pongs = backend.MessagesOfType("pong").size();
        ASSERT_TRUE(backend.PushText(text, binary));
        ASSERT_TRUE(backend.Push(Json{{"type", "ping"}}));
        ASSERT_TRUE(backend.WaitForType("pong", pongs + 1));
    }

    // Data message types the link sent since the last ClearFrames, without pongs.
    std::vector<std::string> SentTypes() const {
        // Pongs are left out because every PushAndSettle provokes one.
        std::vector<std::string> out;
        for (auto& t : backend.Types()) {
            if (t != "pong") out.push_back(t);
        }
        return out;
    }

    LogCapture logs;
    Events events;
    FakeHandler handler{events};
    peers::FakeBackend backend;
    std::unique_ptr<util::IoRunner> io;
    std::unique_ptr<Client> client;
};

}  // namespace velquon::backend::testing
