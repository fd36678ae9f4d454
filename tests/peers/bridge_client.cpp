/*
 * Implements a WebSocket test client for the host's page bridge, plus the helper that writes the
 * bridge token file. Connect does a blocking connect and handshake, then starts a read loop and a
 * thread that runs the io_context. After that, only the io thread touches the stream. The read
 * loop files each JSON frame under mu, as an event or as an answer by id, and wakes waiters
 * through cv. Senders post their frame to the io thread and block until its write completes. Close
 * posts a shutdown that ends the read and the writes, then joins the runner.
 */
#include "peers/bridge_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velquon::peers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The stream is touched only on the thread that runs io: the read loop and one write chain there,
// callers hand their frames over and wait for the write to finish.
struct BridgeClient::Impl : std::enable_shared_from_this<BridgeClient::Impl> {
    asio::io_context io;
    // Keeps the loop running after the host has closed, so a late send still gets its answer.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::unique_ptr<websocket::stream<tcp::socket>> ws;
    std::thread runner;

    // A frame waiting to be written, with the promise its sender is blocked on.
    struct Outgoing {
        std::string text;
        std::promise<bool> sent;
    };
    std::deque<std::shared_ptr<Outgoing>> outgoing;  // io thread only
    bool shutDown = false;                           // io thread only

    std::mutex mu;
    std::condition_variable cv;
    // Answers keyed by call id. They stay after being read, so a second wait for the same id gets
    // the same answer.
    std::map<int64_t, util::Json> answers;
    // Events in the order they arrived, with the data of each (null when the frame had no "data").
    std::vector<std::pair<std::string, util::Json>> events;
    // Starts at 1 and is taken under mu, so calls from different threads get distinct ids.
    int64_t nextId = 1;
    bool closed = false;
    // Set only when the read ended with a close frame; otherwise it keeps code 0 and an empty
    // reason.
    BridgeClose closedBy;

    // Each read gets a fresh buffer. The handler holds both the buffer and the Impl, so neither is
    // freed while the read is pending.
    void startReading() {
        auto buf = std::make_shared<beast::flat_buffer>();
        ws->async_read(*buf, [self = shared_from_this(), buf](beast::error_code ec, std::size_t) {
            self->onRead(ec, *buf);
        });
    }

    void onRead(beast::error_code ec, beast::flat_buffer& buf) {
        if (ec) {
            std::lock_guard lock(mu);
            // Only a close frame carries a code and reason. Any other read error just marks the
            // connection as closed.
            if (ec == websocket::error::closed) {
                closedBy.code = ws->reason().code;
                closedBy.reason = std::string(ws->reason().reason.data(), ws->reason().reason.size());
            }
            closed = true;
            cv.notify_all();
            return;
        }
        // A frame that does not parse as JSON is dropped, and reading goes on. A frame with an
        // "event" string is filed as an event, even if it also has an id.
        if (auto msg = util::ParseJson(beast::buffers_to_string(buf.data()))) {
            std::lock_guard lock(mu);
            if (auto ev = util::GetString(*msg, "event")) {
                events.emplace_back(*ev, msg->contains("data") ? (*msg)["data"] : util::Json());
            } else if (auto id = util::GetInt(*msg, "id")) {
                answers[*id] = *msg;
            }
            cv.notify_all();
        }
        startReading();
    }

    // From any thread; true once the frame is written.
    bool send(std::string text) {
        auto out = std::make_shared<Outgoing>();
        out->text = std::move(text);
        auto sent = out->sent.get_future();
        // The queue belongs to the io thread. If nothing is in flight (the frame is alone in the
        // queue), the write chain is started here; otherwise the running chain picks it up.
        asio::post(io, [self = shared_from_this(), out] {
            if (self->shutDown) {
                out->sent.set_value(false);
                return;
            }
            self->outgoing.push_back(out);
            if (self->outgoing.size() == 1) self->writeNext();
        });
        // Blocks until the io thread has written or refused the frame. For that reason it must not
        // be called on the io thread, where the posted step could never run.
        return sent.get();
    }

    void writeNext() {
        auto& front = outgoing.front();
        ws->async_write(asio::buffer(front->text),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            // A failed write still settles the sender's promise with false. The
                            // chain then goes on to the next queued frame.
                            self->outgoing.front()->sent.set_value(!ec);
                            self->outgoing.pop_front();
                            if (!self->outgoing.empty()) self->writeNext();
                        });
    }

    // Ending the TCP connection ends the read and any write in flight.
    void shutdown() {
        // From here on, new sends are refused. Releasing the work guard lets run() return once the
        // pending read and writes fail on the closed socket.
        shutDown = true;
        work.reset();
        beast::error_code ignored;
        ws->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    }
};

std::vector<std::string> BridgeTokenArgs(const std::filesystem::path& dir, const std::string& token) {
    const std::string file = (dir / "bridge-token").string();
    // O_NOFOLLOW refuses a symbolic link at the path, O_TRUNC drops any longer old token, and new
    // files are created with mode 0600.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + file);
    // An older file of a looser mode keeps its mode through O_CREAT.
    bool ok = ::fchmod(fd, 0600) == 0 &&
              ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
    ::close(fd);
    // A short write counts as failure too, so a partly written token is never handed to the host.
    if (!ok) throw std::runtime_error("cannot write " + file);
    return {"--bridge-token-file", file};
}

BridgeClient::BridgeClient() : impl_(std::make_shared<Impl>()) {}

BridgeClient::~BridgeClient() { Close(); }

int BridgeClient::Connect(uint16_t port, const std::string& token, const std::string& origin) {
    impl_->ws = std::make_unique<websocket::stream<tcp::socket>>(impl_->io);
    beast::error_code ec;
    // The connection is a blocking one to the loopback address. A failure returns 0, because there
    // is no HTTP status to report.
    impl_->ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return 0;
    websocket::response_type res;
    // Frames up to 64 << 20 = 67108864 bytes are accepted.
    impl_->ws->read_message_max(64 << 20);
    if (!origin.empty()) {
        impl_->ws->set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    }
    impl_->ws->handshake(res, "127.0.0.1:" + std::to_string(port), "/bridge?token=" + token, ec);
    // A refused upgrade returns the status the host answered with, and no read loop or thread is
    // started.
    if (ec) return res.result_int();
    // The first read is queued before run() starts, and the work guard keeps run() going between
    // reads.
    impl_->startReading();
    impl_->runner = std::thread([impl = impl_] { impl->io.run(); });
    return 101;
}

std::optional<util::Json> BridgeClient::Call(const std::string& method, util::Json args,
                                             std::chrono::milliseconds timeout) {
    // Without a runner (Connect failed or was never called), nothing can be sent, so the call
    // fails at once.
    if (!impl_->runner.joinable()) return std::nullopt;
    int64_t id;
    {
        std::lock_guard lock(impl_->mu);
        id = impl_->nextId++;
    }
    // If the write fails, no answer can come, so the wait is skipped.
    if (!impl_->send(util::Dump(util::Json{{"id", id}, {"method", method}, {"args", args}}))) {
        return std::nullopt;
    }
    return WaitAnswer(id, timeout);
}

std::optional<util::Json> BridgeClient::WaitAnswer(int64_t id, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mu);
    // Also wakes once the connection closes. The find below then tells an answer that arrived from
    // a close without one.
    if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->answers.count(id) > 0 || impl_->closed; })) {
        return std::nullopt;
    }
    auto it = impl_->answers.find(id);
    if (it == impl_->answers.end()) return std::nullopt;
    return it->second;
}

std::optional<util::Json> BridgeClient::WaitEvent(const std::string& name, std::chrono::milliseconds timeout,
                                                  const std::function<bool(const util::Json&)>& pred) {
    std::unique_lock lock(impl_->mu);
    std::optional<util::Json> found;
    // Scans every recorded event, including ones that arrived before the wait. The oldest match is
    // returned, and the same match is returned to every later wait.
    impl_->cv.wait_for(lock, timeout, [&] {
        for (const auto& [n, d] : impl_->events) {
            if (n == name && (!pred || pred(d))) {
                found = d;
                return true;
            }
        }
        // Closing stops the wait early; found then stays empty unless a match was seen.
        return impl_->closed;
    });
    return found;
}

std::vector<util::Json> BridgeClient::Events(const std::string& name) const {
    std::lock_guard lock(impl_->mu);
    std::vector<util::Json> out;
    for (const auto& [n, d] : impl_->events) {
        if (n == name) out.push_back(d);
    }
    return out;
}

bool BridgeClient::SendRaw(const std::string& text) { return impl_->runner.joinable() && impl_->send(text); }

std::optional<BridgeClose> BridgeClient::WaitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mu);
    // Once closed, the connection stays closed, so later calls return at once with the same
    // BridgeClose.
    if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed; })) return std::nullopt;
    return impl_->closedBy;
}

void BridgeClient::Close() {
    // Nothing to do when Connect was never called or Close already ran. This also makes the
    // destructor's call harmless after an explicit Close.
    if (!impl_->ws) return;
    // A runner exists only after a successful handshake. Otherwise the socket is just closed
    // below.
    if (impl_->runner.joinable()) {
        // The loop runs out of work once the read and the writes have ended.
        asio::post(impl_->io, [impl = impl_] { impl->shutdown(); });
        // join returns once run() has run out of work after the posted shutdown.
        impl_->runner.join();
    }
    beast::error_code ec;
    impl_->ws->next_layer().close(ec);
    impl_->ws.reset();
}

}  // namespace velquon::peers
