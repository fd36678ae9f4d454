#include "bridge.h"

#include <openssl/crypto.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "app/app.h"
#include "app/bindings.h"
#include "logger/logger.h"
#include "server/ws_session.h"
#include "util/executor.h"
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

std::string contentType(const std::filesystem::path& p) {
    static const std::map<std::string, std::string> types = {{".html", "text/html; charset=utf-8"},
                                                             {".js", "text/javascript; charset=utf-8"},
                                                             {".css", "text/css; charset=utf-8"},
                                                             {".json", "application/json"},
                                                             {".svg", "image/svg+xml"},
                                                             {".png", "image/png"},
                                                             {".ico", "image/x-icon"},
                                                             {".woff2", "font/woff2"},
                                                             {".woff", "font/woff"},
                                                             {".ttf", "font/ttf"}};
    auto it = types.find(p.extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace

struct Bridge::Impl : server::WsHandler, std::enable_shared_from_this<Bridge::Impl> {
    Impl(app::App& app, std::string token, std::filesystem::path staticDir, std::function<void()> onQuit)
        : app(app), token(std::move(token)), staticDir(std::move(staticDir)), onQuit(std::move(onQuit)) {}

    app::App& app;
    std::string token;
    std::filesystem::path staticDir;
    std::function<void()> onQuit;
    util::ThreadPool calls{8, "page-calls"};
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
        return server::WsHttpAnswer{200, contentType(full), body.str()};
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
        std::string method = util::GetString(*msg, "method").value_or("");
        util::Json args = msg->contains("args") ? (*msg)["args"] : util::Json::array();
        std::weak_ptr<server::WsSession> weak = s;
        calls.Post([this, weak, id, method, args] {
            util::Json reply{{"id", id}};
            try {
                reply["result"] = app::Invoke(app, method, args);
            } catch (const std::exception& e) {
                reply["error"] = e.what();
            }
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
