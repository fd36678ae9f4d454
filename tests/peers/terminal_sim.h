#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/wait.h"
#include "util/json.h"

namespace velquon::peers {

using SimClock = std::chrono::steady_clock;

// One discovery reply and where it came from.
struct DiscoveryReply {
    std::string fromAddress;
    uint16_t fromPort = 0;
    util::Json body;  // discarded when the reply is not JSON
    std::string text;
};

// Sends one UDP discovery request to host:port and waits for one reply.
std::optional<DiscoveryReply> DiscoverSubControl(
    uint16_t port, std::chrono::milliseconds timeout, const std::string& host = "127.0.0.1",
    const std::string& request = R"({"magic":"VELQUON_DISCOVER","version":"1.0"})");

struct TerminalMessage {
    SimClock::time_point at;
    std::string text;
    util::Json json;  // null when the frame is not JSON
    std::string type() const;
};

struct HandshakeResult {
    int status = 0;  // the HTTP status; 0 when no answer came
    std::string body;
    std::string error;
    bool ok() const { return status == 101; }
};

// A sub-control terminal over a hand-written WebSocket client, so that it can also misbehave: stop
// answering pings, send any bytes, drop the connection. Every message received is recorded with
// the time it arrived.
class TerminalSimulator {
public:
    TerminalSimulator() = default;
    ~TerminalSimulator();
    TerminalSimulator(const TerminalSimulator&) = delete;
    TerminalSimulator& operator=(const TerminalSimulator&) = delete;

    // Connects from this local IPv4 address rather than the one the system picks.
    void SetSourceAddress(std::string address) { source_ = std::move(address); }
    HandshakeResult Connect(uint16_t port, const std::string& host = "127.0.0.1",
                            const std::string& path = "/ws",
                            std::chrono::milliseconds timeout = velquon::testing::kWaitBound);
    // Pings are answered with pongs unless this is turned off.
    void SetAnswerPings(bool answer);
    // While paused nothing is read from the socket, so the controller's writes back up.
    void PauseReading(bool paused);

    bool Send(const util::Json& message);
    bool SendText(const std::string& text);
    // A close frame with the code (none when 0).
    bool SendClose(uint16_t code);
    // Closes the TCP connection without a close frame.
    void Drop();

    // Sends auth and waits for its auth_result.
    std::optional<util::Json> Login(const std::string& username, const std::string& password,
                                    std::chrono::milliseconds timeout = velquon::testing::kWaitBound);

    // The next message of the type not yet returned by WaitFor.
    std::optional<TerminalMessage> WaitFor(const std::string& type,
                                           std::chrono::milliseconds timeout = velquon::testing::kWaitBound);
    std::vector<TerminalMessage> Messages() const;
    std::vector<TerminalMessage> MessagesOfType(const std::string& type) const;

    // Whether the connection ended within the timeout.
    bool WaitClosed(std::chrono::milliseconds timeout = velquon::testing::kWaitBound);
    bool IsClosed() const;
    std::optional<SimClock::time_point> ClosedAt() const;
    // The code of the close frame the controller sent (1005 for an empty one), if it sent one.
    std::optional<int> CloseFrameCode() const;
    int PingsReceived() const;

private:
    bool writeFrame(uint8_t opcode, const std::string& payload);
    void readLoop(std::string pending);
    void markClosed();

    int fd_ = -1;
    std::string source_;
    std::thread reader_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::mutex writeMu_;
    std::vector<TerminalMessage> messages_;
    std::map<std::string, std::size_t> cursors_;
    bool answerPings_ = true;
    bool paused_ = false;
    bool closed_ = false;
    std::optional<SimClock::time_point> closedAt_;
    std::optional<int> closeCode_;
    int pings_ = 0;
};

}  // namespace velquon::peers
