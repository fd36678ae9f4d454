/*
 * Test support for the client-PC request handlers: a recording backend link, the BackendLink the
 * handlers are given, a recorder for the client registry's hooks, and a gtest fixture holding a
 * small configured cafe. Handler calls on the BackendLink pass through app::ClientPcLink into the
 * recording link, so tests see messages as that adapter builds them, and the connected and
 * accepting flags on the recording are what the adapter sees. ClientPcTest fills configuration,
 * room settings, AC settings, climate records and computer bindings in SetUp; light settings and
 * light rooms arrive only when a test calls loadLights.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/client_pc_link.h"
#include "backend/client_interface.h"
#include "client/manager.h"
#include "config/config.h"
#include "config/light.h"
#include "config/user_data.h"
#include "device/manager.h"
#include "oplog/oplog.h"
#include "peers/cafe_fixture.h"
#include "server/backend_link.h"
#include "server/client_protocol.h"
#include "support/db_fixture.h"
#include "util/json.h"

namespace velquon::server::testing {

using util::Json;

// A backend link that records what it is handed, seen through the adapter the application hands the
// server, so that a PC's commands are recorded as in the program.
class RecordingLink : public backend::ClientInterface {
public:
    // mu_ guards all three fields and every accessor locks it, so calls from different threads see
    // one consistent state.
    bool IsConnected() const override {
        std::lock_guard lock(mu_);
        return connected_;
    }
    bool Send(const Json& message) override {
        std::lock_guard lock(mu_);
        // A refused message is not recorded, so Sent() shows nothing new after a refusal; the
        // caller learns of it only from the false result.
        if (!accepts_) return false;
        sent_.push_back(message);
        return true;
    }
    void SetConnected(bool up) {
        std::lock_guard lock(mu_);
        connected_ = up;
    }
    // While false, Send answers false (a link that went down or a full queue).
    void SetAccepts(bool accepts) {
        std::lock_guard lock(mu_);
        accepts_ = accepts;
    }
    // Returns a copy taken under the lock, so the caller can inspect it while sends go on.
    std::vector<Json> Sent() const {
        std::lock_guard lock(mu_);
        return sent_;
    }
    void Clear() {
        std::lock_guard lock(mu_);
        sent_.clear();
    }

private:
    mutable std::mutex mu_;
    // A new link starts connected and accepting; tests switch either flag off to provoke the
    // refusals.
    bool connected_ = true;
    bool accepts_ = true;
    std::vector<Json> sent_;
};

class FakeLink : public BackendLink {
public:
    // adapter_ receives link_ in its initializer, which needs link_ to be declared first because
    // members are initialized in declaration order.
    FakeLink(device::Manager& devices, config::LightModel& light) : adapter_{link_, devices, light} {}
    bool IsConnected() const override { return adapter_.IsConnected(); }
    bool Control(const std::string& entityId, const device::ExpectedState& expected,
                 const std::string& action, Json params) override {
        return adapter_.Control(entityId, expected, action, std::move(params));
    }
    bool Light(const std::string& entityId, const std::string& action) override {
        return adapter_.Light(entityId, action);
    }
    void SetConnected(bool up) { link_->SetConnected(up); }
    void SetAccepts(bool accepts) { link_->SetAccepts(accepts); }
    std::vector<Json> Sent() const { return link_->Sent(); }
    void Clear() { link_->Clear(); }

private:
    // Shared with the adapter, which sends into it; the test reads the same recording through
    // Sent().
    std::shared_ptr<RecordingLink> link_ = std::make_shared<RecordingLink>();
    app::ClientPcLink adapter_;
};

// Registry hook calls, by client id.
struct HookLog {
    std::mutex mu;
    std::vector<std::string> online;
    std::vector<std::string> offline;

    // Both callbacks capture this, so ids are appended under mu in the order the manager fires
    // them.
    void Install(client::Manager& clients) {
        clients.SetCallbacks(
            [this](const client::ClientInfo& c) {
                std::lock_guard lock(mu);
                online.push_back(c.ClientID);
            },
            [this](const client::ClientInfo& c) {
                std::lock_guard lock(mu);
                offline.push_back(c.ClientID);
            });
    }
    std::vector<std::string> Online() {
        std::lock_guard lock(mu);
        return online;
    }
    std::vector<std::string> Offline() {
        std::lock_guard lock(mu);
        return offline;
    }
};

// Every room gets the same limits, 17 to 29 with 24 as default, mode cool and fan auto; a device
// id d is listed under the name d plus " unit", and allow becomes AllowClientControl.
inline config::Room room(const std::string& no, const std::string& name, std::vector<std::string> devices,
                         std::vector<std::string> machines, bool allow = true) {
    config::Room r;
    r.RoomNo = no;
    r.RoomName = name;
    r.MinTemp = 17;
    r.MaxTemp = 29;
    r.DefaultTemp = 24;
    r.Mode = "cool";
    r.Fan = "auto";
    r.AllowClientControl = allow;
    for (auto& d : devices) r.Devices.push_back({d, d + " unit"});
    r.Machines = std::move(machines);
    return r;
}

// A small cafe in the configuration, the device registry and the database:
//   101 (machines 1, 2; unit climate.r101 at 24.5)      light room L1 (one switch)
//   102 (machine 3; remote control locked)              light room L2 (machines 3, 8; two switches,
//                                                       only "left" for PCs)
//   103 (machine 4; client control off)                 light room L3 (machine 5, no switches)
//   104 (machine 5; no unit)
//   105 (machine 6; disabled), 106 (machine 7; disable window 02:00-08:00)
// PC-201 is bound to room 101 and light room L2 by computer name only.
class ClientPcTest : public velquon::testing::DbTest {
protected:
    // Init runs before any room or setting is stored; the hooks are installed last, so only the
    // test's own registrations reach HookLog.
    void SetUp() override {
        DbTest::SetUp();
        config.Init();
        config.UpdateRooms({
            room("101", "包间101", {"climate.r101"}, {"1", "2"}),
            room("102", "包间102", {"climate.r102"}, {"3"}),
            room("103", "包间103", {"climate.r103"}, {"4"}, false),
            room("104", "包间104", {}, {"5"}),
            room("105", "包间105", {"climate.r105"}, {"6"}),
            room("106", "包间106", {"climate.r106"}, {"7"}),
        });
        config::RoomSetting locked;
        locked.RemoteControlDisabled = 1;
        config.SetRoomSetting("102", locked);
        config::RoomSetting disabled;
        disabled.Disabled = 1;
        config.SetRoomSetting("105", disabled);
        config::RoomSetting window;
        window.DisablePeriodEnabled = 1;
        window.DisableStartTime = "02:00";
        window.DisableEndTime = "08:00";
        config.SetRoomSetting("106", window);

        // These client limits, 18 to 30, are what registration answers report as minTemp and
        // maxTemp, not the rooms' own 17 to 29.
        config::AcSettings ac;
        ac.ClientMinTemp = 18;
        ac.ClientMaxTemp = 30;
        ac.HeatModeDisabled = 1;
        config.UpdateAcSettings(ac);

        // Room 104 is left out because it has no unit; each record reports cool at 24.5 with fan
        // auto.
        for (const char* id :
             {"climate.r101", "climate.r102", "climate.r103", "climate.r105", "climate.r106"}) {
            devices.UpdateFromDataWithFilter(peers::ClimateEntity(id, id, "cool", 24.5, "auto"), true);
        }
        // Bindings by computer name: registering as PC-201 with no machine or seat finds room 101
        // and light room L2 through these.
        ASSERT_TRUE(config::SetComputerNameToRoom("PC-201", "101").ok());
        ASSERT_TRUE(config::SetLightComputerNameToRoom("PC-201", "L2").ok());
        hooks.Install(clients);
    }

    void TearDown() override {
        // The operation log is shut down before the database fixture tears down, so no log work
        // runs past it.
        oplog::Shutdown();
        DbTest::TearDown();
    }

    // Delivers the light settings and light rooms, as the backend does after login.
    void loadLights() {
        Json settings = peers::DefaultCafe().lightSettings;
        // Only the left position of a two-switch room stays controllable, so in L2 the second
        // switch, switch.l2b, is refused to PCs.
        settings["col2"]["controllableSwitches"] = {"left"};
        light.UpdateLightSettings(settings);
        light.UpdateLightRooms(Json::array({
            {{"id", 1},
             {"roomNo", "L1"},
             {"roomName", "灯光1"},
             {"machines", {"1", "2"}},
             {"devices", {{{"entity_id", "switch.l1"}, {"device_name", "主灯"}, {"state", "on"}}}}},
            {{"id", 2},
             {"roomNo", "L2"},
             {"roomName", "灯光2"},
             {"machines", {"3", "8"}},
             {"devices",
              {{{"entity_id", "switch.l2a"}, {"device_name", "左"}, {"state", "off"}},
               {{"entity_id", "switch.l2b"}, {"device_name", "右"}, {"state", "on"}}}}},
            {{"id", 3},
             {"roomNo", "L3"},
             {"roomName", "灯光3"},
             {"machines", {"5"}},
             {"devices", Json::array()}},
        }));
    }

    // Up to 100 entries, newest first, which is why tests read the latest action at index 0.
    static std::vector<oplog::LogEntry> logs() { return oplog::GetAll(100); }

    device::Manager devices;
    client::Manager clients;
    config::Store config;
    config::LightModel light;
    ClientTexts texts;
    HookLog hooks;
};

}  // namespace velquon::server::testing
