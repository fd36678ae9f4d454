// One message of the backend through the link's dispatcher: every message type, configuration
// and light pushes, device lists and state updates, applied to the real configuration model and
// device registry. No socket: the link was never dialled, so answers have nowhere to go.

#include <boost/asio/io_context.hpp>
#include <memory>

#include "backend/client.h"
#include "backend/client_impl.h"
#include "config/light.h"
#include "device/manager.h"
#include "fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velquon::fuzz::InitCafe();
    return 0;
}

namespace {

using velquon::backend::Client;

// The link's registry beside it, so that both start again together.
struct Link {
    velquon::device::Manager devices;
    std::shared_ptr<Client::Impl> impl;
};

std::unique_ptr<Link> makeLink(boost::asio::io_context& io) {
    auto link = std::make_unique<Link>();
    link->impl =
        std::make_shared<Client::Impl>(io, link->devices, velquon::fuzz::Config(), velquon::fuzz::Light(),
                                       nullptr, "ws://127.0.0.1:9/ws", velquon::backend::ClientOptions{});
    // Every handler reached, so the pushes travel as far as the application would take them.
    auto& h = link->impl->handlers;
    h.onStateUpdate = [](const velquon::util::Json&) {};
    h.onDevicesUpdate = [](const velquon::util::Json&, const velquon::util::Json&) {};
    h.onConfigUpdate = [](const velquon::util::Json&) {};
    h.onAcSettingsSaved = [](bool, const std::string&) {};
    h.onLightSettingsUpdate = [](const velquon::util::Json&) {};
    h.onLightRoomsUpdate = [](const velquon::util::Json&) {};
    h.onKicked = [](const std::string&) {};
    h.onVersionPush = [](const velquon::util::Json&, velquon::backend::OfferSource) {};
    return link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static boost::asio::io_context io;
    static std::unique_ptr<Link> link = makeLink(io);
    static unsigned runs = 0;

    link->impl->handleMessage(std::string(velquon::fuzz::AsText(data, size)));
    // The registry keeps every entity it was told of; start again now and then so memory stays flat.
    if (++runs % 4096 == 0) {
        link->impl->shutdown();
        link = makeLink(io);
    }
    return 0;
}
