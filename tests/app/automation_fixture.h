#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/presence.h"
#include "backend/client.h"
#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "oplog/oplog.h"
#include "peers/fake_backend.h"
#include "platform/shell.h"
#include "scanner/scanner.h"
#include "storage/shared_tables.h"
#include "support/db_fixture.h"
#include "support/fake_pinger.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/wait.h"
#include "util/io_runner.h"
#include "util/json.h"

namespace velquon::app::testing {

using namespace std::chrono_literals;

using velquon::testing::WaitUntil;

using velquon::testing::RecordingShell;

// An operation-log entry without its time.
struct LogRow {
    std::string deviceType, roomNo, op, action;
    bool operator==(const LogRow&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogRow& r) {
    return os << "{" << r.deviceType << "," << r.roomNo << "," << r.op << "," << r.action << "}";
}

// A presence broadcast to the sub-control terminals.
struct Broadcast {
    std::string kind, name, ip, ac, light;
    bool operator==(const Broadcast&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Broadcast& b) {
    return os << b.kind << "(" << b.name << "," << b.ip << "," << b.ac << "," << b.light << ")";
}

// Short waits: a delay second is 1 ms, a minute 30 ms.
inline AutomationTimings shortTimings() {
    AutomationTimings t;
    t.second = 1ms;
    t.minute = 30ms;
    t.temperatureGap = 5ms;
    t.companionGap = 20ms;
    t.acPatrolFirstWait = 10ms;
    t.lightPatrolFirstWait = 10ms;
    return t;
}

// The application against the fake backend, a scanner over the fake pinger and a cafe of
// air-conditioning rooms 101 to 103 and light rooms L1 (one switch), L3 (three) and L7 (seven).
class AutomationTest : public velquon::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // Keep the cafe start sets up: the backend answers no requests for configuration.
        backend.SetAnswerRequests(false);
        backend.Start();
    }

    // The rooms; a disconnecting link clears them with the rest of the user's configuration.
    void setCafe() {
        std::vector<config::Room> rooms;
        for (const char* no : {"101", "102", "103"}) {
            config::Room r;
            r.RoomNo = no;
            r.Devices = {{std::string("climate.r") + no, no}};
            rooms.push_back(r);
        }
        app->config().UpdateRooms(rooms);
        setLightRooms(R"([
            {"id":1,"roomNo":"L1","roomName":"One","devices":[{"entity_id":"switch.l1","state":"off"}]},
            {"id":3,"roomNo":"L3","roomName":"Three","devices":[
                {"entity_id":"switch.l3a","state":"on"},{"entity_id":"switch.l3b","state":"off"},
                {"entity_id":"switch.l3c","state":"off"}]},
            {"id":7,"roomNo":"L7","roomName":"Seven","devices":[
                {"entity_id":"switch.l7a"},{"entity_id":"switch.l7b"},{"entity_id":"switch.l7c"},
                {"entity_id":"switch.l7d"},{"entity_id":"switch.l7e"},{"entity_id":"switch.l7f"},
                {"entity_id":"switch.l7g"}]}])");
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : log.Lines()) std::cerr << line;
        }
        scanner.reset();
        app.reset();
        backend.Stop();
        oplog::Shutdown();
        DbTest::TearDown();
    }

    void start(AutomationTimings timings = shortTimings(), std::chrono::milliseconds scanInterval = 20ms) {
        AppOptions options;
        options.timings = timings;
        app = std::make_unique<App>(options);
        if (withCafe) {
            app->config().Init();
            setCafe();
        }
        scanner = std::make_shared<scanner::Scanner>(app->net().Context(), pinger, scanInterval);
        app->presence().setScanner(scanner);
        app->setShell(shell);
        app->presence().setBroadcastIPOnlineStatus([this](const std::string& kind, const std::string& name,
                                                          const std::string& ip, const std::string& ac,
                                                          const std::string& light) {
            std::lock_guard lock(broadcastMu);
            broadcasts.push_back({kind, name, ip, ac, light});
        });
    }

    // A new application with other timings, connected when the old one was.
    void restart(AutomationTimings timings) {
        bool wasConnected = app && app->link().IsConnected();
        scanner.reset();
        app.reset();
        start(timings);
        ASSERT_TRUE(scanner->ReloadMappings().ok());
        if (wasConnected) connect();
    }

    void connect() {
        ASSERT_TRUE(app->link().Connect(backend.WsUrl(), "tok").ok());
        ASSERT_TRUE(backend.WaitForType("auth"));
        backend.ClearFrames();
        markers = 0;
    }

    void setAc(const std::function<void(config::AcSettings&)>& change) {
        config::AcSettings s = app->config().Get()->AcSettings;
        change(s);
        app->config().UpdateAcSettings(s);
    }

    void setLight(const std::string& json) {
        ASSERT_TRUE(util::ParseJson(json)) << json;
        app->light().UpdateLightSettings(*util::ParseJson(json));
    }

    void setLightRooms(const std::string& json) { app->light().UpdateLightRooms(*util::ParseJson(json)); }

    void setUnit(const std::string& entityId, const std::string& state, const std::string& mode = "") {
        util::Json attributes{{"temperature", 24}};
        if (!mode.empty()) attributes["hvac_mode"] = mode;
        app->deviceRegistry().UpdateFromData(
            app->config(), util::Json{{"entity_id", entityId}, {"state", state}, {"attributes", attributes}});
    }

    // A known computer with its bindings; the scanner's maps are reloaded.
    void addComputer(const std::string& name, const std::string& ip, const std::string& acRoom,
                     const std::string& lightRoom = "") {
        ASSERT_TRUE(storage::SaveKnownComputer({name, ip, 0, false}).ok());
        if (!acRoom.empty()) {
            ASSERT_TRUE(storage::SaveComputerBinding(name, "ac", acRoom).ok());
        }
        if (!lightRoom.empty()) {
            ASSERT_TRUE(storage::SaveComputerBinding(name, "light", lightRoom).ok());
        }
        ASSERT_TRUE(scanner->ReloadMappings().ok());
    }

    // Records an address as answering or not without a scan pass (so without callbacks). A record
    // that answered once stays online this way.
    void markOnline(const std::string& ip) {
        pinger.SetAnswers(ip, true);
        ASSERT_TRUE(scanner->CheckAndUpdateIP(ip, "", ""));
    }
    void markSeenOffline(const std::string& ip) {
        pinger.SetAnswers(ip, false);
        ASSERT_FALSE(scanner->CheckAndUpdateIP(ip, "", ""));
    }

    // Every message sent so far has reached the backend once a marker sent after them has.
    void flush() {
        ASSERT_TRUE(app->link().Send(util::Json{{"type", "marker"}}));
        ASSERT_TRUE(backend.WaitForType("marker", ++markers));
    }

    // `data` of every message of the type received so far (call flush first).
    std::vector<util::Json> sent(const std::string& type = "control") const {
        std::vector<util::Json> out;
        for (const auto& f : backend.MessagesOfType(type)) out.push_back(f.Json()["data"]);
        return out;
    }

    // Waits for every room task to end.
    void waitTasks() {
        ASSERT_TRUE(WaitUntil([&] { return app->pendingTasks().Count() == 0; }));
    }

    static std::vector<LogRow> oplogRows() {
        std::vector<LogRow> out;
        for (const auto& e : oplog::GetAll(100))
            out.push_back({e.DeviceType, e.RoomNo, e.Operator, e.Action});
        return out;
    }

    std::vector<Broadcast> broadcastsSoFar() {
        std::lock_guard lock(broadcastMu);
        return broadcasts;
    }

    velquon::testing::LogCapture log;
    peers::FakeBackend backend;
    support::FakePinger pinger;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    std::unique_ptr<App> app;
    // Whether start gives the application the cafe.
    bool withCafe = true;
    std::shared_ptr<scanner::Scanner> scanner;
    std::size_t markers = 0;
    std::mutex broadcastMu;
    std::vector<Broadcast> broadcasts;
};

}  // namespace velquon::app::testing
