#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.h"
#include "util/result.h"

namespace boost::asio {
class io_context;
}

namespace velquon::app {
class App;
}

namespace velquon::testhost {

// What only tests change.
struct BridgeTestOptions {
    // How long a write to a connection may take before it is cut; the listener's own by default.
    std::optional<std::chrono::milliseconds> writeWait;
    // The page's ApplyUpdate is answered with a failure instead of replacing the running program.
    bool refuseInstall = false;
};

// The page bridge over a loopback WebSocket (ws://127.0.0.1:<port>/bridge?token=<token>), with the
// built pages served from a folder at http://127.0.0.1:<port>/. It is also the shell the
// application emits its events through: every event reaches every bridge connection.
class Bridge : public platform::Shell {
public:
    Bridge(boost::asio::io_context& io, app::App& app, uint16_t port, std::string token,
           std::filesystem::path staticDir, std::function<void()> onQuit, BridgeTestOptions testOptions = {});
    ~Bridge() override;

    util::Status Start();
    void Stop();
    uint16_t Port() const;

    void Emit(const std::string& event, const util::Json& payload) override;
    void EmitEncoded(const std::string& event, const std::string& payload) override;
    bool HasPage() const override;
    void ShowWindow() override {}
    void HideWindow() override {}
    void MinimiseWindow() override {}
    void ToggleMaximiseWindow() override {}
    void RaiseWindow() override {}
    void Quit() override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velquon::testhost
