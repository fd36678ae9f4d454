/*
 * Serves a local backend for tests, made of three parts. There is a hand-written WebSocket server
 * on one loopback port, and an HttpServer on another carrying login, support-contact and /demo
 * routes. An optional plain-TCP control port pushes each line it reads as a text message. The
 * WebSocket and control sockets all live on the single io thread owned by Impl. The test thread
 * reaches connection state only through onIo, which posts work to that thread and waits for it.
 * Recorded frames, handshakes and counters are copied out under mu. Every recorded change goes
 * through record, which bumps an event counter and wakes WaitFor. Start opens the ports and starts
 * the thread, and Stop closes everything, joins the thread and drains the handlers still queued.
 */
#include "peers/fake_backend.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "peers/demo_cloud.h"
#include "peers/ws_opcodes.h"
#include "util/digest.h"
#include "util/text.h"

namespace velquon::peers {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Json = util::Json;

namespace {

// Computes the Sec-WebSocket-Accept value: SHA-1 of the client's key joined with the protocol's
// fixed suffix, then base64. The 20-byte digest encodes to 28 characters, well inside out's 64
// bytes. n is that length, without the terminating zero EVP_EncodeBlock writes.
std::string acceptKey(const std::string& key) {
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    unsigned char out[64] = {};
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// A server frame: final, unmasked.
std::string encodeFrame(uint8_t opcode, const std::string& payload) {
    std::string f;
    // 0x80 sets FIN, so every frame sent is a whole message. No mask bit is ever set.
    f.push_back(static_cast<char>(0x80 | opcode));
    std::size_t n = payload.size();
    // The length takes the shortest form. 100 bytes fits the 7-bit field; 300 bytes writes 126
    // then 0x01 0x2C; 70000 bytes writes 127 then eight big-endian bytes.
    if (n < 126) {
        f.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        f.push_back(static_cast<char>(126));
        f.push_back(static_cast<char>((n >> 8) & 0xFF));
        f.push_back(static_cast<char>(n & 0xFF));
    } else {
        f.push_back(static_cast<char>(127));
        for (int i = 7; i >= 0; i--)
            f.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF));
    }
    f += payload;
    return f;
}

}  // namespace

// Json() here calls the member below, not the type. So this parses the payload and reads its
// "type", giving "" for control frames, unparseable text or a message with no string type.
std::string FakeBackend::Frame::Type() const {
    util::Json j = Json();
    return util::GetString(j, "type").value_or("");
}

util::Json FakeBackend::Frame::Json() const {
    // Control frames carry no JSON. Both they and unparseable payloads come back as JSON null.
    if (kind != Kind::Text && kind != Kind::Binary) return nullptr;
    return util::ParseJson(payload).value_or(nullptr);
}

// Held by shared_ptr so that every async handler can capture shared_from_this and keep the server
// alive while it is pending.
struct FakeBackend::Impl : std::enable_shared_from_this<FakeBackend::Impl> {
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    uint16_t port = 0;

    // mu guards every field from events through openCount. The io thread takes it for each access,
    // and cv wakes WaitFor when events grows.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    // Bumped by each record call. WaitFor compares it with a snapshot to learn that something
    // changed.
    uint64_t events = 0;
    // The cafe that answers are built from. Commands and remote changes edit it in place under mu.
    CafeFixture fixture;
    bool authAccepted = true;
    std::string authFailMessage = "token无效";
    bool answerRequests = true;
    bool pongs = true;
    bool refuseHandshakes = false;
    // While false, control and light_control messages get no answer and leave the fixture
    // unchanged.
    bool living = false;
    std::vector<Frame> frames;
    std::vector<Handshake> handshakes;
    // connectionCount counts every connection that finished its upgrade, and its new value becomes
    // the 1-based id. openCount is how many of them are open now.
    int connectionCount = 0;
    int openCount = 0;

    struct Conn;
    std::vector<std::shared_ptr<Conn>> conns;  // io thread only
    // The control port: every whole line read is pushed as a text message (io thread only).
    struct ControlConn {
        explicit ControlConn(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        std::string pending;
        std::size_t scanned = 0;  // bytes of pending known to hold no line break
        std::array<char, 65536> buf;
    };
    // Empty until ListenControl binds a port.
    std::optional<tcp::acceptor> control;
    std::vector<std::shared_ptr<ControlConn>> controlConns;

    // Re-arms itself after each accepted socket. An accept error, such as the acceptor being
    // closed in Stop, ends the chain.
    void acceptControl() {
        control->async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket s) {
            if (ec) return;
            auto c = std::make_shared<ControlConn>(std::move(s));
            self->controlConns.push_back(c);
            self->readControl(c);
            self->acceptControl();
        });
    }

    // Each read appends to pending and sends every complete non-empty line to each open,
    // unsilenced connection as a text frame, keeping the unfinished tail. For "a\n\nbc" it sends
    // "a", skips the empty line, and keeps "bc" with scanned set to 2.
    void readControl(std::shared_ptr<ControlConn> c) {
        c->socket.async_read_some(net::buffer(c->buf), [self = shared_from_this(), c](beast::error_code ec,
                                                                                      std::size_t n) {
            if (ec) {
                // A read error or the peer closing removes this connection from the list. The
                // connection is then released once this handler returns.
                std::erase(self->controlConns, c);
                return;
            }
            c->pending.append(c->buf.data(), n);
            std::size_t start = 0;
            // A long line comes in many reads: each looks only at what it brought.
            std::size_t at = c->scanned;
            for (std::size_t nl; (nl = c->pending.find('\n', at)) != std::string::npos; start = at = nl + 1) {
                if (nl == start) continue;
                const std::string text = c->pending.substr(start, nl - start);
                for (auto& conn : self->openConns()) conn->send(kText, text);
            }
            c->pending.erase(0, start);
            c->scanned = c->pending.size();
            self->readControl(c);
        });
    }

    // Every change to recorded state passes through here, so the counter and the wake-up are never
    // skipped. notify_all runs after the lock is released, so woken waiters can take it at once.
    void record(const std::function<void()>& change) {
        {
            std::lock_guard lock(mu);
            change();
            events++;
        }
        cv.notify_all();
    }

    // Copies one member under the lock. For example, setting(&Impl::fixture) returns a whole
    // CafeFixture copy that can be read without mu.
    template <typename T>
    T setting(T Impl::*member) const {
        std::lock_guard lock(mu);
        return this->*member;
    }

    // Runs fn on the io thread and waits for its answer.
    template <typename F>
    auto onIo(F fn) -> decltype(fn()) {
        // Before the thread is started, or once the loop has stopped, there is no io thread to
        // hand off to, so fn runs on the caller. Otherwise the caller blocks until the posted task
        // has run. That wait is what lets task be captured by reference.
        if (!thread.joinable() || ioc.stopped()) return fn();
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        net::post(ioc, [&task] { task(); });
        return result.get();
    }

    // One WebSocket client. It reads the HTTP upgrade, answers it, then parses frames by hand and
    // writes through a queue. Each async handler holds shared_from_this, and server holds the
    // Impl.
    struct Conn : std::enable_shared_from_this<Conn> {
        Conn(std::shared_ptr<Impl> s, tcp::socket sock) : server(std::move(s)), socket(std::move(sock)) {}

        std::shared_ptr<Impl> server;
        tcp::socket socket;
        beast::flat_buffer httpBuffer;
        http::request<http::string_body> request;
        // Kept as members so their bytes stay alive for the whole async write.
        std::shared_ptr<http::response<http::string_body>> refusal;
        std::string upgradeAnswer;
        int id = 0;
        bool open = false;
        // Set by Silence. The connection stops reading and parsing and drops further sends, while
        // its socket stays open and counted.
        bool silent = false;
        std::string in;
        std::array<char, 65536> chunk{};
        std::string message;
        uint8_t messageOpcode = 0;
        // Encoded frames waiting to be written. writing is true while one async_write is in
        // flight, so two writes never overlap on the socket.
        std::deque<std::string> out;
        bool writing = false;

        void readHandshake() {
            http::async_read(socket, httpBuffer, request,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec) return self->shut();
                                 self->answerHandshake();
                             });
        }

        void answerHandshake() {
            // Every handshake is recorded before it is answered, refused or not, so Handshakes
            // also shows attempts that never opened.
            bool refuse = server->setting(&Impl::refuseHandshakes);
            bool upgrade = beast::websocket::is_upgrade(request);
            server->record([&] {
                server->handshakes.push_back(
                    {Clock::now(), std::string(request.target()), refuse || !upgrade});
            });
            // 403 while handshakes are refused, 400 for a request that is not an upgrade. Either
            // way the socket is shut after the reply is written.
            if (refuse || !upgrade) {
                refusal = std::make_shared<http::response<http::string_body>>(
                    refuse ? http::status::forbidden : http::status::bad_request, request.version());
                refusal->set(http::field::content_type, "text/plain");
                refusal->body() = refuse ? "forbidden" : "not a websocket upgrade";
                refusal->keep_alive(false);
                refusal->prepare_payload();
                http::async_write(
                    socket, *refusal,
                    [self = shared_from_this()](beast::error_code, std::size_t) { self->shut(); });
                return;
            }
            // The 101 reply is written as raw text because frames on this socket are parsed by
            // hand, not through a beast websocket stream.
            upgradeAnswer =
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                acceptKey(std::string(request[http::field::sec_websocket_key])) + "\r\n\r\n";
            net::async_write(socket, net::buffer(upgradeAnswer),
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec) return self->shut();
                                 self->opened();
                             });
        }

        void opened() {
            open = true;
            server->record([&] {
                id = ++server->connectionCount;
                server->openCount++;
            });
            in = beast::buffers_to_string(httpBuffer.data());
            httpBuffer.consume(httpBuffer.size());
            parse();
            read();
        }

        void read() {
            if (!open || silent) return;
            socket.async_read_some(net::buffer(chunk),
                                   [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                       if (ec) return self->shut();
                                       // Silence may land while this read is pending; the bytes it
                                       // brought are then dropped.
                                       if (self->silent) return;
                                       self->in.append(self->chunk.data(), n);
                                       self->parse();
                                       self->read();
                                   });
        }

        // Takes every whole client frame (masked) out of the input.
        void parse() {
            for (;;) {
                // Each early return leaves a partial frame in in until more bytes arrive. An
                // example is a second byte announcing 126 with only three bytes present.
                if (in.size() < 2) return;
                auto b0 = static_cast<uint8_t>(in[0]);
                auto b1 = static_cast<uint8_t>(in[1]);
                bool fin = (b0 & 0x80) != 0;
                uint8_t opcode = b0 & 0x0F;
                bool masked = (b1 & 0x80) != 0;
                uint64_t len = b1 & 0x7F;
                std::size_t pos = 2;
                // 126 means a 16-bit length follows, and 127 a 64-bit one. A 300-byte masked text
                // frame starts 0x81 0xFE 0x01 0x2C, then four mask bytes, so pos ends at 8.
                if (len == 126) {
                    if (in.size() < 4) return;
                    len = (static_cast<uint64_t>(static_cast<uint8_t>(in[2])) << 8) |
                          static_cast<uint8_t>(in[3]);
                    pos = 4;
                } else if (len == 127) {
                    if (in.size() < 10) return;
                    len = 0;
                    for (int i = 0; i < 8; i++) len = (len << 8) | static_cast<uint8_t>(in[2 + i]);
                    pos = 10;
                }
                std::array<uint8_t, 4> mask{};
                // An unmasked frame is accepted, and its payload is used as is.
                if (masked) {
                    if (in.size() < pos + 4) return;
                    for (int i = 0; i < 4; i++) mask[i] = static_cast<uint8_t>(in[pos + i]);
                    pos += 4;
                }
                if (in.size() < pos + len) return;
                std::string payload = in.substr(pos, len);
                // The frame leaves in before it is handled, so a handler that shuts the connection
                // leaves no bytes behind to reparse.
                in.erase(0, pos + len);
                if (masked) {
                    for (std::size_t i = 0; i < payload.size(); i++)
                        payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
                }
                frame(fin, opcode, std::move(payload));
                // Stops after a frame that closed or silenced the connection; the rest of in stays
                // unparsed.
                if (!open || silent) return;
            }
        }

        // Text or binary starts a new message, replacing any unfinished one, and continuations
        // append to it until a FIN frame completes it. Control frames are recorded as they arrive.
        // Unknown opcodes are dropped without a record.
        void frame(bool fin, uint8_t opcode, std::string payload) {
            switch (opcode) {
                case kText:
                case kBinary:
                    messageOpcode = opcode;
                    message = std::move(payload);
                    if (fin) completeMessage();
                    return;
                case kContinuation:
                    message += payload;
                    if (fin) completeMessage();
                    return;
                case kPing:
                    note(Frame::Kind::Ping, payload);
                    // A ping is echoed as a pong with the same payload, unless pongs is off.
                    if (server->setting(&Impl::pongs)) send(kPong, payload);
                    return;
                case kPong:
                    note(Frame::Kind::Pong, payload);
                    return;
                case kClose:
                    note(Frame::Kind::Close, payload);
                    // Echoes only the status code, the first two bytes of the close payload (none
                    // if the client sent none).
                    send(kClose, payload.substr(0, 2));
                    closeAfterWrites = true;
                    return;
                default:
                    return;
            }
        }

        // Set by a close frame; writeNext shuts the socket once the queue has drained.
        bool closeAfterWrites = false;

        void note(Frame::Kind kind, const std::string& payload) {
            server->record([&] { server->frames.push_back({kind, payload, Clock::now(), id}); });
        }

        void completeMessage() {
            std::string text = std::move(message);
            message.clear();
            // Every complete message is recorded, even one that is not JSON. Only JSON objects get
            // an answer.
            note(messageOpcode == kText ? Frame::Kind::Text : Frame::Kind::Binary, text);
            std::optional<Json> parsed = util::ParseJson(text);
            if (!parsed || !parsed->is_object()) return;
            answer(*parsed);
        }

        // auth and ping are answered whatever answerRequests says. Other requests are dropped
        // while it is false, and unknown types are ignored. send takes no lock, so it can run
        // while mu is held here.
        void answer(const Json& msg) {
            std::string type = util::GetString(msg, "type").value_or("");
            if (type == "auth") {
                std::lock_guard lock(server->mu);
                if (server->authAccepted) {
                    queueText(Json{{"type", "auth_ok"}});
                } else {
                    queueText(Json{{"type", "auth_failed"}, {"msg", server->authFailMessage}});
                }
                return;
            }
            if (type == "ping") {
                if (server->setting(&Impl::pongs)) {
                    // The application-level pong carries the current Unix time in seconds.
                    queueText(Json{{"type", "pong"},
                                   {"timestamp", util::UnixSeconds(std::chrono::system_clock::now())}});
                }
                return;
            }
            std::lock_guard lock(server->mu);
            if (!server->answerRequests) return;
            const CafeFixture& f = server->fixture;
            if (type == "control" || type == "light_control") {
                answerCommand(msg);
            } else if (type == "get_devices") {
                queueText(Json{{"type", "devices"}, {"data", f.devices}});
            } else if (type == "get_config") {
                queueText(Json{{"type", "config"}, {"data", f.config}});
            } else if (type == "get_light_settings") {
                queueText(Json{{"type", "light_settings"}, {"data", f.lightSettings}});
            } else if (type == "get_light_rooms") {
                queueText(Json{{"type", "light_rooms"}, {"data", f.lightRooms}});
            }
        }

        // Called with the server's lock held.
        void answerCommand(const Json& msg) {
            // Both replies go only to the connection that sent the command: control_received with
            // just the entity_id, then state_update with the whole entity. A command ApplyCommand
            // rejects gets no reply at all.
            if (!server->living) return;
            std::optional<Json> report = ApplyCommand(server->fixture, msg);
            if (!report) return;
            queueText(Json{{"type", "control_received"}, {"data", {{"entity_id", (*report)["entity_id"]}}}});
            queueText(Json{{"type", "state_update"}, {"data", *report}});
        }

        void queueText(const Json& msg) { send(kText, util::Dump(msg)); }

        // Encodes at once, and starts the write chain only when none is running. Otherwise
        // writeNext picks the frame up when the current write completes.
        void send(uint8_t opcode, const std::string& payload) {
            if (!open || silent) return;
            out.push_back(encodeFrame(opcode, payload));
            if (!writing) writeNext();
        }

        void writeNext() {
            // The chain ends when the queue is empty or the connection has closed or been
            // silenced. Only an empty queue after a close frame shuts the socket.
            if (out.empty() || !open || silent) {
                writing = false;
                if (out.empty() && closeAfterWrites) shut();
                return;
            }
            writing = true;
            net::async_write(socket, net::buffer(out.front()),
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec) return self->shut();
                                 // The frame stays at the front until its write completes, because
                                 // async_write reads from that string until then.
                                 self->out.pop_front();
                                 self->writeNext();
                             });
        }

        // Can run more than once, for example on a read error after a write error. The open flag
        // makes openCount drop only once.
        void shut() {
            beast::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            if (open) {
                open = false;
                server->record([&] { server->openCount--; });
            }
            auto& list = server->conns;
            // Removing the entry drops the server's reference. Handlers still pending keep the
            // object alive through their captures until they return.
            list.erase(std::remove(list.begin(), list.end(), shared_from_this()), list.end());
        }
    };

    void accept() {
        // Each socket sits in conns from accept onward, even before its upgrade, so Stop also
        // shuts connections that never opened.
        acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            auto c = std::make_shared<Conn>(self, std::move(socket));
            self->conns.push_back(c);
            c->readHandshake();
            self->accept();
        });
    }

    // Only upgraded, unsilenced connections receive pushes. conns belongs to the io thread, so
    // this is called from io handlers or onIo tasks.
    std::vector<std::shared_ptr<Conn>> openConns() const {
        std::vector<std::shared_ptr<Conn>> out;
        for (const auto& c : conns) {
            if (c->open && !c->silent) out.push_back(c);
        }
        return out;
    }
};

// Nothing listens until Start.
FakeBackend::FakeBackend(CafeFixture fixture) : impl_(std::make_shared<Impl>()) {
    impl_->fixture = std::move(fixture);
}

FakeBackend::~FakeBackend() { Stop(); }

// wsPort 0 lets the system choose, and port is read back after listen so WsPort and WsUrl report
// the real one. accept is queued before the thread starts, so ioc.run has work and does not return
// at once.
void FakeBackend::Start(uint16_t wsPort, uint16_t httpPort) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), wsPort);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(net::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept();
    impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });

    // Answers in the backend's envelope. It returns code 1 with the fixture's user object when
    // both account and password match. A body that is not a JSON object, or a wrong account or
    // password, gets code 0.
    http_.Route("POST", "/api/user/login", [impl = impl_](const HttpRequest& req) {
        HttpResponse res;
        std::optional<Json> body = util::ParseJson(req.body);
        // The fixture is copied under mu for each request, so a concurrent SetFixture cannot
        // change it mid-check.
        LoginAccount account = impl->setting(&Impl::fixture).account;
        if (!body || !body->is_object()) {
            res.body = util::Dump(Json{{"code", 0}, {"msg", "参数错误"}});
        } else if (util::GetString(*body, "account") == account.username &&
                   util::GetString(*body, "password") == account.password) {
            res.body =
                util::Dump(Json{{"code", 1}, {"msg", "登录成功"}, {"data", {{"userinfo", account.user}}}});
        } else {
            res.body = util::Dump(Json{{"code", 0}, {"msg", "账号或密码错误"}});
        }
        return res;
    });
    http_.Route("GET", "/api/support/contacts", [impl = impl_](const HttpRequest&) {
        HttpResponse res;
        res.body = util::Dump(
            Json{{"code", 1}, {"msg", "ok"}, {"data", impl->setting(&Impl::fixture).supportContacts}});
        return res;
    });
    addDemoRoutes();
    http_.Start(httpPort);
}

void FakeBackend::addDemoRoutes() {
    // On success, answers code 1 with the reported entity; RemoteChange has already pushed a
    // state_update to every open connection. Otherwise answers 400 with the reason.
    http_.Route("POST", "/demo/remote", [this](const HttpRequest& req) {
        HttpResponse res;
        std::optional<Json> body = util::ParseJson(req.body);
        std::string error;
        std::optional<Json> report = body ? RemoteChange(*body, error) : std::nullopt;
        // A body that is not JSON skips RemoteChange and gets its own reason. A JSON value that is
        // not an object reaches ApplyRemoteChange, which rejects it.
        if (!body) error = "body is not JSON";
        if (report) {
            res.body = util::Dump(Json{{"code", 1}, {"data", *report}});
        } else {
            res.status = 400;
            res.body = util::Dump(Json{{"code", 0}, {"msg", error}});
        }
        return res;
    });
    // Shows the devices as they stand now, including every command and remote change applied so
    // far.
    http_.Route("GET", "/demo/devices", [impl = impl_](const HttpRequest&) {
        HttpResponse res;
        res.body = util::Dump(Json{{"code", 1}, {"data", impl->setting(&Impl::fixture).devices}});
        return res;
    });
    addDemoLinkRoutes();
}

namespace {

// The size and SHA-256 advertised by /demo/update and the body served by /demo/download all come
// from these bytes, so they always agree.
const char* const kDemoUpdateBytes = "velquon demo update 1.1.68\n";

// The value of one query parameter as a bounded number of milliseconds, 0 when absent.
int delayParam(const std::string& target) {
    // Looks for the key anywhere in the target; 9 is the length of "delay_ms=". "?delay_ms=50000"
    // clamps to 30000, "?delay_ms=-5" gives 0, and a value that does not parse gives 0.
    auto at = target.find("delay_ms=");
    if (at == std::string::npos) return 0;
    auto v = util::ParseLeadingInt(target.substr(at + 9));
    return v ? static_cast<int>(std::clamp<int64_t>(*v, 0, 30000)) : 0;
}

}  // namespace

// What a test needs to play the backend's part by hand: any message pushed, the link taken down
// and let up again, and a version offer whose download it serves.
void FakeBackend::addDemoLinkRoutes() {
    http_.Route("POST", "/demo/push", [this](const HttpRequest& req) {
        HttpResponse res;
        std::optional<Json> body = util::ParseJson(req.body);
        if (!body || !body->is_object()) {
            res.status = 400;
            res.body = util::Dump(Json{{"code", 0}, {"msg", "body is not a JSON object"}});
            return res;
        }
        // sent is false when no connection was open to receive the message.
        res.body = util::Dump(Json{{"code", 1}, {"sent", Push(*body)}});
        return res;
    });
    // {"up": false} closes the open connections and refuses new ones until {"up": true}.
    http_.Route("POST", "/demo/link", [this](const HttpRequest& req) {
        HttpResponse res;
        std::optional<Json> body = util::ParseJson(req.body);
        std::optional<bool> up = body ? util::GetBool(*body, "up") : std::nullopt;
        if (!up) {
            res.status = 400;
            res.body = util::Dump(Json{{"code", 0}, {"msg", "expected {\"up\": true|false}"}});
            return res;
        }
        // Refusing before dropping means a client that reconnects right after the drop meets a 403
        // instead of a new connection.
        SetRefuseHandshakes(!*up);
        if (!*up) DropConnections();
        res.body = util::Dump(Json{{"code", 1}});
        return res;
    });
    http_.Route("GET", "/demo/update", [this](const HttpRequest& req) {
        util::Hasher hasher(util::DigestAlgorithm::Sha256);
        hasher.Update(kDemoUpdateBytes);
        std::string url = http_.BaseUrl() + "/demo/download";
        // The offer itself is answered at once. The delay is copied onto the download URL, so only
        // the download it points to is served late.
        if (int delay = delayParam(req.target); delay > 0) url += "?delay_ms=" + std::to_string(delay);
        HttpResponse res;
        res.body = util::Dump(Json{{"version", "1.1.68"},
                                   {"version_code", 10168},
                                   {"download_url", url},
                                   {"changelog", "演示版本"},
                                   {"force_update", false},
                                   {"file_size", std::string(kDemoUpdateBytes).size()},
                                   {"file_hash", hasher.HexDigest()}});
        return res;
    });
    http_.Route("GET", "/demo/download", [](const HttpRequest& req) {
        HttpResponse res;
        res.contentType = "application/octet-stream";
        res.body = kDemoUpdateBytes;
        res.delayMs = delayParam(req.target);
        return res;
    });
}

// The change is applied under mu, and the lock is released before Push. Push waits for the io
// thread, and that thread's message handlers take mu, so holding it across the push would leave
// both threads waiting.
std::optional<util::Json> FakeBackend::RemoteChange(const util::Json& change, std::string& error) {
    std::optional<Json> report;
    {
        std::lock_guard lock(impl_->mu);
        report = ApplyRemoteChange(impl_->fixture, change, error);
    }
    if (report) Push(Json{{"type", "state_update"}, {"data", *report}});
    return report;
}

void FakeBackend::Stop() {
    http_.Stop();
    // With no io thread started, as when Start was never called, there is nothing else to close.
    if (!impl_->thread.joinable()) return;
    // The closes run on the io thread because conns and the sockets belong to it. Iterating a copy
    // lets shut remove entries from conns during the loop.
    net::post(impl_->ioc, [impl = impl_] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        if (impl->control) impl->control->close(ignored);
        for (auto& c : impl->controlConns) c->socket.close(ignored);
        impl->controlConns.clear();
        auto conns = impl->conns;
        for (auto& c : conns) c->shut();
    });
    // Let the closes go out before the loop stops.
    net::post(impl_->ioc, [impl = impl_] { impl->ioc.stop(); });
    impl_->thread.join();
    // The handlers still queued hold the connections, which hold the server: let them finish
    // (their sockets are closed) so nothing is left holding itself.
    impl_->ioc.restart();
    impl_->ioc.poll();
    // Drops any Conns still listed, and with them their references to the Impl.
    impl_->conns.clear();
}

// 0 until Start has bound the port.
uint16_t FakeBackend::WsPort() const { return impl_->port; }
uint16_t FakeBackend::HttpPort() const { return http_.Port(); }
std::string FakeBackend::WsUrl() const { return "ws://127.0.0.1:" + std::to_string(impl_->port); }
std::string FakeBackend::HttpBaseUrl() const { return http_.BaseUrl(); }
HttpServer& FakeBackend::Http() { return http_; }

// Serves bytes at path on the HTTP server and returns its full URL.
std::string FakeBackend::AddDownload(const std::string& path, std::string bytes) {
    http_.AddFile(path, std::move(bytes));
    return http_.BaseUrl() + path;
}

// A copy taken under mu, so it reflects all changes applied up to this call.
CafeFixture FakeBackend::Fixture() const { return impl_->setting(&Impl::fixture); }

void FakeBackend::SetFixture(CafeFixture fixture) {
    std::lock_guard lock(impl_->mu);
    impl_->fixture = std::move(fixture);
}

void FakeBackend::SetAuthAccepted(bool accept, std::string failMessage) {
    std::lock_guard lock(impl_->mu);
    impl_->authAccepted = accept;
    impl_->authFailMessage = std::move(failMessage);
}

void FakeBackend::SetAnswerRequests(bool answer) {
    std::lock_guard lock(impl_->mu);
    impl_->answerRequests = answer;
}

void FakeBackend::SetPongs(bool answer) {
    std::lock_guard lock(impl_->mu);
    impl_->pongs = answer;
}

// Affects only commands that arrive after the call.
void FakeBackend::SetLiving(bool living) {
    std::lock_guard lock(impl_->mu);
    impl_->living = living;
}

void FakeBackend::SetRefuseHandshakes(bool refuse) {
    std::lock_guard lock(impl_->mu);
    impl_->refuseHandshakes = refuse;
}

// Binds on the io thread, since control and acceptControl belong to it; port 0 picks a free port.
// Returns the bound port, or 0 on any failure, in which case no control port is set.
uint16_t FakeBackend::ListenControl(uint16_t port) {
    return impl_->onIo([impl = impl_, port]() -> uint16_t {
        beast::error_code ec;
        tcp::acceptor a(impl->ioc);
        tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
        a.open(ep.protocol(), ec);
        if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) a.bind(ep, ec);
        if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
        if (ec) return 0;
        const uint16_t bound = a.local_endpoint(ec).port();
        if (ec) return 0;
        impl->control.emplace(std::move(a));
        impl->acceptControl();
        return bound;
    });
}

bool FakeBackend::Push(const util::Json& message) { return PushText(util::Dump(message)); }

// Returns whether any connection was open. A message pushed while none is open is lost, not kept
// for later.
bool FakeBackend::PushText(std::string text, bool binary) {
    return impl_->onIo([impl = impl_, text = std::move(text), binary] {
        auto conns = impl->openConns();
        for (auto& c : conns) c->send(binary ? kBinary : kText, text);
        return !conns.empty();
    });
}

void FakeBackend::Silence() {
    // Silenced connections stay open and counted in OpenConnections. They receive no further
    // frames from pushes or answers, and their incoming frames go unread.
    impl_->onIo([impl = impl_] {
        for (auto& c : impl->openConns()) {
            c->silent = true;
            // A frame being written stays until its write completes and takes it off.
            if (c->writing && !c->out.empty()) {
                c->out.erase(c->out.begin() + 1, c->out.end());
            } else {
                c->out.clear();
            }
        }
        return true;
    });
}

// Closes the sockets without sending a close frame, so the client sees the connection drop.
void FakeBackend::DropConnections() {
    impl_->onIo([impl = impl_] {
        for (auto& c : impl->openConns()) c->shut();
        return true;
    });
}

// A copy taken under mu, so the caller can scan it while new frames keep arriving.
std::vector<FakeBackend::Frame> FakeBackend::Frames() const {
    std::lock_guard lock(impl_->mu);
    return impl_->frames;
}

// A connection of 0 means all connections; ids start at 1. Messages with no string type appear as
// "", so the list has one entry per text or binary frame.
std::vector<std::string> FakeBackend::Types(int connection) const {
    std::vector<std::string> out;
    for (const Frame& f : Frames()) {
        if (f.kind != Frame::Kind::Text && f.kind != Frame::Kind::Binary) continue;
        if (connection != 0 && f.connection != connection) continue;
        out.push_back(f.Type());
    }
    return out;
}

// Matches the client's messages across all connections, in arrival order.
std::vector<FakeBackend::Frame> FakeBackend::MessagesOfType(const std::string& type) const {
    std::vector<Frame> out;
    for (const Frame& f : Frames()) {
        if ((f.kind == Frame::Kind::Text || f.kind == Frame::Kind::Binary) && f.Type() == type)
            out.push_back(f);
    }
    return out;
}

std::vector<FakeBackend::Handshake> FakeBackend::Handshakes() const {
    std::lock_guard lock(impl_->mu);
    return impl_->handshakes;
}

int FakeBackend::OpenConnections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->openCount;
}

int FakeBackend::Connections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->connectionCount;
}

void FakeBackend::ClearFrames() {
    std::lock_guard lock(impl_->mu);
    impl_->frames.clear();
}

// Events are snapshotted before pred is called. An event recorded between pred and the wait has
// already moved the counter, so it ends the wait at once instead of being missed. pred runs
// without mu held, so it can call Frames or other locking getters.
bool FakeBackend::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        uint64_t seen = 0;
        {
            std::lock_guard lock(impl_->mu);
            seen = impl_->events;
        }
        if (pred()) return true;
        std::unique_lock lock(impl_->mu);
        // Also wakes now and then for conditions that do not come from recorded events.
        auto wake = std::min(deadline, Clock::now() + std::chrono::milliseconds(20));
        impl_->cv.wait_until(lock, wake, [&] { return impl_->events != seen; });
        if (Clock::now() >= deadline) {
            lock.unlock();
            // One last check at the deadline, so a condition that became true during the final
            // wait still counts.
            return pred();
        }
    }
}

bool FakeBackend::WaitForType(const std::string& type, std::size_t count,
                              std::chrono::milliseconds timeout) const {
    // Counts messages of that type received from clients on any connection. For example, a count
    // of 2 for "auth" waits for a second auth message.
    return WaitFor([&] { return MessagesOfType(type).size() >= count; }, timeout);
}

}  // namespace velquon::peers
