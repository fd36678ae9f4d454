#include "server/ws_session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/io_runner.h"

namespace velquon::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Keeps the one session it opens and tells of a full queue.
struct KeepingHandler : WsHandler {
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<WsSession> session;
    std::vector<std::string> messages;
    std::atomic<int> queueFull{0};
    std::atomic<bool> readEnded{false};

    WsAdmission Admit(const std::string&) override { return WsAdmission::Admit(); }
    void OnUpgradeFailed(const std::string&) override {}
    void OnOpen(const std::shared_ptr<WsSession>& s) override {
        std::lock_guard lock(mu);
        session = s;
        cv.notify_all();
    }
    void OnMessage(const std::shared_ptr<WsSession>& s, std::string text) override {
        {
            std::lock_guard lock(mu);
            messages.push_back(std::move(text));
            cv.notify_all();
        }
        s->ResumeReading();
    }
    void OnReadEnd(const std::shared_ptr<WsSession>&, const WsReadEnd&) override { readEnded = true; }
    void OnQueueFull(const std::shared_ptr<WsSession>&) override { queueFull++; }

    std::vector<std::string> waitMessages(std::size_t n) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 10s, [&] { return messages.size() >= n; });
        return messages;
    }

    std::shared_ptr<WsSession> wait() {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 5s, [&] { return session != nullptr; });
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
        options.maxMessageBytes = 4 << 20;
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
    // Every send has been handled once the count stops moving.
    int dropped = -1;
    for (int i = 0; i < 100 && handler_->queueFull.load() != dropped; i++) {
        dropped = handler_->queueFull.load();
        std::this_thread::sleep_for(200ms);
    }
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
        for (int i = 0; i < 200 && !handler_->readEnded; i++) std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(handler_->readEnded.load());
        listener_.reset();
    }
}

}  // namespace
}  // namespace velquon::server
