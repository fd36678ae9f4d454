#include "app/app.h"

#include "config/user_data.h"
#include "util/io_runner.h"
#include "websocket/client.h"

namespace velquon::app {

App::App(AppOptions options)
    : options_(std::move(options)),
      net_(std::make_unique<util::IoRunner>(options_.netThreads)),
      appCtx_(util::CancelContext::Root()) {
    net_->Start();
    link_ =
        std::make_shared<websocket::Client>(net_->Context(), options_.backendHost, options_.backendWsPort);
    link_->SetClearUserDataHook([] { config::ClearUserData(); });
}

App::~App() {
    closePresenceGate();
    stopPatrol();
    stopLightPatrol();
    appCtx_->Cancel();
    link_->Disconnect();
    net_->Stop();
}

util::IoRunner& App::net() { return *net_; }

websocket::Client& App::link() { return *link_; }

}  // namespace velquon::app
