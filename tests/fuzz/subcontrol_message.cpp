// One message of a sub-control terminal through the server's own session handling: on a
// connection that has not logged in, and after a login with an unrestricted and with a restricted
// account (permission filtering, full state, control requests). The sessions are fakes that check
// every frame the server sends is JSON; no socket is opened.

#include <boost/asio/io_context.hpp>
#include <climits>
#include <memory>

#include "device/manager.h"
#include "fuzz/fuzz_env.h"
#include "server/subcontrol.h"
#include "subcontrol/account.h"
#include "support/stub_session.h"
#include "util/json.h"
#include "ws/session.h"

namespace {

using velquon::util::Json;

class FakeSession : public velquon::testing::StubSession {
public:
    explicit FakeSession(std::string ip) : StubSession(std::move(ip), 40000) {}
    void Send(std::shared_ptr<const std::string> message, Overflow) override { check(*message); }
    void SendLast(std::shared_ptr<const std::string> message) override { check(*message); }

private:
    static void check(const std::string& frame) {
        auto parsed = velquon::util::ParseJson(frame);
        if (!parsed || !parsed->is_object()) std::abort();
    }
};

Json climate(const std::string& id) {
    return Json{{"entity_id", id},
                {"state", "cool"},
                {"attributes", {{"temperature", 24}, {"hvac_modes", {"off", "cool"}}, {"fan_mode", "auto"}}}};
}

velquon::device::Manager& deviceRegistry() {
    static velquon::device::Manager m;
    return m;
}

boost::asio::io_context& io() {
    static boost::asio::io_context ctx;
    return ctx;
}

velquon::server::SubControlServer& server() {
    static auto* s = [] {
        velquon::server::SubControlOptions o;
        // A wrong password in the input would otherwise lock the fixed addresses out of the logins
        // that the later inputs need.
        o.failedLoginLimit = INT_MAX;
        auto* srv = new velquon::server::SubControlServer(io(), deviceRegistry(), velquon::fuzz::Config(),
                                                          velquon::fuzz::Light(), 0, o);
        srv->SetEnabled(true);
        srv->SetWSClient([] { return true; });
        srv->SetControlRequestHandler(
            [](const std::string&, const std::string&, const std::optional<Json>&, const std::string&) {
                return std::pair<bool, std::string>{true, "ok"};
            });
        srv->SetControlRoomRequestHandler(
            [](const std::string&, const std::string&, const Json&, const std::string&) {
                return std::pair<int64_t, std::string>{0, "ok"};
            });
        srv->SetClientSource([] {
            return std::vector<velquon::server::RegisteredPC>{{"pc-1", "1", "PC-1", "101", "10.0.0.9", 1}};
        });
        return srv;
    }();
    return *s;
}

// Opens a session, feeds it the messages in turn and lets it end, as the listener would.
void converse(const std::string& ip, std::initializer_list<std::string_view> messages) {
    auto handler = server().SessionHandler();
    auto session = std::make_shared<FakeSession>(ip);
    handler->OnOpen(session);
    for (auto m : messages) handler->OnMessage(session, std::string(m));
    handler->OnReadEnd(session, velquon::ws::WsReadEnd{true, 1000, ""});
    io().restart();
    io().poll();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velquon::fuzz::InitCafe();
    for (const char* id : {"climate.r101", "climate.r102"}) {
        deviceRegistry().UpdateFromDataWithFilter(climate(id), true);
    }
    namespace sc = velquon::subcontrol;
    if (!sc::CreateAccount("full", "secret1", "Front desk").ok()) std::abort();
    auto limited = sc::CreateAccount("limited", "secret1", "");
    if (!limited.ok()) std::abort();
    if (!sc::SetAccountPermissions(limited->ID, {{"101"}, {}, {"g1"}, {}}).ok()) std::abort();
    server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = velquon::fuzz::AsText(data, size);
    converse("10.0.0.1", {text});
    converse("10.0.0.2", {R"({"cmd":"auth","username":"full","password":"secret1"})", text});
    converse("10.0.0.3", {R"({"cmd":"auth","username":"limited","password":"secret1"})", text});
    return 0;
}
