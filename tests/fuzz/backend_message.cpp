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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using velquon::backend::Client;
    static boost::asio::io_context io;
    static auto link = [] {
        auto impl = std::make_shared<Client::Impl>(io, velquon::fuzz::Config(), velquon::fuzz::Light(),
                                                   "ws://127.0.0.1:9/ws", velquon::backend::ClientOptions{});
        // Every handler reached, so the pushes travel as far as the application would take them.
        impl->handlers.onStateUpdate = [](const velquon::util::Json&) {};
        impl->handlers.onDevicesUpdate = [](const velquon::util::Json&, const velquon::util::Json&) {};
        impl->handlers.onConfigUpdate = [](const velquon::util::Json&) {};
        impl->handlers.onAcSettingsSaved = [](bool, const std::string&) {};
        impl->handlers.onLightSettingsUpdate = [](const velquon::util::Json&) {};
        impl->handlers.onLightRoomsUpdate = [](const velquon::util::Json&) {};
        impl->handlers.onKicked = [](const std::string&) {};
        impl->handlers.onVersionPush = [](const velquon::util::Json&, velquon::backend::OfferSource) {};
        return impl;
    }();
    static unsigned runs = 0;

    link->handleMessage(std::string(velquon::fuzz::AsText(data, size)));
    // The registry keeps every entity it was told of; start again now and then so memory stays flat.
    if (++runs % 4096 == 0) velquon::device::GetManager().ResetForTest();
    return 0;
}
