/*
 * Builds, for tests, the backend push handlers and the outside-change check the way the
 * application wires them, on a fake link and in a fresh configuration and storage folder.
 * RecordingLink stands in for the backend connection and keeps every message that commands send,
 * while Events logs each handler callback by name so a test can check what was reported and in
 * what order. PushesTest::push routes a message to the handler for its type, and pushCafe replays
 * a login's four answers through it. The members must be built in the order they are declared,
 * because each later one takes references to earlier ones.
 */
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/backend_pushes.h"
#include "app/outside_changes.h"
#include "backend/client_interface.h"
#include "backend/commands.h"
#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "peers/cafe_fixture.h"
#include "storage/database.h"
#include "support/db_fixture.h"
#include "support/log_capture.h"
#include "util/json.h"
#include "util/text.h"

namespace velquon::app::testing {

using util::Json;
using velquon::testing::LogCapture;

// A link that is always up and keeps every message it is handed.
class RecordingLink : public backend::ClientInterface {
public:
    // Always reporting a connected link lets commands send without a real backend.
    bool IsConnected() const override { return true; }
    // Each message is kept whole, type included, and the send always reports success, so no code
    // path for a failed send is exercised.
    bool Send(const Json& message) override {
        std::lock_guard lock(mu_);
        sent_.push_back(message);
        return true;
    }
    // The `data` of every message of the type, in order.
    std::vector<Json> Sent(const std::string& type) const {
        // The mutex guards the list, so a read can run while another thread is sending.
        std::lock_guard lock(mu_);
        std::vector<Json> out;
        for (const auto& m : sent_) {
            // A message without a `data` field adds a null Json, so the result has one entry per
            // matching message.
            if (m.value("type", "") == type) out.push_back(m.value("data", Json()));
        }
        return out;
    }
    // Lets a test drop what was sent during setup before it checks the messages that follow.
    void Clear() {
        std::lock_guard lock(mu_);
        sent_.clear();
    }

private:
    // Mutable so that the const Sent can still lock it.
    mutable std::mutex mu_;
    std::vector<Json> sent_;
};

// Every handler call of the pushes, in order.
class Events {
public:
    // One callback: its name as given by the fixture, such as "state" or "acSaved", and the value
    // the handler passed.
    struct Event {
        std::string name;
        Json value;
    };
    // The value defaults to null for callbacks that carry nothing.
    void Add(std::string name, Json value = nullptr) {
        events_.push_back({std::move(name), std::move(value)});
    }
    const std::vector<Event>& All() const { return events_; }
    // Returns copies in the order they were added. A name that was never added gives an empty
    // list.
    std::vector<Event> Named(const std::string& name) const {
        std::vector<Event> out;
        for (const auto& e : events_) {
            if (e.name == name) out.push_back(e);
        }
        return out;
    }
    void Clear() { events_.clear(); }

private:
    std::vector<Event> events_;
};

// The pushes and the outside-change check as the application builds them, on a recording link, in
// a fresh configuration and program folder; push() hands a message on as the link does.
class PushesTest : public ::testing::Test {
protected:
    // Configuration and storage are set up before any callback is registered. If the folder cannot
    // be opened, the failed assertion ends the test before any push runs.
    void SetUp() override {
        config.Init();
        ASSERT_TRUE(storage::Init(dir.path().string()));
        // The four general callbacks record events named "state", "devices", "config" and
        // "acSaved". The device list and its maps are merged into one object so they can be
        // compared as a single event.
        pushes.SetCallbacks([this](const Json& e) { events.Add("state", e); },
                            [this](const Json& list, const Json& maps) {
                                events.Add("devices", Json{{"list", list}, {"maps", maps}});
                            },
                            [this](const Json& c) { events.Add("config", c); },
                            [this](bool ok, const std::string& msg) {
                                events.Add("acSaved", Json{{"ok", ok}, {"msg", msg}});
                            });
        pushes.SetLightSettingsCallback([this](const Json& s) { events.Add("lightSettings", s); });
        pushes.SetLightRoomsCallback([this](const Json& r) { events.Add("lightRooms", r); });
        pushes.SetKickedCallback([this](const std::string& msg) { events.Add("kicked", msg); });
        // A version offer is recorded as "version" when it comes from a push and as "versionCheck"
        // from any other source. This lets tests tell the two paths apart.
        pushes.SetVersionPushCallback([this](const Json& o, OfferSource source) {
            events.Add(source == OfferSource::Push ? "version" : "versionCheck", o);
        });
    }

    // Closes the storage that SetUp opened, so the next test starts on its own folder.
    void TearDown() override { storage::Close(); }

    // The message as the link's dispatcher hands it on, by its type.
    void push(const Json& msg) {
        using Push = void (BackendPushes::*)(const Json&);
        // Built once and shared by all tests. Each message type maps to the handler that takes the
        // whole message.
        static const std::map<std::string, Push> table = {
            {"devices", &BackendPushes::handleDevices},
            {"config", &BackendPushes::handleConfig},
            {"state_update", &BackendPushes::handleStateUpdate},
            {"light_settings", &BackendPushes::handleLightSettings},
            {"light_rooms", &BackendPushes::handleLightRooms},
            {"version_push", &BackendPushes::handleVersionPush},
            {"update_available", &BackendPushes::handleUpdateAvailable},
            {"config_update", &BackendPushes::handleSupportContactsRefresh},
        };
        // A message with no string `type` gets the empty type, which no entry matches.
        const std::string type = util::GetString(msg, "type").value_or("");
        // This type is handled outside the table because its handler takes only the `msg` text,
        // not the message.
        if (type == "ac_settings_updated")
            return pushes.handleAcSettingsSaved(util::GetString(msg, "msg").value_or(""));
        auto it = table.find(type);
        // An unknown type fails the test and prints the type. The assertion also returns from
        // push, so no handler is called.
        ASSERT_NE(it, table.end()) << type;
        (pushes.*(it->second))(msg);
    }

    // The cafe's four answers after a login, in the order the link asks for them.
    void pushCafe(const peers::CafeFixture& cafe = peers::DefaultCafe()) {
        // The four answers go in this order: devices, then config, then light settings, then light
        // rooms.
        push(Json{{"type", "devices"}, {"data", cafe.devices}});
        push(Json{{"type", "config"}, {"data", cafe.config}});
        push(Json{{"type", "light_settings"}, {"data", cafe.lightSettings}});
        push(Json{{"type", "light_rooms"}, {"data", cafe.lightRooms}});
    }

    // Declared first so the folder exists when SetUp passes its path to storage::Init.
    velquon::testing::TempDir dir;
    LogCapture logs;
    Events events;
    device::Manager devices;
    config::Store config;
    config::LightModel light;
    RecordingLink link;
    // Uses link, devices and light, which are declared above it and so are already built.
    backend::Commands commands{link, devices, light};
    // Takes a pointer to commands, so it has to be declared after it.
    OutsideChanges outsideChanges{config, light, devices, &commands};
    // The last argument always yields nullptr.
    BackendPushes pushes{config, light, devices, outsideChanges, [] { return nullptr; }};
};

}  // namespace velquon::app::testing
