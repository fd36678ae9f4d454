// One message of the backend through the link's dispatcher and on to the pushes: every message
// type, configuration and light pushes, device lists and state updates, applied to the real
// configuration model and device registry. No socket: the link was never dialled, so answers and
// reversals have nowhere to go.

#include <boost/asio/io_context.hpp>
#include <memory>

#include "app/backend_pushes.h"
#include "app/outside_changes.h"
#include "backend/client.h"
#include "backend/client_impl.h"
#include "backend/commands.h"
#include "config/light.h"
#include "device/manager.h"
#include "fuzz/fuzz_env.h"

namespace {

using velquon::util::Json;

// The reversals' road into the undialled link.
class Unlinked : public velquon::backend::ClientInterface {
public:
    explicit Unlinked(velquon::backend::Client::Impl& link) : link_(link) {}
    bool IsConnected() const override { return false; }
    bool Send(const Json& message) override { return link_.send(message); }

private:
    velquon::backend::Client::Impl& link_;
};

// The link and the application's pushes behind it, with their own device registry, so that both
// start again together.
struct Pipeline {
    boost::asio::io_context io;
    velquon::device::Manager devices;
    std::shared_ptr<velquon::backend::Client::Impl> link = std::make_shared<velquon::backend::Client::Impl>(
        io, "ws://127.0.0.1:9/ws", velquon::backend::ClientOptions{});
    Unlinked unlinked{*link};
    velquon::backend::Commands commands{unlinked, devices, velquon::fuzz::Light()};
    velquon::app::OutsideChanges outsideChanges{velquon::fuzz::Config(), velquon::fuzz::Light(), devices,
                                                &commands};
    velquon::app::BackendPushes pushes{velquon::fuzz::Config(), velquon::fuzz::Light(), devices,
                                       outsideChanges, [] { return nullptr; }};

    Pipeline() {
        // Every handler reached, so the pushes travel as far as the application would take them.
        pushes.SetCallbacks([](const Json&) {}, [](const Json&, const Json&) {}, [](const Json&) {},
                            [](bool, const std::string&) {});
        pushes.SetLightSettingsCallback([](const Json&) {});
        pushes.SetLightRoomsCallback([](const Json&) {});
        pushes.SetKickedCallback([](const std::string&) {});
        pushes.SetVersionPushCallback([](const Json&, velquon::app::OfferSource) {});
        velquon::util::WriterLock lock(link->mu);
        link->pushHandler = &pushes;
    }
    ~Pipeline() { link->shutdown(); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velquon::fuzz::InitCafe();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::unique_ptr<Pipeline> pipeline = std::make_unique<Pipeline>();
    static unsigned runs = 0;

    pipeline->link->handleMessage(std::string(velquon::fuzz::AsText(data, size)));
    // The registry keeps every entity it was told of; start again now and then so memory stays flat.
    if (++runs % 4096 == 0) {
        pipeline.reset();
        pipeline = std::make_unique<Pipeline>();
    }
    return 0;
}
