/*
 * Gives app tests an App built on a fresh temporary program folder and pointed at a fake backend
 * that is started for each test. The options set every listening port to 0 so the system picks
 * free ones. start constructs the App and runs startup with a recording shell, which tests can
 * inspect afterwards.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "app/app.h"
#include "backend/client.h"
#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "oplog/oplog.h"
#include "peers/fake_backend.h"
#include "storage/database.h"
#include "support/db_fixture.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "updater/updater.h"

namespace velquon::app::testing {

using namespace std::chrono_literals;
using util::Json;
using velquon::testing::LogCapture;
using velquon::testing::RecordingShell;
using velquon::testing::TempDir;

// An application on free ports in a temporary program folder, talking to a fake backend.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override { backend.Start(); }
    // The App goes first so it no longer uses the backend or the database. Then the fake backend
    // stops, and the storage layer is closed last.
    void TearDown() override {
        app.reset();
        backend.Stop();
        storage::Close();
    }
    AppOptions options() {
        AppOptions o;
        o.backendHost = "127.0.0.1";
        o.backendWsPort = backend.WsPort();
        o.backendHttpPort = backend.HttpPort();
        o.programDir = dir.path().string();
        o.clientUdpPort = 0;
        o.clientWsPort = 0;
        o.subWsPort = 0;
        o.subUdpPort = 0;
        return o;
    }
    // Takes options a test may have changed from options(). A second call replaces, and so
    // destroys, the App made by the first.
    void start(AppOptions o) {
        app = std::make_unique<App>(std::move(o));
        app->startup(shell);
    }
    void start() { start(options()); }

    TempDir dir;
    LogCapture logs;
    peers::FakeBackend backend;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    std::unique_ptr<App> app;
};

}  // namespace velquon::app::testing
