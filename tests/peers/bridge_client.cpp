#include "peers/bridge_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velquon::peers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct BridgeClient::Impl {
    asio::io_context io;
    std::unique_ptr<websocket::stream<tcp::socket>> ws;
    std::thread reader;
    std::mutex writeMu;

    std::mutex mu;
    std::condition_variable cv;
    std::map<int64_t, util::Json> answers;
    std::vector<std::pair<std::string, util::Json>> events;
    int64_t nextId = 1;
    bool closed = false;
    BridgeClose closedBy;

    void readLoop() {
        for (;;) {
            beast::flat_buffer buf;
            beast::error_code ec;
            ws->read(buf, ec);
            if (ec) {
                std::lock_guard lock(mu);
                if (ec == websocket::error::closed) {
                    closedBy.code = ws->reason().code;
                    closedBy.reason = std::string(ws->reason().reason.data(), ws->reason().reason.size());
                }
                break;
            }
            auto msg = util::ParseJson(beast::buffers_to_string(buf.data()));
            if (!msg) continue;
            std::lock_guard lock(mu);
            if (auto ev = util::GetString(*msg, "event")) {
                events.emplace_back(*ev, msg->contains("data") ? (*msg)["data"] : util::Json());
            } else if (auto id = util::GetInt(*msg, "id")) {
                answers[*id] = *msg;
            }
            cv.notify_all();
        }
        std::lock_guard lock(mu);
        closed = true;
        cv.notify_all();
    }
};

std::vector<std::string> BridgeTokenArgs(const std::filesystem::path& dir, const std::string& token) {
    const std::string file = (dir / "bridge-token").string();
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + file);
    // An older file of a looser mode keeps its mode through O_CREAT.
    bool ok = ::fchmod(fd, 0600) == 0 &&
              ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + file);
    return {"--bridge-token-file", file};
}

BridgeClient::BridgeClient() : impl_(std::make_shared<Impl>()) {}

BridgeClient::~BridgeClient() { Close(); }

int BridgeClient::Connect(uint16_t port, const std::string& token, const std::string& origin) {
    impl_->ws = std::make_unique<websocket::stream<tcp::socket>>(impl_->io);
    beast::error_code ec;
    impl_->ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return 0;
    websocket::response_type res;
    impl_->ws->read_message_max(64 << 20);
    if (!origin.empty()) {
        impl_->ws->set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    }
    impl_->ws->handshake(res, "127.0.0.1:" + std::to_string(port), "/bridge?token=" + token, ec);
    if (ec) return res.result_int();
    impl_->reader = std::thread([impl = impl_] { impl->readLoop(); });
    return 101;
}

std::optional<util::Json> BridgeClient::Call(const std::string& method, util::Json args,
                                             std::chrono::milliseconds timeout) {
    int64_t id;
    {
        std::lock_guard lock(impl_->mu);
        id = impl_->nextId++;
    }
    {
        std::lock_guard lock(impl_->writeMu);
        beast::error_code ec;
        impl_->ws->write(asio::buffer(util::Dump(util::Json{{"id", id}, {"method", method}, {"args", args}})),
                         ec);
        if (ec) return std::nullopt;
    }
    return WaitAnswer(id, timeout);
}

std::optional<util::Json> BridgeClient::WaitAnswer(int64_t id, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mu);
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
    impl_->cv.wait_for(lock, timeout, [&] {
        for (const auto& [n, d] : impl_->events) {
            if (n == name && (!pred || pred(d))) {
                found = d;
                return true;
            }
        }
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

bool BridgeClient::SendRaw(const std::string& text) {
    std::lock_guard lock(impl_->writeMu);
    beast::error_code ec;
    impl_->ws->write(asio::buffer(text), ec);
    return !ec;
}

std::optional<BridgeClose> BridgeClient::WaitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mu);
    if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed; })) return std::nullopt;
    return impl_->closedBy;
}

void BridgeClient::Close() {
    if (!impl_->ws) return;
    {
        std::lock_guard lock(impl_->writeMu);
        beast::error_code ec;
        // Shutting down ends the reader's blocking read; the socket is closed once it has gone.
        impl_->ws->next_layer().shutdown(tcp::socket::shutdown_both, ec);
    }
    if (impl_->reader.joinable()) impl_->reader.join();
    beast::error_code ec;
    impl_->ws->next_layer().close(ec);
    impl_->ws.reset();
}

}  // namespace velquon::peers
