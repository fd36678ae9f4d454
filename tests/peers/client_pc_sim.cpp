/*
 * Simulates a WebSocket client over a raw TCP socket on loopback. Connect writes the upgrade
 * request by hand and, on a 101 answer, hands the socket and any bytes read past the HTTP head to
 * a reader thread. readLoop parses server frames, reassembles fragments and answers pings and
 * close frames. It appends each frame to messages_ under mu_ and notifies cv_, so WaitFor and its
 * users (Register, Request, Exchange, WaitForCmd) can scan what arrived after their send. Drop
 * shuts the socket down, joins the reader and closes the descriptor; Connect calls it first, so
 * one object can reconnect.
 */
#include "peers/client_pc_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <random>

#include "peers/udp_probe.h"
#include "peers/ws_opcodes.h"

namespace velquon::peers {

using Json = util::Json;

namespace {

int connectLoopback(uint16_t port, const std::string& source = "") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Splits milliseconds into a timeval, e.g. 1500 ms gives 1 s and 500000 µs. A zero timeval means
// no time-out, so recv blocks until data or shutdown.
void setReceiveTimeout(int fd, std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a write to a closed peer
// return an error instead of raising SIGPIPE.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the end of the HTTP head; the bytes after it stay in `rest`. Answers the status.
int readHttpHead(int fd, std::string& rest) {
    std::string in;
    char buf[4096];
    std::size_t end;
    // A closed connection, a receive time-out or a head over 64 KiB answers 0.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return 0;
        in.append(buf, static_cast<std::size_t>(n));
        if (in.size() > 65536) return 0;
    }
    // The bytes after the head may already be WebSocket frames, so they are kept for the reader.
    rest = in.substr(end + 4);
    // "HTTP/1.1 101 Switching Protocols"
    auto sp = in.find(' ');
    // The status is the three digits after the first space; in the example line above, sp is 8 and
    // "101" is parsed.
    if (sp == std::string::npos || sp + 4 > in.size()) return 0;
    return std::atoi(in.substr(sp + 1, 3).c_str());
}

std::string randomKey() {
    static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::random_device rd;
    std::string k;
    // The 21 random digits plus the fixed "A" give 22 significant characters; with "==" that makes
    // 24.
    for (int i = 0; i < 21; i++) k.push_back(chars[rd() % 64]);
    return k + "A==";  // 16 bytes in base64
}

}  // namespace

Json ClientPcSim::Message::Json() const {
    // Non-data frames and payloads that do not parse both give null, so callers need not check the
    // kind first.
    if (!IsData()) return nullptr;
    return util::ParseJson(payload).value_or(nullptr);
}

std::string ClientPcSim::Message::Cmd() const { return util::GetString(Json(), "cmd").value_or(""); }

// Drop joins the reader thread, which must end before the members it uses are destroyed.
ClientPcSim::~ClientPcSim() { Drop(); }

std::optional<ClientPcSim::Discovery> ClientPcSim::Discover(uint16_t udpPort,
                                                            std::chrono::milliseconds timeout) {
    UdpProbe probe;
    // One probe and one awaited datagram: a failed send, no answer, or an answer that is not a
    // JSON object gives nullopt. Missing fields become empty strings or port 0 rather than
    // failures.
    if (!probe.SendTo(udpPort, R"({"type":"DISCOVER"})")) return std::nullopt;
    auto answer = probe.Receive(timeout);
    if (!answer) return std::nullopt;
    auto reply = util::ParseJson(*answer);
    if (!reply || !reply->is_object()) return std::nullopt;
    Discovery d;
    d.reply = *reply;
    d.serverIp = util::GetString(*reply, "serverIp").value_or("");
    d.wsPort = util::GetInt(*reply, "wsPort").value_or(0);
    d.netbarName = util::GetString(*reply, "netbarName").value_or("");
    return d;
}

int ClientPcSim::Connect(uint16_t port, const std::string& target, const std::string& source) {
    Drop();
    int fd = connectLoopback(port, source);
    if (fd < 0) return 0;
    // The time-out bounds only the handshake read, so a silent server cannot hang the test.
    setReceiveTimeout(fd, velquon::testing::kWaitBound);
    std::string request = "GET " + target +
                          " HTTP/1.1\r\n"
                          "Host: 127.0.0.1:" +
                          std::to_string(port) +
                          "\r\n"
                          "Upgrade: websocket\r\n"
                          "Connection: Upgrade\r\n"
                          "Origin: http://client-pc.invalid\r\n"
                          "Sec-WebSocket-Key: " +
                          randomKey() +
                          "\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
    std::string rest;
    int status = writeAll(fd, request) ? readHttpHead(fd, rest) : 0;
    if (status != 101) {
        ::close(fd);
        return status;
    }
    // Clears the handshake time-out; otherwise an idle period would make the reader's recv fail
    // and end the connection.
    setReceiveTimeout(fd, std::chrono::milliseconds(0));
    {
        // The state is set before the reader starts, so readLoop reads this descriptor and the
        // first SendFrame sees open_.
        std::lock_guard lock(mu_);
        fd_ = fd;
        open_ = true;
        closeSent_ = false;
        closedAt_.reset();
    }
    reader_ = std::thread([this, rest = std::move(rest)]() mutable { readLoop(std::move(rest)); });
    return status;
}

// Only the status is read; the body is ignored and the socket closed at once.
int ClientPcSim::PlainGet(uint16_t port, const std::string& target) {
    int fd = connectLoopback(port);
    if (fd < 0) return 0;
    setReceiveTimeout(fd, velquon::testing::kWaitBound);
    std::string rest;
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    int status = writeAll(fd, request) ? readHttpHead(fd, rest) : 0;
    ::close(fd);
    return status;
}

// Writes FIN and opcode, then the mask bit with a 7-bit length, or 126 plus 16 bits, or 127 plus
// 64 bits, big-endian. For example, a 300-byte payload gives 0xFE, 0x01, 0x2C. Four random mask
// bytes follow, and payload byte i is XORed with mask[i % 4].
std::string ClientPcSim::EncodeFrame(uint8_t opcode, const std::string& payload, bool fin) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>((n >> 8) & 0xFF));
        f.push_back(static_cast<char>(n & 0xFF));
    } else {
        f.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; i--)
            f.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF));
    }
    // One generator per thread, seeded once, so the reader thread and a test thread can both
    // encode without a lock.
    static thread_local std::mt19937 rng{std::random_device{}()};
    char mask[4];
    for (char& m : mask) m = static_cast<char>(rng() & 0xFF);
    f.append(mask, 4);
    for (std::size_t i = 0; i < n; i++) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return f;
}

bool ClientPcSim::SendFrame(uint8_t opcode, const std::string& payload, bool fin) {
    const std::string f = EncodeFrame(opcode, payload, fin);
    // writeMu_ is held across the whole write, so the reader's pong or close replies never
    // interleave with a test's frames. mu_ is held only to read fd_ and open_. The call answers
    // false once the connection is marked closed.
    std::lock_guard lock(writeMu_);
    int fd;
    {
        std::lock_guard l(mu_);
        if (!open_) return false;
        fd = fd_;
    }
    return writeAll(fd, f);
}

bool ClientPcSim::Send(const Json& message) { return SendText(util::Dump(message)); }

bool ClientPcSim::SendText(const std::string& text, bool binary) {
    return SendFrame(binary ? kBinary : kText, text);
}

bool ClientPcSim::SendPing(const std::string& payload) { return SendFrame(kPing, payload); }

bool ClientPcSim::SendClose(uint16_t code) {
    {
        std::lock_guard lock(mu_);
        // Set before sending, so that when the server's close arrives, readLoop does not echo
        // another one.
        closeSent_ = true;
    }
    std::string payload;
    // The code goes out big-endian, e.g. 1000 as 0x03 0xE8.
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    return SendFrame(kClose, payload);
}

void ClientPcSim::Drop() {
    int fd;
    {
        std::lock_guard lock(mu_);
        fd = fd_;
    }
    // shutdown wakes the reader's blocking recv, so readLoop ends and the join can return. The
    // descriptor is closed only after the join, so the reader never reads from a closed number.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    open_ = false;
}

void ClientPcSim::SetAnswerPings(bool answer) {
    std::lock_guard lock(mu_);
    answerPings_ = answer;
}

void ClientPcSim::record(Message::Kind kind, std::string payload) {
    std::lock_guard lock(mu_);
    messages_.push_back({kind, std::move(payload), Clock::now()});
    cv_.notify_all();
}

void ClientPcSim::markClosed() {
    std::lock_guard lock(mu_);
    open_ = false;
    // Keeps the first end time; only Connect resets it.
    if (!closedAt_) closedAt_ = Clock::now();
    cv_.notify_all();
}

void ClientPcSim::readLoop(std::string pending) {
    int fd;
    {
        std::lock_guard lock(mu_);
        fd = fd_;
    }
    // Blocks until at least n bytes are buffered. It answers false when the peer closes, the
    // socket is shut down or recv fails, which ends the loop.
    auto need = [&](std::size_t n) {
        char buf[16384];
        while (pending.size() < n) {
            ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got <= 0) return false;
            pending.append(buf, static_cast<std::size_t>(got));
        }
        return true;
    };
    std::string message;
    uint8_t messageOpcode = 0;
    for (;;) {
        if (!need(2)) break;
        const auto b0 = static_cast<uint8_t>(pending[0]);
        const auto b1 = static_cast<uint8_t>(pending[1]);
        const bool fin = (b0 & 0x80) != 0;
        const uint8_t opcode = b0 & 0x0F;
        const bool masked = (b1 & 0x80) != 0;
        // Values 0 to 125 are the length itself. 126 and 127 announce a 16-bit or 64-bit length
        // after the second byte.
        uint64_t len = b1 & 0x7F;
        std::size_t head = 2;
        if (len == 126) {
            if (!need(4)) break;
            len = (static_cast<uint64_t>(static_cast<uint8_t>(pending[2])) << 8) |
                  static_cast<uint8_t>(pending[3]);
            head = 4;
        } else if (len == 127) {
            if (!need(10)) break;
            len = 0;
            for (int i = 0; i < 8; i++) len = (len << 8) | static_cast<uint8_t>(pending[2 + i]);
            head = 10;
        }
        // A masked frame carries its four-byte key just before the payload, so the key starts at
        // head - 4.
        if (masked) head += 4;
        // A payload over 64 MiB ends the connection instead of being buffered.
        if (len > (64u << 20) || !need(head + len)) break;
        std::string payload = pending.substr(head, len);
        if (masked) {
            for (std::size_t i = 0; i < payload.size(); i++) payload[i] ^= pending[head - 4 + i % 4];
        }
        pending.erase(0, head + len);

        // Control frames are handled between fragments without touching the data message being
        // assembled.
        if (opcode == kPing) {
            record(Message::Kind::Ping, payload);
            bool answer;
            {
                std::lock_guard lock(mu_);
                answer = answerPings_;
            }
            // The pong echoes the ping payload. With SetAnswerPings(false), pings are still
            // recorded but go unanswered.
            if (answer) SendFrame(kPong, payload);
        } else if (opcode == kPong) {
            record(Message::Kind::Pong, payload);
        } else if (opcode == kClose) {
            record(Message::Kind::Close, payload);
            bool sent;
            {
                std::lock_guard lock(mu_);
                sent = closeSent_;
                closeSent_ = true;
            }
            // Echoes only the two-byte status code, unless SendClose already sent a close.
            if (!sent) SendFrame(kClose, payload.substr(0, 2));
            // The closing handshake is over: end the TCP connection as a client does.
            ::shutdown(fd, SHUT_RDWR);
            break;
        } else {
            // A frame with a data opcode starts a new message and discards any unfinished one,
            // while continuations append. The recorded kind comes from the first frame, so text
            // split over three frames is recorded once, as Text.
            if (opcode != kContinuation) {
                messageOpcode = opcode;
                message.clear();
            }
            message += payload;
            if (fin) {
                record(messageOpcode == kBinary ? Message::Kind::Binary : Message::Kind::Text,
                       std::move(message));
                message.clear();
            }
        }
    }
    // Reached after a close frame, a failed read or an oversized frame.
    markClosed();
}

Json ClientPcSim::Register(const std::string& clientId, const std::string& machineNo,
                           const std::string& computerName, const std::string& ip,
                           const std::string& seatNo) {
    Json req{{"cmd", "CLIENT_REGISTER"}, {"clientId", clientId},         {"machineNo", machineNo},
             {"seatNo", seatNo},         {"computerName", computerName}, {"ip", ip}};
    // Counting the messages before the send keeps an ACK from an earlier registration from being
    // taken.
    std::size_t before;
    {
        std::lock_guard lock(mu_);
        before = messages_.size();
    }
    if (!Send(req)) return nullptr;
    Json found = nullptr;
    WaitFor(
        [&] {
            std::lock_guard lock(mu_);
            for (std::size_t i = before; i < messages_.size(); i++) {
                if (messages_[i].Cmd() == "CLIENT_REGISTER_ACK") {
                    found = messages_[i].Json();
                    return true;
                }
            }
            return false;
        },
        velquon::testing::kWaitBound);
    return found;
}

Json ClientPcSim::Request(const Json& request, std::chrono::milliseconds timeout) {
    std::size_t before;
    {
        std::lock_guard lock(mu_);
        before = messages_.size();
    }
    if (!Send(request)) return nullptr;
    // When the request has a requestId, data messages with another id or none are skipped, so
    // pushes that arrive meanwhile are passed over.
    auto requestId = util::GetString(request, "requestId");
    Json found = nullptr;
    WaitFor(
        [&] {
            std::lock_guard lock(mu_);
            for (std::size_t i = before; i < messages_.size(); i++) {
                if (!messages_[i].IsData()) continue;
                Json j = messages_[i].Json();
                if (requestId && util::GetString(j, "requestId") != requestId) continue;
                found = std::move(j);
                return true;
            }
            return false;
        },
        timeout);
    return found;
}

Json ClientPcSim::Exchange(const std::string& text, bool binary, std::chrono::milliseconds timeout) {
    std::size_t before;
    {
        std::lock_guard lock(mu_);
        before = messages_.size();
    }
    if (!SendText(text, binary)) return nullptr;
    Json found = nullptr;
    // There is no matching here: the first data message ends the wait, and one that is not JSON
    // gives null.
    WaitFor(
        [&] {
            std::lock_guard lock(mu_);
            for (std::size_t i = before; i < messages_.size(); i++) {
                if (messages_[i].IsData()) {
                    found = messages_[i].Json();
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::vector<ClientPcSim::Message> ClientPcSim::Messages() const {
    std::lock_guard lock(mu_);
    // Copies under the lock, so the caller can iterate while the reader keeps appending.
    return messages_;
}

std::vector<Json> ClientPcSim::Received(const std::string& cmd) const {
    std::vector<Json> out;
    for (const auto& m : Messages()) {
        if (m.Cmd() == cmd) out.push_back(m.Json());
    }
    return out;
}

void ClientPcSim::ClearMessages() {
    std::lock_guard lock(mu_);
    messages_.clear();
}

bool ClientPcSim::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // pred runs without mu_ held, because the predicates here take mu_ themselves. The 20 ms
        // bound covers a notify that fires between pred and wait_for, so a new frame is seen at
        // most 20 ms late.
        if (pred()) return true;
        if (Clock::now() >= deadline) return false;
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
}

Json ClientPcSim::WaitForCmd(const std::string& cmd, std::size_t count,
                             std::chrono::milliseconds timeout) const {
    Json found = nullptr;
    WaitFor(
        [&] {
            auto got = Received(cmd);
            if (got.size() < count) return false;
            // count is 1-based: count 2 answers got[1].
            found = got[count - 1];
            return true;
        },
        timeout);
    return found;
}

bool ClientPcSim::IsOpen() const {
    std::lock_guard lock(mu_);
    return open_;
}

bool ClientPcSim::WaitClosed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // Tests the flag itself, so a connection that has already ended answers true at once.
    return cv_.wait_for(lock, timeout, [&] { return !open_; });
}

std::optional<ClientPcSim::Clock::time_point> ClientPcSim::ClosedAt() const {
    std::lock_guard lock(mu_);
    return closedAt_;
}

}  // namespace velquon::peers
