#include "bridge.h"

#include <openssl/crypto.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "app/app.h"
#include "app/page_calls.h"
#include "logger/logger.h"
#include "util/content_type.h"
#include "util/json.h"
#include "ws/listener.h"
#include "ws/session.h"

namespace velquon::testhost {

namespace {

constexpr uint16_t kPolicyViolation = 1008;

// Calls of one connection waiting for their answers: past it nothing more is read from the
// connection until one is answered, so a page that sends faster than its calls end is held back
// by its own socket instead of growing the host.
constexpr std::size_t kCallsInFlight = 64;

// The calls in flight of one connection.
class CallsInFlight {
public:
    void Add() {
        std::lock_guard lock(mu_);
        count_++;
    }
    // For a call that was not handed on after all.
    void Remove() {
        std::lock_guard lock(mu_);
        count_--;
    }
    // Whether the next message is to be read now; otherwise the next answer resumes reading.
    bool ReadOn() {
        std::lock_guard lock(mu_);
        if (count_ < kCallsInFlight) return true;
        paused_ = true;
        return false;
    }
    // A call was answered: whether reading is to resume.
    bool Answered() {
        std::lock_guard lock(mu_);
        count_--;
        if (!paused_ || count_ >= kCallsInFlight) return false;
        paused_ = false;
        return true;
    }

private:
    std::mutex mu_;
    std::size_t count_ = 0;
    bool paused_ = false;
};

std::string queryValue(const std::string& target, const std::string& name) {
    auto q = target.find('?');
    if (q == std::string::npos) return "";
    std::string query = target.substr(q + 1);
    std::size_t pos = 0;
    while (pos <= query.size()) {
        auto amp = query.find('&', pos);
        std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        auto eq = part.find('=');
        if (eq != std::string::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return "";
}

bool sameToken(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Reads the "id" member of the outer object of a call as far as the text parses: a call cut short
// or broken after its id can still be answered. Builds no tree and stops at the nesting limit.
class CallIdReader : public nlohmann::json_sax<util::Json> {
public:
    std::optional<util::Json> id;

    bool null() override { return value(util::Json()); }
    bool boolean(bool v) override { return value(v); }
    bool number_integer(number_integer_t v) override { return value(v); }
    bool number_unsigned(number_unsigned_t v) override { return value(v); }
    bool number_float(number_float_t v, const string_t&) override { return value(v); }
    bool string(string_t& v) override { return value(v); }
    bool binary(binary_t&) override { return value(util::Json()); }
    bool start_object(std::size_t) override { return enter(); }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override {
        // A call is an object: an outer list carries no id.
        if (depth_ == 0) return false;
        return enter();
    }
    bool end_array() override { return leave(); }
    bool key(string_t& k) override {
        idNext_ = depth_ == 1 && k == "id";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    bool enter() {
        idNext_ = false;
        return ++depth_ <= util::kMaxJsonDepth;
    }
    bool leave() {
        depth_--;
        return true;
    }
    bool value(util::Json v) {
        if (idNext_ && (v.is_number() || v.is_string())) id = std::move(v);
        idNext_ = false;
        // Nothing more is needed once the id is known; a lone value is no call.
        return !id && depth_ > 0;
    }

    std::size_t depth_ = 0;
    bool idNext_ = false;
};

std::optional<util::Json> readableCallId(const std::string& text) {
    CallIdReader reader;
    try {
        util::Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, false);
    } catch (...) {
    }
    return reader.id;
}

}  // namespace

struct Bridge::Impl : ws::WsHandler, std::enable_shared_from_this<Bridge::Impl> {
    Impl(app::App& app, std::string token, std::filesystem::path staticDir, std::function<void()> onQuit,
         bool refuseInstall)
        : app(app),
          token(std::move(token)),
          staticDir(std::move(staticDir)),
          onQuit(std::move(onQuit)),
          refuseInstall(refuseInstall) {}

    app::App& app;
    std::string token;
    std::filesystem::path staticDir;
    std::function<void()> onQuit;
    const bool refuseInstall;
    app::PageCalls calls{app};
    std::unique_ptr<ws::WsListener> listener;

    std::mutex mu;
    std::map<std::shared_ptr<ws::WsSession>, std::shared_ptr<CallsInFlight>> sessions;
    // Those whose queue was found full: the answers still on their way find it full too.
    std::set<const ws::WsSession*> cutOff;

    ws::WsAdmission Admit(const std::string&) override { return ws::WsAdmission::Refuse(403, "forbidden"); }
    ws::WsAdmission AdmitRequest(const std::string&, const std::string& target,
                                 const std::string& origin) override {
        if (token.empty() || !sameToken(queryValue(target, "token"), token)) {
            return ws::WsAdmission::Refuse(403, "forbidden");
        }
        // A page of another site in the same browser may not drive the bridge; tools that are no
        // browser send no Origin.
        if (!origin.empty() && !ownOrigin(origin)) return ws::WsAdmission::Refuse(403, "forbidden");
        return ws::WsAdmission::Admit();
    }
    // The pages are served by this listener, so their origin names its port.
    bool ownOrigin(const std::string& origin) const {
        const std::string port = std::to_string(listener->Port());
        return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
    }
    std::optional<ws::WsHttpAnswer> ServeHttp(const std::string& path) override {
        if (staticDir.empty()) return std::nullopt;
        std::string rel = path == "/" ? "index.html" : path.substr(1);
        std::filesystem::path p = std::filesystem::path(rel).lexically_normal();
        if (p.empty() || p.is_absolute() || *p.begin() == "..") return std::nullopt;
        std::filesystem::path full = staticDir / p;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(full, ec)) return std::nullopt;
        std::ifstream in(full, std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        return ws::WsHttpAnswer{200, util::ContentTypeForPath(full.string()), body.str()};
    }
    void OnUpgradeFailed(const std::string&) override {}
    void OnOpen(const std::shared_ptr<ws::WsSession>& s) override {
        std::lock_guard lock(mu);
        sessions.emplace(s, std::make_shared<CallsInFlight>());
    }
    std::shared_ptr<CallsInFlight> callsOf(const std::shared_ptr<ws::WsSession>& s) {
        std::lock_guard lock(mu);
        auto it = sessions.find(s);
        return it == sessions.end() ? std::make_shared<CallsInFlight>() : it->second;
    }
    void OnMessage(const std::shared_ptr<ws::WsSession>& s, std::string text) override {
        std::size_t errorOffset = 0;
        auto msg = util::ParseJson(text, errorOffset);
        if (!msg || !msg->is_object()) return refuseFrame(s, text, msg.has_value(), errorOffset);
        util::Json id = msg->contains("id") ? (*msg)["id"] : util::Json();
        if (refuseInstall && util::GetString(*msg, "method") == "ApplyUpdate") {
            const util::Json refused{{"success", false}, {"msg", "测试中不安装"}};
            answer(*s, id, util::Json{{"result", refused}});
            return s->ResumeReading();
        }
        std::shared_ptr<CallsInFlight> inFlight = callsOf(s);
        inFlight->Add();
        std::weak_ptr<ws::WsSession> weak = s;
        auto admission = calls.Post(std::move(*msg), text.size(), [weak, id, inFlight](util::Json reply) {
            auto session = weak.lock();
            if (!session) return;
            answer(*session, id, std::move(reply));
            if (inFlight->Answered()) session->ResumeReading();
        });
        if (admission != app::PageCalls::Admission::Accepted) {
            inFlight->Remove();
            answer(*s, id, app::PageCalls::Refusal(admission));
        }
        if (inFlight->ReadOn()) s->ResumeReading();
    }
    static void answer(ws::WsSession& s, const util::Json& id, util::Json reply) {
        reply["id"] = id;
        s.Send(std::make_shared<const std::string>(util::Dump(reply)), ws::WsSession::Overflow::Report);
    }
    // A frame that is no call: answered as a failed call when its id can be read, else the
    // connection ends with a reason, so the page's waiting calls fail instead of waiting for ever.
    void refuseFrame(const std::shared_ptr<ws::WsSession>& s, const std::string& text, bool parsed,
                     std::size_t errorOffset) {
        std::string error = parsed
                                ? "a call must be an object"
                                : "a call must be JSON (invalid at byte " + std::to_string(errorOffset) + ")";
        logger::Warn("桥接消息无效", util::Json{{"error", error}, {"bytes", text.size()}});
        auto id = parsed ? std::nullopt : readableCallId(text);
        if (!id) return s->CloseAfterQueued(kPolicyViolation, error);
        s->Send(std::make_shared<const std::string>(util::Dump(util::Json{{"id", *id}, {"error", error}})),
                ws::WsSession::Overflow::Report);
        s->ResumeReading();
    }

    // An answer found the queue full: the page does not keep up with its own calls, and would wait
    // for the dropped answer for ever. Its connection ends with a reason.
    void OnQueueFull(const std::shared_ptr<ws::WsSession>& s) override {
        {
            std::lock_guard lock(mu);
            if (!cutOff.insert(s.get()).second) return;
        }
        logger::Warn("桥接发送队列已满", util::Json{{"remoteAddr", s->RemoteAddress()}});
        s->CloseAfterQueued(ws::kQueueOverflowCode, "send queue full");
    }

    void OnReadEnd(const std::shared_ptr<ws::WsSession>& s, const ws::WsReadEnd&) override {
        std::lock_guard lock(mu);
        sessions.erase(s);
        cutOff.erase(s.get());
    }

    std::vector<std::shared_ptr<ws::WsSession>> pages() {
        std::lock_guard lock(mu);
        std::vector<std::shared_ptr<ws::WsSession>> out;
        out.reserve(sessions.size());
        for (const auto& [s, inFlight] : sessions) out.push_back(s);
        return out;
    }

    bool hasPage() {
        std::lock_guard lock(mu);
        return !sessions.empty();
    }

    // {"data":<payload>,"event":<event>}, as util::Dump writes the map.
    void broadcast(const std::string& event, const std::string& payload) {
        std::vector<std::shared_ptr<ws::WsSession>> copy = pages();
        // Nothing to encode while no page is connected (a PC's registration emits an event).
        if (copy.empty()) return;
        std::string message = "{\"data\":";
        message += payload;
        message += ",\"event\":";
        util::AppendJsonText(message, event);
        message += '}';
        auto text = std::make_shared<const std::string>(std::move(message));
        for (auto& s : copy) s->Send(text, ws::WsSession::Overflow::Drop);
    }
};

Bridge::Bridge(boost::asio::io_context& io, app::App& app, uint16_t port, std::string token,
               std::filesystem::path staticDir, std::function<void()> onQuit, BridgeTestOptions testOptions)
    : impl_(std::make_shared<Impl>(app, std::move(token), std::move(staticDir), std::move(onQuit),
                                   testOptions.refuseInstall)) {
    ws::WsOptions options;
    options.loopbackOnly = true;
    // Every local user connects from the same address, and only the token tells the page apart.
    options.waitingGiveWay = true;
    options.maxMessageBytes = 16 << 20;
    options.queueCapacity = 4096;
    options.queueBytes = 32 << 20;
    if (testOptions.writeWait) options.writeWait = *testOptions.writeWait;
    impl_->listener = std::make_unique<ws::WsListener>(io, port, "/bridge", options, impl_);
}

Bridge::~Bridge() { Stop(); }

util::Status Bridge::Start() { return impl_->listener->Start(); }

void Bridge::Stop() {
    impl_->listener->Stop();
    for (auto& s : impl_->pages()) s->Close();
}

uint16_t Bridge::Port() const { return impl_->listener->Port(); }

void Bridge::Emit(const std::string& event, const util::Json& payload) {
    if (impl_->hasPage()) impl_->broadcast(event, util::Dump(payload));
}

void Bridge::EmitEncoded(const std::string& event, const std::string& payload) {
    impl_->broadcast(event, payload);
}

bool Bridge::HasPage() const { return impl_->hasPage(); }

void Bridge::Quit() {
    if (impl_->onQuit) impl_->onQuit();
}

}  // namespace velquon::testhost
