// One page-bridge call through the dispatch every transport uses, against a started application
// with a temporary database. The first byte picks an operation of the table (0xff: the rest is a
// whole call object with any method name); the rest is its arguments. Every
// answer must be an object carrying "result" or "error".
//
// Run it in a network namespace of its own (scripts/fuzz does): the application starts its
// listeners, and calls like BackendLogin reach out to what their arguments name.

#include "app/page_calls.h"

#include <memory>

#include "app/app.h"
#include "app/page_operations.h"
#include "app/weather.h"
#include "fuzz/fuzz_env.h"
#include "platform/shell.h"
#include "util/json.h"

namespace {

using velquon::util::Json;

class NullShell : public velquon::platform::Shell {
public:
    void Emit(const std::string&, const Json&) override {}
    void ShowWindow() override {}
    void HideWindow() override {}
    void MinimiseWindow() override {}
    void ToggleMaximiseWindow() override {}
    void RaiseWindow() override {}
    void Quit() override {}
};

// Downloads and hands-over to the updater start work that outlives the call and may end the
// process; they are left to their own tests.
bool skipped(const std::string& method) { return method == "StartUpdate" || method == "ApplyUpdate"; }

std::vector<std::string>& methods() {
    static std::vector<std::string> names;
    return names;
}

velquon::app::App* app = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velquon::fuzz::MakeProgramDir();
    velquon::app::AppOptions o;
    o.programDir = velquon::fuzz::ProgramDir();
    o.backendHost = "127.0.0.1";
    o.backendWsPort = 1;  // nothing listens there: every link attempt is refused at once
    o.backendHttpPort = 1;
    o.clientUdpPort = 0;
    o.clientWsPort = 0;
    o.subWsPort = 0;
    o.subUdpPort = 0;
    o.loginTimeout = std::chrono::milliseconds(500);
    o.shutdownWait = std::chrono::milliseconds(100);
    auto& t = o.timings;
    t.second = t.minute = t.temperatureGap = t.companionGap = std::chrono::milliseconds(1);
    t.acPatrolFirstWait = t.lightPatrolFirstWait = std::chrono::hours(1);
    o.secretDir = velquon::fuzz::ProgramDir() + "/secret";
    app = new velquon::app::App(o);
    app->startup(std::make_shared<NullShell>());
    velquon::app::WebServices services;
    services.geoLocation = services.weather = services.citySearch = "http://127.0.0.1:1";
    services.requestTimeout = services.contactsTimeout = std::chrono::milliseconds(200);
    app->weather().setWebServices(services);
    velquon::fuzz::AddRooms(app->config());
    for (const auto& [name, binding] : velquon::app::PageOperations()) {
        if (!skipped(name)) methods().push_back(name);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto rest = velquon::fuzz::AsText(data + 1, size - 1);
    auto parsed = velquon::util::ParseJson(rest);
    Json request;
    if (data[0] != 0xff) {
        request = Json{{"method", methods()[data[0] % methods().size()]}};
        if (parsed) request["args"] = *parsed;
    } else {
        if (!parsed) return 0;
        request = *parsed;
        if (request.is_object() && skipped(velquon::util::GetString(request, "method").value_or(""))) return 0;
    }
    Json answer = velquon::app::AnswerPageCall(*app, request);
    if (!answer.is_object() || (!answer.contains("result") && !answer.contains("error"))) std::abort();
    (void)velquon::util::Dump(answer);
    return 0;
}
