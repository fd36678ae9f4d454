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
#include "server/ws_session.h"
#include "util/content_type.h"
#include "util/json.h"

namespace velquon::testhost {

namespace {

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

}  // namespace

struct Bridge::Impl : server::WsHandler, std::enable_shared_from_this<Bridge::Impl> {
    Impl(app::App& app, std::string token, std::filesystem::path staticDir, std::function<void()> onQuit)
        : app(app), token(std::move(token)), staticDir(std::move(staticDir)), onQuit(std::move(onQuit)) {}

    app::App& app;
    std::string token;
    std::filesystem::path staticDir;
    std::function<void()> onQuit;
    app::PageCalls calls{app};
    std::unique_ptr<server::WsListener> listener;

    std::mutex mu;
    std::set<std::shared_ptr<server::WsSession>> sessions;

    server::WsAdmission Admit(const std::string&) override {
        return server::WsAdmission::Refuse(403, "forbidden");
    }
    server::WsAdmission AdmitRequest(const std::string&, const std::string& target) override {
        if (token.empty() || !sameToken(queryValue(target, "token"), token)) {
            return server::WsAdmission::Refuse(403, "forbidden");
        }
        return server::WsAdmission::Admit();
    }
    std::optional<server::WsHttpAnswer> ServeHttp(const std::string& path) override {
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
        return server::WsHttpAnswer{200, util::ContentTypeForPath(full.string()), body.str()};
    }
    void OnUpgradeFailed(const std::string&) override {}
    void OnOpen(const std::shared_ptr<server::WsSession>& s) override {
        std::lock_guard lock(mu);
        sessions.insert(s);
    }
    void OnMessage(const std::shared_ptr<server::WsSession>& s, std::string text) override {
        s->ResumeReading();
        auto msg = util::ParseJson(text);
        if (!msg || !msg->is_object()) return;
        util::Json id = msg->contains("id") ? (*msg)["id"] : util::Json();
        std::weak_ptr<server::WsSession> weak = s;
        calls.Post(std::move(*msg), [weak, id](util::Json reply) {
            reply["id"] = id;
            if (auto session = weak.lock()) {
                session->Send(std::make_shared<const std::string>(util::Dump(reply)),
                              server::WsSession::Overflow::Close);
            }
        });
    }
    void OnReadEnd(const std::shared_ptr<server::WsSession>& s, const server::WsReadEnd&) override {
        std::lock_guard lock(mu);
        sessions.erase(s);
    }

    void broadcast(const util::Json& message) {
        auto text = std::make_shared<const std::string>(util::Dump(message));
        std::vector<std::shared_ptr<server::WsSession>> copy;
        {
            std::lock_guard lock(mu);
            copy.assign(sessions.begin(), sessions.end());
        }
        for (auto& s : copy) s->Send(text, server::WsSession::Overflow::Drop);
    }
};

Bridge::Bridge(boost::asio::io_context& io, app::App& app, uint16_t port, std::string token,
               std::filesystem::path staticDir, std::function<void()> onQuit)
    : impl_(std::make_shared<Impl>(app, std::move(token), std::move(staticDir), std::move(onQuit))) {
    server::WsOptions options;
    options.loopbackOnly = true;
    options.maxMessageBytes = 16 << 20;
    options.queueCapacity = 4096;
    impl_->listener = std::make_unique<server::WsListener>(io, port, "/bridge", options, impl_);
}

Bridge::~Bridge() { Stop(); }

util::Status Bridge::Start() { return impl_->listener->Start(); }

void Bridge::Stop() {
    impl_->listener->Stop();
    std::vector<std::shared_ptr<server::WsSession>> copy;
    {
        std::lock_guard lock(impl_->mu);
        copy.assign(impl_->sessions.begin(), impl_->sessions.end());
    }
    for (auto& s : copy) s->Close();
}

uint16_t Bridge::Port() const { return impl_->listener->Port(); }

void Bridge::Emit(const std::string& event, const util::Json& payload) {
    impl_->broadcast(util::Json{{"event", event}, {"data", payload}});
}

void Bridge::Quit() {
    if (impl_->onQuit) impl_->onQuit();
}

}  // namespace velquon::testhost
