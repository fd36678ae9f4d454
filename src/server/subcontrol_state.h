#pragma once

// What the sub-control server sends: what a terminal may see (room permission sets), the full-state
// message and the records and pushes built from the server's data.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "server/subcontrol.h"
#include "storage/types.h"
#include "subcontrol/account.h"
#include "util/json.h"

namespace velquon::server {

enum class RoomKind { AC, Light };

struct RoomPermissionSet {
    std::set<std::string> rooms;
    bool restricted = false;
    bool Permits(const std::string& roomNo) const { return !restricted || rooms.count(roomNo) > 0; }
};

// The current user's room groups, read at most once and only when asked for.
class GroupSource {
public:
    using Reader = std::function<std::vector<storage::RoomGroupRecord>()>;
    GroupSource();  // reads the database; a failure gives no groups
    explicit GroupSource(Reader reader) : reader_(std::move(reader)) {}
    const std::vector<storage::RoomGroupRecord>& Get();

private:
    Reader reader_;
    std::optional<std::vector<storage::RoomGroupRecord>> groups_;
};

// No permissions: unrestricted. Otherwise the listed rooms of the kind plus the rooms of the listed
// groups of that kind's type; restricted when either list is not empty.
RoomPermissionSet buildRoomPermissionSet(const subcontrol::Permissions* permissions, RoomKind kind,
                                         GroupSource& groups);

// Everything a full state is made of, read once and shared by the terminals it is built for.
struct FullStateInput {
    config::Config config;
    std::vector<config::LightRoom> lightRooms;
    config::LightSettings lightSettings;
    std::map<std::string, device::Device> devices;  // the registry's entities of configured rooms
    std::vector<RegisteredPC> clients;
    std::vector<OnlinePC> online;
    std::vector<storage::RoomGroupRecord> groups;
    std::map<std::string, std::string> acBindings;
    std::map<std::string, std::string> lightBindings;
    bool wsConnected = false;
    bool weatherInstalled = false;
    WeatherInfo weather;
};

util::Json ToJson(const WeatherInfo& w);

// A PC's "client_online" or "client_offline" push.
util::Json clientMessage(const char* type, const std::string& clientId, const std::string& seatNo,
                         const std::string& computerName, const std::string& roomNo, const std::string& ip);

// The terminal's "full_state" message (keys in ascending order).
util::OrderedJson BuildFullState(const FullStateInput& in, const subcontrol::Permissions* permissions);

}  // namespace velquon::server
