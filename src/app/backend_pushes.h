#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/push_handler.h"
#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "util/json.h"
#include "util/thread_annotations.h"

namespace velquon::scanner {
class Scanner;
}

namespace velquon::app {

class OutsideChanges;

// Support contacts from a pushed list: object elements in order, missing texts empty.
std::vector<config::SupportContact> ParseSupportContacts(const util::Json& list);

// What the pushes ask of the client-PC server.
class ClientNotifier {
public:
    virtual ~ClientNotifier() = default;
    virtual void NotifyAllClientsToReregister() = 0;
    virtual void PushLightSettingsToClients() = 0;
    virtual void NotifyMachinesAdded(const std::vector<std::string>& machines) = 0;
};

// Handlers of the pushes, each called once a push has been applied, on the link's dispatch thread.
using StateUpdateHandler = std::function<void(const util::Json& entity)>;
// The device list as received and an object with `rooms`, `deviceToRoom` and `machineToRoom`.
using DevicesUpdateHandler = std::function<void(const util::Json& devices, const util::Json& maps)>;
using ConfigUpdateHandler = std::function<void(const util::Json& config)>;
using AcSettingsSavedHandler = std::function<void(bool success, const std::string& message)>;
using LightSettingsHandler = std::function<void(const util::Json& settings)>;
using LightRoomsHandler = std::function<void(const util::Json& rooms)>;
using KickedHandler = std::function<void(const std::string& message)>;
// How an offer of a new version came: pushed by the backend, or its answer to our version check.
enum class OfferSource { Push, Check };
using VersionPushHandler = std::function<void(const util::Json& offer, OfferSource source)>;

// The backend's pushes applied to the configuration model, the light model and the device
// registry; state reports go through the outside-change check. Once applied, each is handed on to
// its handler.
class BackendPushes final : public backend::PushHandler {
public:
    using ScannerSource = std::function<std::shared_ptr<scanner::Scanner>()>;

    // A new configuration reloads the address maps of the scanner that scanner answers, while it runs.
    BackendPushes(config::Store& config, config::LightModel& light, device::Manager& devices,
                  OutsideChanges& outsideChanges, ScannerSource scanner)
        : config_(config),
          light_(light),
          devices_(devices),
          outsideChanges_(outsideChanges),
          scanner_(std::move(scanner)) {}
    BackendPushes(const BackendPushes&) = delete;
    BackendPushes& operator=(const BackendPushes&) = delete;

    void SetCallbacks(StateUpdateHandler onStateUpdate, DevicesUpdateHandler onDevicesUpdate,
                      ConfigUpdateHandler onConfigUpdate, AcSettingsSavedHandler onAcSettingsSaved)
        EXCLUDES(mu_);
    void SetLightSettingsCallback(LightSettingsHandler handler) EXCLUDES(mu_);
    void SetLightRoomsCallback(LightRoomsHandler handler) EXCLUDES(mu_);
    void SetKickedCallback(KickedHandler handler) EXCLUDES(mu_);
    void SetVersionPushCallback(VersionPushHandler handler) EXCLUDES(mu_);
    // The client-PC server, told about new mappings and light settings; none until set.
    void SetClientNotifier(std::shared_ptr<ClientNotifier> notifier) EXCLUDES(mu_);

    void handleDevices(const util::Json& msg) EXCLUDES(mu_) override;
    void handleConfig(const util::Json& msg) EXCLUDES(mu_) override;
    void handleStateUpdate(const util::Json& msg) EXCLUDES(mu_) override;
    void handleLightSettings(const util::Json& msg) EXCLUDES(mu_) override;
    void handleLightRooms(const util::Json& msg) EXCLUDES(mu_) override;
    void handleVersionPush(const util::Json& msg) EXCLUDES(mu_) override;
    void handleUpdateAvailable(const util::Json& msg) EXCLUDES(mu_) override;
    void handleSupportContactsRefresh(const util::Json& msg) EXCLUDES(mu_) override;
    void handleAcSettingsSaved(const std::string& message) EXCLUDES(mu_) override;
    void handleKicked(const std::string& message) EXCLUDES(mu_) override;
    // Clears the device registry and forgets that the backend sent a configuration.
    void handleDisconnect() EXCLUDES(mu_) override;

private:
    struct Handlers {
        StateUpdateHandler onStateUpdate;
        DevicesUpdateHandler onDevicesUpdate;
        ConfigUpdateHandler onConfigUpdate;
        AcSettingsSavedHandler onAcSettingsSaved;
        LightSettingsHandler onLightSettingsUpdate;
        LightRoomsHandler onLightRoomsUpdate;
        KickedHandler onKicked;
        VersionPushHandler onVersionPush;
    };

    template <typename F>
    F handler(F Handlers::*member) const EXCLUDES(mu_) {
        util::ReaderLock lock(mu_);
        return handlers_.*member;
    }
    std::shared_ptr<ClientNotifier> notifier() const EXCLUDES(mu_) {
        util::ReaderLock lock(mu_);
        return clientNotifier_;
    }
    // Rooms made up from a device list while the backend has sent no configuration.
    void generateConfigFromDevices(const util::Json& list);

    config::Store& config_;
    config::LightModel& light_;
    device::Manager& devices_;
    OutsideChanges& outsideChanges_;
    const ScannerSource scanner_;

    mutable util::SharedMutex mu_;
    Handlers handlers_ GUARDED_BY(mu_);
    std::shared_ptr<ClientNotifier> clientNotifier_ GUARDED_BY(mu_);
    // Whether the backend sent a configuration since the last logout.
    bool hasServerConfig_ GUARDED_BY(mu_) = false;
};

}  // namespace velquon::app
