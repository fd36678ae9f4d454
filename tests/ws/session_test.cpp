#include "ws/session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/wait.h"
#include "util/io_runner.h"
#include "ws/listener.h"

namespace velquon::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using velquon::testing::kWaitBound;
using velquon::testing::WaitUntil;

// Keeps the one session it opens and tells of a full queue. The message "login" logs the peer in.
struct KeepingHandler : WsHandler {
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<WsSession> session;
    std::vector<std::string> messages;
    std::atomic<int> queueFull{0};
    std::atomic<bool> readEnded{false};
    std::optional<WsReadEnd> end;
    std::vector<std::string> upgradeFailures;

    WsAdmission Admit(const std::string&) override { return WsAdmission::Admit(); }
    void OnUpgradeFailed(const std::string& error) override {
        std::lock_guard lock(mu);
        upgradeFailures.push_back(error);
    }
    void OnOpen(const std::shared_ptr<WsSession>& s) override {
        std::lock_guard lock(mu);
        session = s;
        cv.notify_all();
    }
    void OnMessage(const std::shared_ptr<WsSession>& s, std::string text) override {
        if (text == "login") s->LoggedIn();
        {
            std::lock_guard lock(mu);
            messages.push_back(std::move(text));
            cv.notify_all();
        }
        s->ResumeReading();
    }
    void OnReadEnd(const std::shared_ptr<WsSession>&, const WsReadEnd& e) override {
        std::lock_guard lock(mu);
        end = e;
        readEnded = true;
        cv.notify_all();
    }
    void OnQueueFull(const std::shared_ptr<WsSession>&) override { queueFull++; }

    std::vector<std::string> waitMessages(std::size_t n) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, kWaitBound, [&] { return messages.size() >= n; });
        return messages;
    }

    std::optional<WsReadEnd> waitEnd() {
        std::unique_lock lock(mu);
        cv.wait_for(lock, kWaitBound, [&] { return end.has_value(); });
        return end;
    }

    std::shared_ptr<WsSession> wait() {
        std::unique_lock lock(mu);
        cv.wait_for(lock, kWaitBound, [&] { return session != nullptr; });
        return session;
    }
};

class WsSessionTest : public ::testing::Test {
protected:
    void SetUp() override { io_.Start(); }
    // The handler keeps its session, which keeps the handler: the test breaks that cycle.
    void TearDown() override {
        io_.Stop();
        std::lock_guard lock(handler_->mu);
        handler_->session.reset();
    }

    void start(WsOptions options = {}) {
        if (options.maxMessageBytes == WsOptions{}.maxMessageBytes) options.maxMessageBytes = 4 << 20;
        // The tests queue bursts of megabytes; those of the byte bound set their own.
        if (options.queueBytes == WsOptions{}.queueBytes) options.queueBytes = 0;
        listener_ = std::make_unique<WsListener>(io_.Context(), 0, "/ws", options, handler_);
        ASSERT_TRUE(listener_->Start().ok());
    }

    // A plain client; the session it opens is the handler's.
    std::unique_ptr<websocket::stream<tcp::socket>> connect() {
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(client_io_);
        ws->next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), listener_->Port()));
        ws->read_message_max(8 << 20);
        ws->handshake("127.0.0.1", "/ws");
        return ws;
    }

    static std::shared_ptr<const std::string> text(std::size_t i, std::size_t size) {
        std::string s = std::to_string(i) + ":";
        s.resize(std::max(size, s.size()), static_cast<char>('a' + i % 26));
        return std::make_shared<const std::string>(std::move(s));
    }

    util::IoRunner io_{2};
    asio::io_context client_io_;
    std::shared_ptr<KeepingHandler> handler_ = std::make_shared<KeepingHandler>();
    std::unique_ptr<WsListener> listener_;
};

// Sizes around each of the frame header's length forms.
const std::vector<std::size_t> kSizes = {0, 1, 125, 126, 127, 65535, 65536, 300000};

TEST_F(WsSessionTest, ABurstQueuedAtOnceArrivesWholeAndInOrder) {
    start();
    auto ws = connect();
    auto session = handler_->wait();
    ASSERT_NE(session, nullptr);

    const std::size_t n = 200;
    std::vector<std::shared_ptr<const std::string>> sent;
    for (std::size_t i = 0; i < n; i++) sent.push_back(text(i, kSizes[i % kSizes.size()]));
    for (const auto& m : sent) session->Send(m, WsSession::Overflow::Report);

    for (std::size_t i = 0; i < n; i++) {
        beast::flat_buffer buffer;
        ws->read(buffer);
        ASSERT_TRUE(ws->got_text());
        ASSERT_EQ(beast::buffers_to_string(buffer.data()), *sent[i]) << "message " << i;
    }
    EXPECT_EQ(handler_->queueFull.load(), 0);
}

// The peer's pings are answered while large batches are being written: the pongs must not land
// inside a data frame.
TEST_F(WsSessionTest, PongsToThePeersPingsStayBetweenFrames) {
    start();
    auto ws = connect();
    std::atomic<int> pongs{0};
    ws->control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) pongs++;
    });
    auto session = handler_->wait();
    ASSERT_NE(session, nullptr);

    const std::size_t n = 120;
    std::vector<std::shared_ptr<const std::string>> sent;
    for (std::size_t i = 0; i < n; i++) sent.push_back(text(i, 100000 + i));
    for (const auto& m : sent) session->Send(m, WsSession::Overflow::Report);

    for (std::size_t i = 0; i < n; i++) {
        if (i % 4 == 0) ws->ping({});
        beast::flat_buffer buffer;
        ws->read(buffer);
        ASSERT_EQ(beast::buffers_to_string(buffer.data()), *sent[i]) << "message " << i;
    }
    // The last pongs may come after the last message: more messages bring them in.
    for (int i = 0; i < 50 && pongs.load() < static_cast<int>(n / 4); i++) {
        session->Send(text(n, 10), WsSession::Overflow::Report);
        beast::flat_buffer buffer;
        ws->read(buffer);
        ASSERT_EQ(beast::buffers_to_string(buffer.data()), *text(n, 10));
    }
    EXPECT_EQ(pongs.load(), static_cast<int>(n / 4));
}

TEST_F(WsSessionTest, TheLastMessageFollowsTheQueueAndEndsTheConnection) {
    start();
    auto ws = connect();
    auto session = handler_->wait();
    ASSERT_NE(session, nullptr);
    for (std::size_t i = 0; i < 50; i++) session->Send(text(i, 1000), WsSession::Overflow::Report);
    session->SendLast(text(50, 10));
    session->Send(text(51, 10), WsSession::Overflow::Report);  // after the last: dropped

    for (std::size_t i = 0; i <= 50; i++) {
        beast::flat_buffer buffer;
        ws->read(buffer);
        ASSERT_EQ(beast::buffers_to_string(buffer.data()), *text(i, i == 50 ? 10 : 1000));
    }
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws->read(buffer, ec);
    EXPECT_TRUE(ec);
}

// Messages being written count against the bound as well as those waiting.
TEST_F(WsSessionTest, TheQueueBoundHoldsWhileThePeerDoesNotRead) {
    WsOptions options;
    options.queueCapacity = 8;
    start(options);
    auto ws = connect();
    auto session = handler_->wait();
    ASSERT_NE(session, nullptr);

    // Large enough that the socket buffers fill and the first write stays outstanding.
    const std::size_t n = 40;
    for (std::size_t i = 0; i < n; i++) session->Send(text(i, 1 << 20), WsSession::Overflow::Report);
    // The sends wait on the session's strand ahead of the read that takes this message, so once it
    // has been read every send has been taken or dropped.
    ws->write(asio::buffer(std::string("sync")));
    ASSERT_EQ(handler_->waitMessages(1).size(), 1u);
    const int dropped = handler_->queueFull.load();
    EXPECT_GT(dropped, 0);

    // Whatever was taken arrives whole and in the order it was queued.
    int last = -1;
    for (std::size_t i = 0; i < n - static_cast<std::size_t>(dropped); i++) {
        beast::flat_buffer buffer;
        ws->read(buffer);
        const std::string got = beast::buffers_to_string(buffer.data());
        ASSERT_EQ(got.size(), std::size_t{1} << 20);
        const int id = std::stoi(got.substr(0, got.find(':')));
        EXPECT_GT(id, last);
        last = id;
    }
}

// The read side asks for a small first step and then reads the rest of a longer message: every
// size around the step and the library's own read chunk must arrive whole, also split into
// fragments with a ping between them, and also when the peer writes them back to back so that
// several arrive in one read.
TEST_F(WsSessionTest, MessagesOfEverySizeAndShapeArriveWholeAndInOrder) {
    struct Case {
        std::size_t size;
        std::size_t firstFragment;  // 0: one frame
    };
    const std::vector<Case> cases = {
        {0, 0},   {1, 0},     {255, 0},   {256, 0},      {257, 0},  {511, 0},       {512, 0},
        {513, 0}, {1535, 0},  {1536, 0},  {1537, 0},     {5000, 0}, {300000, 0},    {1, 1},
        {257, 1}, {600, 300}, {4000, 10}, {300000, 256}, {200, 0},  {70000, 65536},
    };
    start();
    auto ws = connect();
    auto session = handler_->wait();
    ASSERT_NE(session, nullptr);

    std::vector<std::string> sent;
    for (std::size_t i = 0; i < cases.size(); i++) {
        std::string m = *text(i, cases[i].size);
        m.resize(cases[i].size);
        if (cases[i].firstFragment == 0) {
            ws->write(asio::buffer(m));
        } else {
            ws->write_some(false, asio::buffer(m.data(), cases[i].firstFragment));
            ws->ping({});
            ws->write_some(
                true, asio::buffer(m.data() + cases[i].firstFragment, m.size() - cases[i].firstFragment));
        }
        sent.push_back(std::move(m));
    }
    const auto got = handler_->waitMessages(sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); i++)
        EXPECT_EQ(got[i], sent[i]) << "case " << i << " (" << cases[i].size << " bytes)";
}

// A peer that never finishes its upgrade request is closed once the handshake time is up.
TEST_F(WsSessionTest, AnUnfinishedUpgradeRequestIsClosed) {
    const std::vector<std::string> sent = {"", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n"};
    WsOptions options;
    options.handshakeTimeout = 200ms;
    start(options);
    for (const auto& bytes : sent) {
        tcp::socket s(client_io_);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), listener_->Port()));
        if (!bytes.empty()) asio::write(s, asio::buffer(bytes));
        // Bounded by a receive timeout so a session that never closes fails instead of hanging.
        timeval tv{20, 0};
        ASSERT_EQ(::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
        char buf[256];
        EXPECT_EQ(::recv(s.native_handle(), buf, sizeof buf, 0), 0)
            << "after sending " << bytes.size() << " bytes";
    }
    EXPECT_EQ(handler_->session, nullptr);
}

// Writes go out at once while the peer keeps up; a peer that stops reading leaves a write waiting,
// and the write deadline closes its connection. Both ways of queueing.
TEST_F(WsSessionTest, APeerThatStopsReadingIsClosedAtTheWriteDeadline) {
    for (bool many : {false, true}) {
        SCOPED_TRACE(many ? "SendMany" : "Send");
        handler_->readEnded = false;
        {
            std::lock_guard lock(handler_->mu);
            handler_->session.reset();
        }
        WsOptions options;
        options.writeWait = 300ms;
        start(options);
        auto ws = connect();
        auto session = handler_->wait();
        ASSERT_NE(session, nullptr);

        // It reads the first ones, then no more.
        session->Send(text(0, 10), WsSession::Overflow::Report);
        beast::flat_buffer buffer;
        ws->read(buffer);
        ASSERT_EQ(beast::buffers_to_string(buffer.data()), *text(0, 10));
        std::vector<std::shared_ptr<const std::string>> big;
        for (std::size_t i = 1; i <= 16; i++) big.push_back(text(i, 1 << 20));
        if (many) {
            session->SendMany(big, WsSession::Overflow::Report);
        } else {
            for (const auto& m : big) session->Send(m, WsSession::Overflow::Report);
        }
        EXPECT_TRUE(WaitUntil([&] { return handler_->readEnded.load(); }));
        listener_.reset();
    }
}

// A client on a plain socket, for bytes a library client would never send or would hide.
class RawPeer {
public:
    explicit RawPeer(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }

    static std::string Request(const std::string& extra = "Sec-WebSocket-Version: 13\r\n") {
        return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
               extra + "\r\n";
    }

    bool Send(const std::string& bytes) {
        return connected_ &&
               ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // The answer's head, up to its empty line; what follows stays for ReadFrame.
    std::string ReadHead() {
        while (in_.find("\r\n\r\n") == std::string::npos && fill()) {
        }
        const std::size_t end = in_.find("\r\n\r\n");
        if (end == std::string::npos) return std::exchange(in_, {});
        std::string head = in_.substr(0, end + 4);
        in_.erase(0, end + 4);
        return head;
    }

    struct Frame {
        int opcode = -1;  // -1: the connection ended first
        std::string payload;
    };

    // One server frame: unmasked, whole.
    Frame ReadFrame() {
        for (;;) {
            if (in_.size() >= 2) {
                std::size_t len = static_cast<unsigned char>(in_[1]) & 0x7F, at = 2;
                if (len == 126 && in_.size() >= 4) {
                    len = (std::size_t(static_cast<unsigned char>(in_[2])) << 8) |
                          static_cast<unsigned char>(in_[3]);
                    at = 4;
                }
                if (len != 126 && len != 127 && in_.size() >= at + len) {
                    Frame f{static_cast<unsigned char>(in_[0]) & 0x0F, in_.substr(at, len)};
                    EXPECT_EQ(static_cast<unsigned char>(in_[1]) & 0x80, 0)
                        << "a masked frame from the server";
                    in_.erase(0, at + len);
                    return f;
                }
            }
            if (!fill()) return {};
        }
    }

    // Everything up to the end of the stream.
    std::string ReadAll() {
        while (fill()) {
        }
        return std::exchange(in_, {});
    }

    // Whether the server ended its side (no bytes left, end of stream).
    bool Ended() { return in_.empty() && !fill(); }

    void Close() {
        ::close(fd_);
        fd_ = -1;
    }

    static std::string Masked(uint8_t first, const std::string& payload, bool mask = true) {
        std::string out;
        out.push_back(static_cast<char>(first));
        const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
        const unsigned char bit = mask ? 0x80 : 0;
        if (payload.size() < 126) {
            out.push_back(static_cast<char>(bit | payload.size()));
        } else {
            out.push_back(static_cast<char>(bit | 126));
            out.push_back(static_cast<char>(payload.size() >> 8));
            out.push_back(static_cast<char>(payload.size() & 0xFF));
        }
        if (mask) out.append(reinterpret_cast<const char*>(key), 4);
        for (std::size_t i = 0; i < payload.size(); i++)
            out.push_back(static_cast<char>(payload[i] ^ (mask ? key[i % 4] : 0)));
        return out;
    }

    static std::string Code(uint16_t code, const std::string& reason = "") {
        return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
    }

private:
    bool fill() {
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string in_;
};

// The upgrade is answered with the standard's accept key for the standard's example key; a request
// the upgrade cannot take is refused with the reason and reported. Byte for byte what the library's
// own upgrade answered.
TEST_F(WsSessionTest, TheUpgradeIsAnsweredOrRefusedAsTheProtocolSays) {
    struct Case {
        std::string request;
        std::string answer;  // the whole answer (up to the end of the stream when refused)
        bool refused = false;
    };
    const std::string server = std::string("Server: ") + BOOST_BEAST_VERSION_STRING + "\r\n";
    const std::string switching =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n" +
        server + "\r\n";
    auto refusal = [&](const std::string& status, const std::string& fields, const std::string& body) {
        return status + "\r\n" + fields + "Content-Length: " + std::to_string(body.size()) + "\r\n" + server +
               "\r\n" + body;
    };
    const std::vector<Case> cases = {
        {RawPeer::Request(), switching},
        {RawPeer::Request("Sec-WebSocket-Version: 13\r\nExpect: 100-continue\r\n"),
         "HTTP/1.1 100 Continue\r\n" + server + "Content-Length: 0\r\n\r\n" + switching},
        {RawPeer::Request("Sec-WebSocket-Version: 8\r\n"),
         refusal("HTTP/1.1 426 Upgrade Required", "Sec-WebSocket-Version: 13\r\n",
                 "The WebSocket handshake Sec-WebSocket-Version field is invalid"),
         true},
        {RawPeer::Request(""),
         refusal("HTTP/1.1 400 Bad Request", "",
                 "The WebSocket handshake Sec-WebSocket-Version field is missing"),
         true},
        {"GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
         refusal("HTTP/1.1 400 Bad Request", "", "The WebSocket handshake Host field is missing"), true},
        {"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n",
         refusal("HTTP/1.1 400 Bad Request", "",
                 "The WebSocket handshake Sec-WebSocket-Key field is missing"),
         true},
    };
    start();
    std::size_t refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        RawPeer peer(listener_->Port());
        ASSERT_TRUE(peer.Send(c.request));
        std::string got;
        if (c.refused) {
            refused++;
            got = peer.ReadAll();
        } else {
            while (got.size() < c.answer.size()) {
                const std::string head = peer.ReadHead();
                if (head.empty()) break;
                got += head;
            }
        }
        EXPECT_EQ(got, c.answer);
    }
    WaitUntil([&] {
        std::lock_guard lock(handler_->mu);
        return handler_->upgradeFailures.size() >= refused;
    });
    std::lock_guard lock(handler_->mu);
    EXPECT_EQ(handler_->upgradeFailures.size(), refused);
}

// Faults in the peer's frames fail the connection with a close frame of their code; a close frame
// from the peer is answered with its code. Either way the server then ends its side, and the read
// loop's end tells what happened once the peer has gone.
TEST_F(WsSessionTest, TheReadSideEndsWithTheCloseFrameItsCauseCalls) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string answer;  // the server's close payload
        bool closeFrame;
        int closeCode;
        std::string error;
    };
    using P = RawPeer;
    const std::vector<Case> cases = {
        {"unmasked", P::Masked(0x81, "hi", false), P::Code(1002), false, 0, "frame was unmasked"},
        {"reserved bits", P::Masked(0xC1, "hi"), P::Code(1002), false, 0, "illegal reserved bits"},
        {"past the cap", P::Masked(0x81, std::string(1001, 'x')), P::Code(1009), false, 0,
         "exceeded the locally configured limit"},
        {"invalid close code", P::Masked(0x88, P::Code(1005)), P::Code(1002), false, 0,
         "reason code was invalid"},
        {"close", P::Masked(0x88, P::Code(1000)), P::Code(1000), true, 1000, "websocket: close 1000"},
        {"close with a reason", P::Masked(0x88, P::Code(4001, "gone")), P::Code(4001), true, 4001,
         "websocket: close 4001: gone"},
        {"close without a code", P::Masked(0x88, ""), P::Code(1000), true, 1005, "websocket: close 1005"},
        {"close after a message", P::Masked(0x81, "{}") + P::Masked(0x88, P::Code(1001)), P::Code(1001), true,
         1001, "websocket: close 1001"},
    };
    WsOptions options;
    options.maxMessageBytes = 1000;
    start(options);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(handler_->mu);
            handler_->session.reset();
            handler_->end.reset();
        }
        RawPeer peer(listener_->Port());
        ASSERT_TRUE(peer.Send(P::Request()));
        ASSERT_EQ(peer.ReadHead().rfind("HTTP/1.1 101", 0), 0u);
        ASSERT_TRUE(peer.Send(c.bytes));
        const RawPeer::Frame f = peer.ReadFrame();
        EXPECT_EQ(f.opcode, 0x8);
        EXPECT_EQ(f.payload, c.answer);
        EXPECT_TRUE(peer.Ended());
        peer.Close();
        const auto end = handler_->waitEnd();
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->closeFrame, c.closeFrame);
        EXPECT_EQ(end->closeCode, c.closeCode);
        if (!c.error.empty()) {
            EXPECT_NE(end->error.find(c.error), std::string::npos) << end->error;
        }
    }
}

// A closed queue writes what was queued, then its close frame, and waits for the peer's answer.
TEST_F(WsSessionTest, AClosedQueueEndsWithItsCloseFrameAndThePeersAnswer) {
    start();
    auto ws = connect();
    auto session = handler_->wait();
    ASSERT_NE(session, nullptr);
    session->Send(text(1, 10), WsSession::Overflow::Report);
    session->CloseAfterQueued(4000, "kicked");
    session->Send(text(2, 10), WsSession::Overflow::Report);  // after the close: dropped

    beast::flat_buffer buffer;
    ws->read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), *text(1, 10));
    beast::error_code ec;
    ws->read(buffer, ec);  // the library answers the close frame
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(ws->reason().code, 4000);
    EXPECT_EQ(std::string(ws->reason().reason.data(), ws->reason().reason.size()), "kicked");
    const auto end = handler_->waitEnd();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->closeFrame);
    EXPECT_EQ(end->closeCode, 4000);
}

// A peer that does not keep up with what is sent to it holds no more than the byte bound, whatever
// the rule for a full queue: what waits is dropped, and the connection ends with a close frame
// that says why, after the messages already on their way, which arrive whole and in order.
TEST_F(WsSessionTest, TheByteBoundEndsAConnectionThatFallsBehindWithItsCloseCode) {
    const std::vector<std::pair<const char*, WsSession::Overflow>> rules = {
        {"drop", WsSession::Overflow::Drop},
        {"report", WsSession::Overflow::Report},
        {"close", WsSession::Overflow::Close},
    };
    WsOptions options;
    options.queueCapacity = 1000;
    options.queueBytes = 1 << 20;
    start(options);
    for (const auto& [name, rule] : rules) {
        SCOPED_TRACE(name);
        velquon::testing::LogCapture log;
        {
            std::lock_guard lock(handler_->mu);
            handler_->session.reset();
        }
        auto ws = connect();
        auto session = handler_->wait();
        ASSERT_NE(session, nullptr);

        // Far more than the socket buffers and the bound take together.
        const std::size_t n = 160;
        for (std::size_t i = 0; i < n; i++) session->Send(text(i, 256 << 10), rule);
        ASSERT_EQ(
            log.WaitFor({"[WARN]", "WebSocket发送队列超出字节上限", "\"limit\":1048576"}, 1, kWaitBound), 1u);

        std::size_t got = 0;
        for (;;) {
            beast::flat_buffer buffer;
            beast::error_code ec;
            ws->read(buffer, ec);
            if (ec) {
                EXPECT_EQ(ec, websocket::error::closed) << ec.message();
                break;
            }
            ASSERT_EQ(beast::buffers_to_string(buffer.data()), *text(got, 256 << 10)) << "message " << got;
            got++;
        }
        EXPECT_GT(got, 0u);
        EXPECT_LT(got, n);
        EXPECT_EQ(ws->reason().code, kQueueOverflowCode);
        EXPECT_EQ(std::string(ws->reason().reason.data(), ws->reason().reason.size()),
                  "send queue over 1048576 bytes");
        EXPECT_EQ(handler_->queueFull.load(), 0);
    }
}

// The bound is on what piles up: a message larger than it still goes out when nothing waits.
TEST_F(WsSessionTest, AMessageLargerThanTheByteBoundGoesOutAlone) {
    WsOptions options;
    options.queueBytes = 1000;
    start(options);
    auto ws = connect();
    auto session = handler_->wait();
    ASSERT_NE(session, nullptr);
    for (std::size_t i = 0; i < 3; i++) {
        session->Send(text(i, 5000), WsSession::Overflow::Report);
        beast::flat_buffer buffer;
        ws->read(buffer);
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), *text(i, 5000));
    }
}

// A login lifts the small pre-login cap from the very next message, even one that came in the
// same read as the login itself.
TEST_F(WsSessionTest, TheMessageRightBehindALoginHasTheLargerCap) {
    struct Case {
        const char* name;
        std::string first;
        bool readOn;  // the second message is read; else the cap ends the connection
    };
    const std::vector<Case> cases = {
        {"behind a login", "login", true},
        {"behind another message", "hello", false},
    };
    WsOptions options;
    options.preLoginMessageBytes = 100;
    start(options);
    const std::string big(1000, 'b');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(handler_->mu);
            handler_->session.reset();
            handler_->messages.clear();
            handler_->end.reset();
        }
        RawPeer peer(listener_->Port());
        ASSERT_TRUE(peer.Send(RawPeer::Request()));
        ASSERT_EQ(peer.ReadHead().rfind("HTTP/1.1 101", 0), 0u);
        ASSERT_TRUE(peer.Send(RawPeer::Masked(0x81, c.first) + RawPeer::Masked(0x81, big)));
        if (c.readOn) {
            EXPECT_EQ(handler_->waitMessages(2), (std::vector<std::string>{c.first, big}));
        } else {
            const RawPeer::Frame f = peer.ReadFrame();
            EXPECT_EQ(f.opcode, 0x8);
            EXPECT_EQ(f.payload, RawPeer::Code(1009));
            EXPECT_EQ(handler_->waitMessages(1), std::vector<std::string>{c.first});
        }
    }
}

}  // namespace
}  // namespace velquon::ws
