/*
 * Test peers that talk to the controller over the network: a one-shot UDP discovery query, and a
 * terminal that speaks WebSocket through its own framing code. Connect sends the upgrade request
 * and reads the answer on the caller's thread. On a 101 it hands any bytes read past the header to
 * a reader thread running readLoop, which parses frames, answers pings and close frames, and
 * appends each whole data message to messages_. The test thread and the reader share messages_,
 * the flags and the close record under mu_, and cv_ wakes WaitFor, WaitClosed and a paused reader.
 * Frames from both threads go out through writeFrame, which holds writeMu_ so they never
 * interleave on the socket.
 */
#include "peers/terminal_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

namespace velquon::peers {

namespace {

// Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a write to a closed peer
// return false instead of raising SIGPIPE, and an error or a zero-byte send also ends it with
// false.
bool sendAll(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Waits for readable data until the deadline; false on time-out.
bool waitReadable(int fd, SimClock::time_point deadline) {
    for (;;) {
        // Recomputes the remaining milliseconds on every pass, so a poll interrupted by a signal
        // (EINTR) retries without stretching the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SimClock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// From the given IPv4 source address when one is given.
int connectTo(const std::string& host, uint16_t port, const std::string& source = "") {
    sockaddr_in6 a6{};
    sockaddr_in a4{};
    const sockaddr* addr = nullptr;
    socklen_t len = 0;
    int family = AF_INET;
    // Only numeric literals are accepted, with IPv4 tried before IPv6; a host name returns -1
    // without any lookup.
    if (::inet_pton(AF_INET, host.c_str(), &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        addr = reinterpret_cast<const sockaddr*>(&a4);
        len = sizeof(a4);
    } else if (::inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        addr = reinterpret_cast<const sockaddr*>(&a6);
        len = sizeof(a6);
        family = AF_INET6;
    } else {
        return -1;
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Binding to port 0 of the source address lets the system pick the port. A source address
    // works only with an IPv4 host; with an IPv6 host or an unparsable source, the socket is
    // closed and -1 returned.
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (family != AF_INET || ::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    if (::connect(fd, addr, len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string lower(std::string s) {
    // The unsigned char cast keeps std::tolower defined for bytes above 127.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// A message without a string "type" field, including one that is not JSON, has the empty type.
std::string TerminalMessage::type() const { return util::GetString(json, "type").value_or(""); }

// Returns nullopt when host is not an IPv4 literal, the send fails or nothing arrives within the
// timeout; otherwise only the first datagram is read, whoever sent it.
std::optional<DiscoveryReply> DiscoverSubControl(uint16_t port, std::chrono::milliseconds timeout,
                                                 const std::string& host, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1 ||
        ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::optional<DiscoveryReply> out;
    if (waitReadable(fd, SimClock::now() + timeout)) {
        char buf[2048];
        sockaddr_in from{};
        socklen_t fromLen = sizeof(from);
        // A datagram longer than the 2048-byte buffer is cut to its first 2048 bytes.
        ssize_t n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n >= 0) {
            DiscoveryReply r;
            char addr[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof(addr));
            r.fromAddress = addr;
            r.fromPort = ntohs(from.sin_port);
            r.text.assign(buf, static_cast<std::size_t>(n));
            // A reply that does not parse keeps its raw text and gets a discarded Json body.
            r.body = util::ParseJson(r.text).value_or(util::Json::value_t::discarded);
            out = std::move(r);
        }
    }
    ::close(fd);
    return out;
}

// PauseReading(false) wakes a reader blocked on the pause, and Drop's shutdown makes its recv
// return, so the join does not wait on a blocked reader; the fd is closed only after the reader
// has stopped.
TerminalSimulator::~TerminalSimulator() {
    PauseReading(false);
    Drop();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
}

HandshakeResult TerminalSimulator::Connect(uint16_t port, const std::string& host, const std::string& path,
                                           std::chrono::milliseconds timeout) {
    HandshakeResult result;
    // On failure fd_ stays -1, so later sends return false and the destructor has nothing to
    // close.
    fd_ = connectTo(host, port, source_);
    if (fd_ < 0) {
        result.error = "connect failed";
        return result;
    }
    // An IPv6 literal, recognised by its colon, is bracketed in the Host header; for example, ::1
    // with port 8080 gives [::1]:8080.
    std::string hostHeader = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + hostHeader + ":" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                      "Origin: http://somewhere.example\r\n\r\n";
    if (!sendAll(fd_, req)) {
        result.error = "send failed";
        return result;
    }

    const auto deadline = SimClock::now() + timeout;
    std::string buf;
    std::size_t headerEnd = std::string::npos;
    // Reads until the blank line that ends the headers; recv may deliver the headers in pieces, or
    // together with frames that follow them.
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!waitReadable(fd_, deadline)) {
            result.error = "no answer";
            return result;
        }
        char tmp[4096];
        ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
        if (n <= 0) {
            result.error = "closed before the answer";
            return result;
        }
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    std::string head = buf.substr(0, headerEnd);
    std::string rest = buf.substr(headerEnd + 4);
    auto sp = head.find(' ');
    // The status is the number after the first space of the status line; for example, "HTTP/1.1
    // 403 Forbidden" gives 403. With no space it stays 0.
    if (sp != std::string::npos) result.status = std::atoi(head.c_str() + sp + 1);
    // On a refused upgrade the body is collected and the socket closed, and no reader thread is
    // started.
    if (!result.ok()) {
        std::size_t contentLength = std::string::npos;
        auto lh = lower(head);
        if (auto p = lh.find("\r\ncontent-length:"); p != std::string::npos) {
            // 17 is the length of "\r\ncontent-length:", matched in the lowered head so any
            // capitalisation counts; strtoul skips the spaces after the colon.
            contentLength = std::strtoul(lh.c_str() + p + 17, nullptr, 10);
        }
        // Without a Content-Length, contentLength stays npos, so this reads until the peer closes
        // or the deadline passes, and substr then keeps all of it.
        while (rest.size() < contentLength && waitReadable(fd_, deadline)) {
            char tmp[4096];
            ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
            if (n <= 0) break;
            rest.append(tmp, static_cast<std::size_t>(n));
        }
        result.body = rest.substr(0, contentLength);
        ::close(fd_);
        fd_ = -1;
        return result;
    }
    // rest holds any frame bytes that came in the same reads as the header; passing them to
    // readLoop gets them parsed before anything new is read.
    reader_ = std::thread([this, rest] { readLoop(rest); });
    return result;
}

void TerminalSimulator::SetAnswerPings(bool answer) {
    std::lock_guard lock(mu_);
    answerPings_ = answer;
}

void TerminalSimulator::PauseReading(bool paused) {
    {
        std::lock_guard lock(mu_);
        paused_ = paused;
    }
    cv_.notify_all();
}

// Builds one final (FIN set) frame; the 0x80 in the second byte marks the payload as masked, as
// client frames are.
bool TerminalSimulator::writeFrame(uint8_t opcode, const std::string& payload) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    // Length encoding: below 126, the length fits in the second byte. Up to 65535, the byte is 126
    // followed by a 16-bit big-endian length; for example, 300 gives 0xFE 0x01 0x2C. Longer
    // payloads use 127 and a 64-bit length.
    if (n < 126) {
        frame.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xff));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; i--)
            frame.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff));
    }
    // The masking key is drawn fresh for each frame; the thread_local generator gives the test
    // thread and the reader thread each their own.
    uint32_t mask = rng();
    char key[4];
    std::memcpy(key, &mask, 4);
    frame.append(key, 4);
    const std::size_t start = frame.size();
    frame += payload;
    for (std::size_t i = 0; i < n; i++) frame[start + i] = static_cast<char>(frame[start + i] ^ key[i % 4]);
    // The reader thread also writes pongs and the close echo, so writeMu_ keeps whole frames from
    // interleaving and orders them with Drop's shutdown.
    std::lock_guard lock(writeMu_);
    return fd_ >= 0 && sendAll(fd_, frame);
}

bool TerminalSimulator::Send(const util::Json& message) { return SendText(util::Dump(message)); }

bool TerminalSimulator::SendText(const std::string& text) { return writeFrame(0x1, text); }

// The code goes out big-endian; for example, 1000 becomes 0x03 0xE8. Code 0 sends a close frame
// with no payload.
bool TerminalSimulator::SendClose(uint16_t code) {
    std::string payload;
    if (code != 0) {
        payload.push_back(static_cast<char>(code >> 8));
        payload.push_back(static_cast<char>(code & 0xff));
    }
    return writeFrame(0x8, payload);
}

void TerminalSimulator::Drop() {
    // shutdown rather than close keeps fd_ valid for the reader thread while making its recv
    // return, so the reader ends and marks the connection closed.
    std::lock_guard lock(writeMu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::optional<util::Json> TerminalSimulator::Login(const std::string& username, const std::string& password,
                                                   std::chrono::milliseconds timeout) {
    // Returns nullopt when the auth frame cannot be sent or no auth_result arrives before the
    // timeout.
    if (!Send(util::Json{{"cmd", "auth"}, {"username", username}, {"password", password}}))
        return std::nullopt;
    auto m = WaitFor("auth_result", timeout);
    if (!m) return std::nullopt;
    return m->json;
}

std::optional<TerminalMessage> TerminalSimulator::WaitFor(const std::string& type,
                                                          std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<TerminalMessage> found;
    // Each type has its own cursor into messages_, so repeated calls return successive messages of
    // that type, each once. The scan moves this cursor past messages of other types, which their
    // own cursors still see, and a closed connection ends the wait early.
    cv_.wait_for(lock, timeout, [&] {
        std::size_t& cursor = cursors_[type];
        for (; cursor < messages_.size(); cursor++) {
            if (messages_[cursor].type() == type) {
                found = messages_[cursor++];
                return true;
            }
        }
        return closed_;
    });
    // On a timeout or close with nothing found, the rest of messages_ is scanned once more from
    // the cursor under the same lock.
    if (!found) {
        // The connection may have closed after the message arrived.
        std::size_t& cursor = cursors_[type];
        for (; cursor < messages_.size(); cursor++) {
            if (messages_[cursor].type() == type) return messages_[cursor++];
        }
    }
    return found;
}

// Returns a copy, so the caller can read it while the reader keeps appending.
std::vector<TerminalMessage> TerminalSimulator::Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
}

std::vector<TerminalMessage> TerminalSimulator::MessagesOfType(const std::string& type) const {
    std::lock_guard lock(mu_);
    std::vector<TerminalMessage> out;
    for (const auto& m : messages_) {
        if (m.type() == type) out.push_back(m);
    }
    return out;
}

bool TerminalSimulator::WaitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

bool TerminalSimulator::IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

std::optional<SimClock::time_point> TerminalSimulator::ClosedAt() const {
    std::lock_guard lock(mu_);
    return closedAt_;
}

std::optional<int> TerminalSimulator::CloseFrameCode() const {
    std::lock_guard lock(mu_);
    return closeCode_;
}

int TerminalSimulator::PingsReceived() const {
    std::lock_guard lock(mu_);
    return pings_;
}

// Only the first call sets closedAt_ and wakes waiters; later calls return at once.
void TerminalSimulator::markClosed() {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        closedAt_ = SimClock::now();
    }
    cv_.notify_all();
}

// buf starts with the bytes Connect read past the handshake header. The outer loop alternates
// between parsing every complete frame in buf and blocking in recv for more. It ends when recv
// returns 0 or an error, which a Drop, a received close frame or the peer closing brings about.
void TerminalSimulator::readLoop(std::string buf) {
    std::string message;  // a fragmented data message being collected
    for (;;) {
        // Parse every whole frame in the buffer.
        for (;;) {
            if (buf.size() < 2) break;
            const auto b0 = static_cast<uint8_t>(buf[0]);
            const auto b1 = static_cast<uint8_t>(buf[1]);
            std::size_t header = 2;
            uint64_t len = b1 & 0x7f;
            // Extended lengths: 126 takes the next two bytes, so 0x01 0x2C gives 300 with a 4-byte
            // header, and 127 takes the next eight. A frame whose length bytes have not all
            // arrived waits for more data.
            if (len == 126) {
                if (buf.size() < 4) break;
                len =
                    (static_cast<uint64_t>(static_cast<uint8_t>(buf[2])) << 8) | static_cast<uint8_t>(buf[3]);
                header = 4;
            } else if (len == 127) {
                if (buf.size() < 10) break;
                len = 0;
                for (int i = 0; i < 8; i++) len = (len << 8) | static_cast<uint8_t>(buf[2 + i]);
                header = 10;
            }
            const bool masked = (b1 & 0x80) != 0;
            // A masked frame carries a 4-byte key after the length, which is XORed back over the
            // payload; an unmasked frame is used as it is.
            if (masked) header += 4;
            // A frame not yet fully received stays in buf untouched until the next recv adds the
            // rest.
            if (buf.size() < header + len) break;
            std::string payload = buf.substr(header, len);
            if (masked) {
                for (std::size_t i = 0; i < payload.size(); i++) payload[i] ^= buf[header - 4 + (i % 4)];
            }
            buf.erase(0, header + len);

            const uint8_t opcode = b0 & 0x0f;
            const bool fin = (b0 & 0x80) != 0;
            // Pings are counted whether or not they are answered. answerPings_ is read under mu_,
            // but the pong is written after mu_ is released, so no socket write happens under mu_.
            if (opcode == 0x9) {
                bool answer;
                {
                    std::lock_guard lock(mu_);
                    pings_++;
                    answer = answerPings_;
                }
                if (answer) writeFrame(0xA, payload);
            } else if (opcode == 0x8) {
                // A close frame shorter than two bytes has no code and is recorded as 1005.
                int code = payload.size() >= 2
                               ? (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1])
                               : 1005;
                {
                    std::lock_guard lock(mu_);
                    closeCode_ = code;
                }
                // Echoes the received code back, or sends an empty close, then shuts the socket
                // down so the next recv returns and the loop ends.
                writeFrame(0x8, payload.substr(0, 2));
                std::lock_guard lock(writeMu_);
                ::shutdown(fd_, SHUT_RDWR);
            } else if (opcode == 0x1 || opcode == 0x2 || opcode == 0x0) {
                // Continuation frames (opcode 0) extend the text or binary message begun before
                // them, and the message is complete only at the frame with FIN set. Pongs and
                // other opcodes are dropped.
                message += payload;
                if (fin) {
                    TerminalMessage m;
                    m.at = SimClock::now();
                    m.text = std::move(message);
                    // Text that is not JSON gets a null Json, so its type() is empty.
                    m.json = util::ParseJson(m.text).value_or(util::Json());
                    message.clear();
                    {
                        std::lock_guard lock(mu_);
                        messages_.push_back(std::move(m));
                    }
                    cv_.notify_all();
                }
            }
        }
        {
            std::unique_lock lock(mu_);
            // While paused, the reader stops calling recv, so unread data piles up in the socket
            // buffers; PauseReading's notify wakes it.
            cv_.wait(lock, [&] { return !paused_; });
        }
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    markClosed();
}

}  // namespace velquon::peers
