/*
 * Declares the service behind the page's computer operations. It holds the config store and light
 * model by reference, and the backend link and WebSocket server as pointers. A ScannerSource is
 * called on each use to get the current scanner, which may be absent. Most public operations come
 * as an AC and a light pair that both call one private helper with a BindingKind. The presence
 * hooks come from the owner and are called from binding and unbinding when the scanner is running.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/hooks.h"
#include "app/management_types.h"
#include "app/types.h"
#include "config/config.h"
#include "config/light.h"
#include "util/json.h"
#include "util/result.h"

namespace velquon::backend {
class Client;
}
namespace velquon::server {
class WSServer;
}

namespace velquon::app {

// The computers the program knows and their bindings to air-conditioned and light rooms: listing,
// binding, import, clearing, the push of the bindings to the backend and the binding by number.
class Computers {
public:
    using RoomHook = std::function<void(const std::string& roomNo)>;
    using PresenceHook = std::function<void(const std::string& roomNo, const std::string& ip)>;

    // A binding to a computer the scanner sees online brings its room up (handleIPOnline,
    // turnOnLightRoom); an unbinding takes the former room down (handleIPOfflineAC,
    // handleIPOfflineLight).
    Computers(config::Store& config, config::LightModel& light, backend::Client* link,
              server::WSServer* wsServer, ScannerSource scanner, PresenceHook handleIPOnline,
              PresenceHook handleIPOfflineAC, PresenceHook handleIPOfflineLight, RoomHook turnOnLightRoom);
    Computers(const Computers&) = delete;
    Computers& operator=(const Computers&) = delete;

    util::Json GetKnownComputers();
    util::Json GetKnownComputersForLight();
    std::map<std::string, std::string> GetComputerNameBindings();
    std::map<std::string, std::string> GetLightComputerNameBindings();
    util::Json GetBoundComputers(const std::string& roomNo);
    util::Json GetBoundLightComputers(const std::string& roomNo);
    SaveResult BindComputerToRoom(const std::string& computerName, const std::string& roomNo);
    SaveResult UnbindComputer(const std::string& computerName);
    SaveResult BindLightComputerToRoom(const std::string& computerName, const std::string& roomNo);
    SaveResult UnbindLightComputer(const std::string& computerName);
    SaveResult SyncComputerBindings();
    SaveResult SyncLightComputerBindings();
    ImportComputersResult ImportComputers(const std::vector<ImportComputersInput>& list);
    SaveResult RemoveKnownComputer(const std::string& computerName);
    SaveResult ClearAllKnownComputers();
    SaveResult ClearUnboundComputersForAC();
    SaveResult ClearUnboundComputersForLight();
    SaveResult ClearAllComputers();
    SaveResult CleanupDuplicateIPs();
    // Automatic binding.
    AutoBindResult AutoBindMachines();
    AutoBindResult AutoBindLightMachines();

private:
    // Of one binding kind.
    enum class BindingKind { Ac, Light };
    util::Json knownComputersWith(BindingKind kind);
    util::Json boundComputers(BindingKind kind, const std::string& roomNo);
    SaveResult bindComputer(BindingKind kind, const std::string& computerName, const std::string& roomNo);
    SaveResult unbindComputer(BindingKind kind, const std::string& computerName);
    SaveResult syncBindings(BindingKind kind);
    // operation names the guarded operation and the three texts are logged at start, failure and
    // success. reloadAlways forces a scanner reload even when deletion removed nothing.
    SaveResult clearComputers(const char* operation, const char* opening, const char* failure,
                              const char* success, bool reloadAlways,
                              const std::function<util::Result<int64_t>()>& deletion);
    AutoBindResult autoBind(BindingKind kind);

    config::Store& config_;
    config::LightModel& light_;
    // The sync operations check IsConnected on it before sending.
    backend::Client* const link_;
    // Told of added and removed machines after each successful bind or unbind store.
    server::WSServer* const wsServer_;
    // Called on every use; a result that tests false means no scanner, and callers then skip
    // reloads and presence checks.
    const ScannerSource scanner_;
    const PresenceHook handleIPOnline_;
    const PresenceHook handleIPOfflineAC_;
    const PresenceHook handleIPOfflineLight_;
    const RoomHook turnOnLightRoom_;
};

}  // namespace velquon::app
