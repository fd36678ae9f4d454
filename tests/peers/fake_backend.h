#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/cafe_fixture.h"
#include "peers/http_server.h"
#include "support/wait.h"
#include "util/json.h"

namespace velquon::peers {

// A fake cloud backend on 127.0.0.1 for tests: the WebSocket endpoint (any request target) with
// scripted answers from a fixture cafe, pushes and faults on demand, and the HTTP side (login,
// support contacts, file downloads). Every frame it receives is recorded with a time stamp.
class FakeBackend {
public:
    using Clock = std::chrono::steady_clock;

    struct Frame {
        enum class Kind { Text, Binary, Ping, Pong, Close };
        Kind kind = Kind::Text;
        std::string payload;  // a data message whole, a control frame's payload
        Clock::time_point at;
        int connection = 0;  // 1-based, in handshake order

        // The `type` of a JSON object text or binary message, else empty.
        std::string Type() const;
        // The payload as JSON; null when it is not JSON.
        util::Json Json() const;
    };

    struct Handshake {
        Clock::time_point at;
        std::string target;
        bool refused = false;
    };

    explicit FakeBackend(CafeFixture fixture = DefaultCafe());
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    // 0 picks a free port.
    void Start(uint16_t wsPort = 0, uint16_t httpPort = 0);
    void Stop();
    uint16_t WsPort() const;
    uint16_t HttpPort() const;
    std::string WsUrl() const;        // ws://127.0.0.1:<port>
    std::string HttpBaseUrl() const;  // http://127.0.0.1:<port>
    // The HTTP side, for extra routes or answers that replace the default ones.
    HttpServer& Http();
    // Serves bytes for download and answers their full address.
    std::string AddDownload(const std::string& path, std::string bytes);

    CafeFixture Fixture() const;
    void SetFixture(CafeFixture fixture);

    // Scripted answers.
    void SetAuthAccepted(bool accept, std::string failMessage = "token无效");
    // Whether get_devices, get_config, get_light_settings and get_light_rooms are answered.
    void SetAnswerRequests(bool answer);
    // Whether ping frames get pong frames and `ping` messages get `pong` messages.
    void SetPongs(bool answer);
    // While set, upgrade requests are answered with HTTP 403.
    void SetRefuseHandshakes(bool refuse);
    // While set, the fixture's units and switches take `control` and `light_control` commands:
    // each one taken is acknowledged with `control_received` and followed by the unit's
    // `state_update`, and the device lists answered later carry the new states.
    void SetLiving(bool living);
    // A change made at a unit's own remote or a switch's wall panel (see ApplyRemoteChange):
    // applied to the fixture and reported to every open connection as a `state_update`. Answers
    // the reported entity, or nothing with the reason in error. Also reachable over HTTP as
    // POST /demo/remote with the change as the body; GET /demo/devices answers the entities.
    // Further HTTP routes for tests of the pages: POST /demo/push (a message to every open
    // connection), POST /demo/link ({"up": false} drops the link and refuses it until
    // {"up": true}), GET /demo/update[?delay_ms=N] (a version offer whose download is served here,
    // held back N ms).
    std::optional<util::Json> RemoteChange(const util::Json& change, std::string& error);

    // Sends to every open connection; false when none is open.
    bool Push(const util::Json& message);
    bool PushText(std::string text, bool binary = false);
    // Listens on 127.0.0.1:port (0 picks one; answers the port, 0 on failure) for plain TCP
    // connections whose every whole line is pushed as a text message. Read on the backend's own
    // thread, so a line goes out as soon as it arrives: a load program times its pushes from there.
    uint16_t ListenControl(uint16_t port);
    // The open connections stop reading and answering (new connections behave normally).
    void Silence();
    // Closes the open connections without a close frame.
    void DropConnections();

    std::vector<Frame> Frames() const;
    // Types of the data messages received, optionally of one connection only.
    std::vector<std::string> Types(int connection = 0) const;
    std::vector<Frame> MessagesOfType(const std::string& type) const;
    std::vector<Handshake> Handshakes() const;
    int OpenConnections() const;
    // Connections that completed their handshake so far.
    int Connections() const;
    void ClearFrames();

    // Re-evaluates pred after every recorded event until it holds or the time is up.
    bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;
    bool WaitForType(const std::string& type, std::size_t count = 1,
                     std::chrono::milliseconds timeout = velquon::testing::kWaitBound) const;

    struct Impl;

private:
    void addDemoRoutes();
    void addDemoLinkRoutes();

    std::shared_ptr<Impl> impl_;
    HttpServer http_;
};

}  // namespace velquon::peers
