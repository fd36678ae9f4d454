#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "util/json.h"

namespace velquon::peers {

// A client PC for tests: discovers the controller over UDP, opens the WebSocket on loopback,
// registers and sends any request. Every frame it receives is recorded with a time stamp. Pings
// are answered unless told otherwise. Written over a plain socket so that a test can send frames
// a real client library would refuse (binary, oversized) and withhold pongs.
class ClientPcSim {
public:
    using Clock = std::chrono::steady_clock;

    struct Message {
        enum class Kind { Text, Binary, Ping, Pong, Close };
        Kind kind = Kind::Text;
        std::string payload;  // a data message whole, a control frame's payload
        Clock::time_point at;

        bool IsData() const { return kind == Kind::Text || kind == Kind::Binary; }
        // The payload as JSON; null when it is not a data message holding JSON.
        util::Json Json() const;
        // The `cmd` of a JSON object message, else empty.
        std::string Cmd() const;
    };

    struct Discovery {
        util::Json reply;  // the answer as received
        std::string serverIp;
        int64_t wsPort = 0;
        std::string netbarName;
    };

    ClientPcSim() = default;
    ~ClientPcSim();
    ClientPcSim(const ClientPcSim&) = delete;
    ClientPcSim& operator=(const ClientPcSim&) = delete;

    // Sends {"type":"DISCOVER"} to the responder on 127.0.0.1 and reads its answer.
    static std::optional<Discovery> Discover(
        uint16_t udpPort, std::chrono::milliseconds timeout = velquon::testing::kWaitBound);

    // Opens the WebSocket on 127.0.0.1 and answers the status of the handshake's answer (101 when
    // it upgraded, 0 when there was none). `source` binds the socket to another loopback address
    // first, so that many PCs need not share one.
    int Connect(uint16_t port, const std::string& target = "/ws", const std::string& source = "");
    // A plain HTTP GET without an upgrade; answers the status (0 when none).
    static int PlainGet(uint16_t port, const std::string& target);

    bool Send(const util::Json& message);
    bool SendText(const std::string& text, bool binary = false);
    bool SendPing(const std::string& payload = "");
    // Any one frame, a fragment of a message when fin is false.
    bool SendFrame(uint8_t opcode, const std::string& payload, bool fin = true);
    // One frame as a client writes it (masked).
    static std::string EncodeFrame(uint8_t opcode, const std::string& payload, bool fin = true);
    // Sends a close frame with the code.
    bool SendClose(uint16_t code);
    // Closes the socket without a close frame.
    void Drop();
    void SetAnswerPings(bool answer);

    // CLIENT_REGISTER with the given members; answers CLIENT_REGISTER_ACK (null when none came).
    util::Json Register(const std::string& clientId, const std::string& machineNo,
                        const std::string& computerName, const std::string& ip,
                        const std::string& seatNo = "");
    // Sends the message and answers the first data message received after it whose `requestId`
    // equals the request's (any data message when the request has none); null on time-out.
    util::Json Request(const util::Json& request,
                       std::chrono::milliseconds timeout = velquon::testing::kWaitBound);
    // The same for raw text.
    util::Json Exchange(const std::string& text, bool binary = false,
                        std::chrono::milliseconds timeout = velquon::testing::kWaitBound);

    std::vector<Message> Messages() const;
    // The JSON data messages with this `cmd`.
    std::vector<util::Json> Received(const std::string& cmd) const;
    void ClearMessages();
    // Re-evaluates pred after every received frame until it holds or the time is up.
    bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;
    // The count-th message with this `cmd`; null on time-out.
    util::Json WaitForCmd(const std::string& cmd, std::size_t count = 1,
                          std::chrono::milliseconds timeout = velquon::testing::kWaitBound) const;

    bool IsOpen() const;
    // Waits until the connection has ended (the server closed it, or it was dropped).
    bool WaitClosed(std::chrono::milliseconds timeout) const;
    // When the connection ended; nullopt while open.
    std::optional<Clock::time_point> ClosedAt() const;

private:
    void readLoop(std::string pending);
    void record(Message::Kind kind, std::string payload);
    void markClosed();

    int fd_ = -1;
    std::thread reader_;
    std::mutex writeMu_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Message> messages_;
    bool open_ = false;
    bool answerPings_ = true;
    bool closeSent_ = false;
    std::optional<Clock::time_point> closedAt_;
};

}  // namespace velquon::peers
