#pragma once

// Messages between the controller and the client PCs: the strict request decoder and the pushes.
// Messages the controller builds are util::Json maps, so their keys come in ascending byte order.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/manager.h"
#include "config/config.h"
#include "config/light.h"
#include "util/json.h"
#include "util/thread_annotations.h"

namespace velquon::server {

// One message from a client PC; every member may be missing.
struct WSCommand {
    std::optional<std::string> cmd;
    std::optional<std::string> clientId;
    std::optional<std::string> machineNo;
    std::optional<std::string> seatNo;
    std::optional<std::string> computerName;
    std::optional<std::string> ip;
    std::optional<std::string> roomNo;
    std::optional<std::string> requestId;
    std::optional<std::string> direction;
    std::optional<int64_t> step;
    std::optional<std::string> power;
    std::optional<std::string> mode;
    std::optional<std::string> fanSpeed;
    std::optional<std::string> entityId;
    std::optional<std::string> action;

    bool operator==(const WSCommand&) const = default;
};

// Decodes a JSON object into a command. A member of the wrong JSON type (a number for a text, a
// text or a fraction for `step`) makes the whole message undecodable; null counts as missing.
// On failure `error` tells why, never the content.
std::optional<WSCommand> DecodeCommand(std::string_view text, std::string& error);
// The same through the whole JSON tree. DecodeCommand reads a flat object of plain texts and nulls
// (what a PC sends) without one and leaves everything else to this; kept apart so that tests and
// fuzzers can hold the two against each other.
std::optional<WSCommand> DecodeCommandTree(std::string_view text, std::string& error);

// Operation-log texts of a mode and of a fan speed.
std::string getModeText(const std::string& mode);
std::string getFanSpeedText(const std::string& speed);

// The light settings as client PCs receive them: `switchNames` and `col1` ... `col6` (without the
// wall-panel lists), added to `out`.
void AddLightSettingsMembers(util::Json& out, const config::LightSettings& settings);

// The same members already written, built once per change of the light settings (a registration
// sends them to every PC): `cols` is `"col1":{...},...,"col6":{...}`, `switchNames` the value.
struct LightSettingsText {
    const config::LightModel* model = nullptr;
    uint64_t version = 0;
    std::string cols;
    std::string switchNames;
};

// The log forms (logger::FormatData) of the machine-to-light-room map and of a bindings map.
struct MachineMapText {
    const config::LightModel* model = nullptr;
    uint64_t layout = 0;
    std::string text;
};
struct BindingsText {
    std::shared_ptr<const std::map<std::string, std::string>> bindings;
    std::string text;
};

// The texts every PC's registration repeats, each built once per change of what it shows; the
// client-PC server keeps one for all its connections.
class ClientTexts {
public:
    std::shared_ptr<const LightSettingsText> LightSettings(const config::LightModel& light) EXCLUDES(mu_);
    std::shared_ptr<const std::string> LightMachineMap(const config::LightModel& light) EXCLUDES(mu_);
    std::shared_ptr<const std::string> Bindings(
        const std::shared_ptr<const std::map<std::string, std::string>>& bindings) EXCLUDES(mu_);

private:
    util::Mutex mu_;
    std::shared_ptr<const LightSettingsText> lightSettings_ GUARDED_BY(mu_);
    std::shared_ptr<const MachineMapText> machineMap_ GUARDED_BY(mu_);
    std::shared_ptr<const BindingsText> bindings_ GUARDED_BY(mu_);
};

// AC_SETTINGS_UPDATE from the current configuration.
util::Json BuildAcSettingsUpdate(config::Store& config);
// LIGHT_SETTINGS_UPDATE from the current light settings.
util::Json BuildLightSettingsUpdate(config::LightModel& light);
// MAPPING_CHANGED with the given action ("config_loaded", "added", "removed").
util::Json BuildMappingChanged(const std::string& action);

// Finds the light room of registered PCs as the registration does: the light room holding the
// seat identifier among its machines, else the light room of the computer name's light binding.
// Takes the light rooms once and reads the bindings at most once.
class LightRoomLookup {
public:
    using Bindings = std::shared_ptr<const std::map<std::string, std::string>>;
    explicit LightRoomLookup(config::LightModel& light);
    // With the light bindings already read.
    LightRoomLookup(config::LightModel& light, Bindings bindings);
    // The light room's number; empty when none.
    std::string RoomOf(const client::ClientInfo& info);

private:
    config::MachineToRoomPtr machineToRoom_;
    std::set<std::string> roomNos_;
    Bindings bindings_;
};

// Whether the registration's seat identifier or computer name is one of the identifiers; empty
// identifiers match nothing.
bool MatchesIdentifiers(const client::ClientInfo& info, const std::set<std::string>& identifiers);

}  // namespace velquon::server
