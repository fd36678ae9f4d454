// One message of a client PC, through the decoder and the request handling, on a connection
// that has not registered and on one that has; the decoder's two readings held against each other.

#include "backend/client_interface.h"
#include "backend/commands.h"
#include "client/manager.h"
#include "device/manager.h"
#include "fuzz/fuzz_env.h"
#include "server/backend_link.h"
#include "server/client_handlers.h"
#include "server/client_protocol.h"
#include "util/json.h"

namespace {

using velquon::util::Json;

// Function-local statics, so the registry, client list and texts persist across inputs, and state
// left by one input is seen by the next.
velquon::device::Manager& deviceRegistry() {
    static velquon::device::Manager m;
    return m;
}

velquon::client::Manager& clients() {
    static velquon::client::Manager m;
    return m;
}

velquon::server::ClientTexts& texts() {
    static velquon::server::ClientTexts t;
    return t;
}

// A connected backend link that takes every message and forgets it.
class NullSink : public velquon::backend::ClientInterface {
public:
    bool IsConnected() const override { return true; }
    bool Send(const Json&) override { return true; }
};

// The sink as the server sees it, a PC's commands recorded as the program records them.
class NullLink : public velquon::server::BackendLink {
public:
    bool IsConnected() const override { return true; }
    // Builds a new Commands on each call over the shared registry, marked as coming from a client
    // PC. Each command therefore runs Commands' own handling before the sink drops its message.
    bool Control(const std::string& entityId, const velquon::device::ExpectedState& expected,
                 const std::string& action, Json params) override {
        return velquon::backend::Commands(sink_, deviceRegistry(), velquon::fuzz::Light())
            .Control(velquon::backend::CommandOrigin::ClientPc, entityId, expected,
                     {action, std::move(params)});
    }
    bool Light(const std::string& entityId, const std::string& action) override {
        return velquon::backend::Commands(sink_, deviceRegistry(), velquon::fuzz::Light())
            .Light(velquon::backend::CommandOrigin::ClientPc, entityId, action);
    }

private:
    NullSink sink_;
};

// A climate entity in the shape the backend sends, with hvac and fan modes for requests to act on.
Json climate(const std::string& id) {
    return Json{{"entity_id", id},
                {"name", id},
                {"state", "cool"},
                {"attributes",
                 {{"temperature", 24},
                  {"current_temperature", 26},
                  {"hvac_mode", "cool"},
                  {"hvac_modes", {"off", "cool", "heat", "auto"}},
                  {"fan_mode", "auto"},
                  {"fan_modes", {"自动", "低风"}}}}};
}

// A registration, replayed on the registered connection before every input.
const char* kRegister =
    R"({"cmd":"CLIENT_REGISTER","clientId":"fz-1","machineNo":"1","computerName":"PC-1","ip":"127.0.0.9"})";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velquon::fuzz::InitCafe();
    for (const char* id : {"climate.r101", "climate.r102"}) {
        // Added through the filtered update with true, which the device tests show takes an entity
        // regardless of room.
        deviceRegistry().UpdateFromDataWithFilter(climate(id), true);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static NullLink link;
    static velquon::server::ClientConnectionState unregistered;
    static velquon::server::ClientConnectionState registered;
    auto text = velquon::fuzz::AsText(data, size);

    // The decoder's flat reading must agree with the tree on every input.
    std::string flatError, treeError;
    auto flat = velquon::server::DecodeCommand(text, flatError);
    auto tree = velquon::server::DecodeCommandTree(text, treeError);
    // Presence, decoded value and error text must all agree; __builtin_trap turns any disagreement
    // into a crash the fuzzer reports.
    if (flat.has_value() != tree.has_value() || (flat && !(*flat == *tree)) || flatError != treeError) {
        __builtin_trap();
    }

    // A new state on every run, so the input always meets a connection seen for the first time.
    velquon::server::ClientConnectionState fresh;
    auto& config = velquon::fuzz::Config();
    auto& light = velquon::fuzz::Light();
    velquon::server::handleMessageText(fresh, text, &link, deviceRegistry(), clients(), config, light,
                                       texts());
    // A long-lived connection handled with no backend link.
    velquon::server::handleMessageText(unregistered, text, nullptr, deviceRegistry(), clients(), config,
                                       light, texts());

    // Re-sent before every input so that the input is handled right after a registration.
    velquon::server::handleMessageText(registered, kRegister, &link, deviceRegistry(), clients(), config,
                                       light, texts());
    velquon::server::handleMessageText(registered, text, &link, deviceRegistry(), clients(), config, light,
                                       texts());
    return 0;
}
