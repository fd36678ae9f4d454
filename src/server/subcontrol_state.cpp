/*
 * Builds what the sub-control server sends a terminal: room permission sets and the "full_state"
 * message. buildRoomPermissionSet turns a terminal's Permissions into the AC or light rooms it may
 * see, taking group rooms from a GroupSource that reads its groups at most once. BuildFullState
 * builds both sets from one GroupSource over the input's groups, then filters rooms, devices,
 * light rooms, groups, machine bindings and registered clients through them. It fills an unordered
 * Json, converts it to OrderedJson, and only then adds the client records, whose keys keep the
 * order they are set in.
 */
#include "server/subcontrol_state.h"

#include "storage/user_tables.h"

namespace velquon::server {

namespace {

const char* typeOf(RoomKind kind) { return kind == RoomKind::AC ? "ac" : "light"; }

util::Json stringList(const std::vector<std::string>& v) {
    util::Json j = util::Json::array();
    for (const auto& s : v) j.push_back(s);
    return j;
}

// A room is online when any of its devices is in the snapshot with a state other than
// "unavailable" or "unknown"; a room with no devices, or none found, is offline.
bool deviceOnline(const FullStateInput& in, const config::Room& room) {
    for (const auto& d : room.Devices) {
        auto it = in.devices.find(d.EntityID);
        if (it != in.devices.end() && it->second.State != "unavailable" && it->second.State != "unknown")
            return true;
    }
    return false;
}

util::Json roomJson(const FullStateInput& in, const config::Room& r) {
    util::Json devices = util::Json::array();
    for (const auto& d : r.Devices)
        devices.push_back({{"entity_id", d.EntityID}, {"device_name", d.DeviceName}});
    // Counts the registered clients bound to this room number, whatever their connection state.
    int64_t onlineCount = 0;
    for (const auto& pc : in.clients) {
        if (pc.RoomNo == r.RoomNo) onlineCount++;
    }
    return util::Json{{"roomNo", r.RoomNo},
                      {"roomName", r.RoomName},
                      {"minTemp", r.MinTemp},
                      {"maxTemp", r.MaxTemp},
                      {"defaultTemp", r.DefaultTemp},
                      {"mode", r.Mode},
                      {"fan", r.Fan},
                      {"allowClientControl", r.AllowClientControl},
                      {"devices", devices},
                      {"machines", stringList(r.Machines)},
                      {"onlineCount", onlineCount},
                      {"isOnline", deviceOnline(in, r)}};
}

util::Json lightRoomJson(const config::LightRoom& r) {
    util::Json devices = util::Json::array();
    for (const auto& d : r.Devices) {
        devices.push_back({{"entity_id", d.EntityID}, {"device_name", d.DeviceName}, {"state", d.State}});
    }
    return util::Json{{"id", r.ID},
                      {"roomNo", r.RoomNo},
                      {"roomName", r.RoomName},
                      {"machines", stringList(r.Machines)},
                      {"devices", devices},
                      {"isOnline", r.IsOnline}};
}

// Keeps the groups of this kind's type; with a listed ID vector and a restricted set, only listed
// IDs pass. Example: ACRooms {"101"} and ACGroups empty make the set restricted while the list is
// empty, so no AC group is shown.
util::Json groupList(const FullStateInput& in, RoomKind kind, const RoomPermissionSet& set,
                     const std::vector<std::string>* allowedIDs) {
    util::Json out = util::Json::array();
    for (const auto& g : in.groups) {
        if (g.Type != typeOf(kind)) continue;
        if (allowedIDs && set.restricted) {
            bool listed = false;
            for (const auto& id : *allowedIDs) listed = listed || id == g.ID;
            if (!listed) continue;
        }
        out.push_back({{"id", g.ID}, {"name", g.Name}, {"type", g.Type}, {"rooms", stringList(g.Rooms)}});
    }
    return out;
}

// Keeps a machine's binding only when its room is permitted; a null-permission set keeps all.
util::Json permittedBindings(const std::map<std::string, std::string>& bindings,
                             const RoomPermissionSet& set) {
    util::Json out = util::Json::object();
    for (const auto& [name, room] : bindings) {
        if (set.Permits(room)) out[name] = room;
    }
    return out;
}

}  // namespace

// A failed database read gives an empty group list rather than an error.
GroupSource::GroupSource()
    : reader_([] {
          auto groups = storage::ListRoomGroups();
          return groups.ok() ? std::move(*groups) : std::vector<storage::RoomGroupRecord>{};
      }) {}

const std::vector<storage::RoomGroupRecord>& GroupSource::Get() {
    // The result is cached even when empty, so the reader runs at most once; without a reader the
    // list is empty.
    if (!groups_) groups_ = reader_ ? reader_() : std::vector<storage::RoomGroupRecord>{};
    return *groups_;
}

RoomPermissionSet buildRoomPermissionSet(const subcontrol::Permissions* permissions, RoomKind kind,
                                         GroupSource& groups) {
    RoomPermissionSet set;
    // No permissions: an unrestricted empty set that permits every room.
    if (!permissions) return set;
    const auto& rooms = kind == RoomKind::AC ? permissions->ACRooms : permissions->LightRooms;
    const auto& groupIDs = kind == RoomKind::AC ? permissions->ACGroups : permissions->LightGroups;
    // Restricted when either list has entries. Example: LightRooms empty and LightGroups {"g1"}
    // where g1 is an AC group gives a restricted set with no rooms, which permits nothing.
    set.restricted = !rooms.empty() || !groupIDs.empty();
    set.rooms.insert(rooms.begin(), rooms.end());
    // Without listed groups the group list is never read.
    if (groupIDs.empty()) return set;
    const auto& all = groups.Get();
    for (const auto& id : groupIDs) {
        // The first group with the id counts; a group of the other kind grants nothing here.
        for (const auto& g : all) {
            if (g.ID != id) continue;
            if (g.Type == typeOf(kind)) set.rooms.insert(g.Rooms.begin(), g.Rooms.end());
            break;
        }
    }
    return set;
}

util::OrderedJson ToJson(const SubClientInfo& c) {
    util::OrderedJson j = util::OrderedJson::object();
    j["name"] = c.Name;
    j["ip"] = c.IP;
    j["connectedAt"] = c.ConnectedAt;
    // The account keys appear only for terminals with a non-empty account ID or name.
    if (!c.AccountID.empty()) j["accountId"] = c.AccountID;
    if (!c.AccountName.empty()) j["accountName"] = c.AccountName;
    return j;
}

util::Json ToJson(const WeatherInfo& w) {
    return util::Json{{"city", w.City}, {"temp", w.Temp}, {"text", w.Text}};
}

util::Json clientMessage(const char* type, const std::string& clientId, const std::string& seatNo,
                         const std::string& computerName, const std::string& roomNo, const std::string& ip) {
    return util::Json{{"type", type},
                      {"data",
                       {{"clientId", clientId},
                        {"seatNo", seatNo},
                        {"computerName", computerName},
                        {"roomNo", roomNo},
                        {"ip", ip}}}};
}

util::OrderedJson BuildFullState(const FullStateInput& in, const subcontrol::Permissions* permissions) {
    // Both sets share this source, so the input's groups are copied at most once, and only when
    // some group ID is listed.
    GroupSource groups([&in] { return in.groups; });
    const RoomPermissionSet acSet = buildRoomPermissionSet(permissions, RoomKind::AC, groups);
    const RoomPermissionSet lightSet = buildRoomPermissionSet(permissions, RoomKind::Light, groups);

    util::Json state = util::Json::object();
    state["type"] = "full_state";

    util::Json rooms = util::Json::array();
    for (const auto& r : in.config.Rooms) {
        if (acSet.Permits(r.RoomNo)) rooms.push_back(roomJson(in, r));
    }
    state["rooms"] = std::move(rooms);

    util::Json devices = util::Json::object();
    util::Json deviceToRoom = util::Json::object();
    // A permitted entity always gets its room binding, but a device record only when the registry
    // snapshot has it.
    for (const auto& [entityId, roomNo] : in.config.DeviceToRoom) {
        if (!acSet.Permits(roomNo)) continue;
        deviceToRoom[entityId] = roomNo;
        auto it = in.devices.find(entityId);
        if (it == in.devices.end()) continue;
        devices[entityId] = {{"entity_id", entityId},
                             {"state", it->second.State},
                             {"attributes", device::ToJson(it->second.Attributes)}};
    }
    state["devices"] = std::move(devices);
    state["deviceToRoom"] = std::move(deviceToRoom);

    util::Json lightRooms = util::Json::array();
    for (const auto& r : in.lightRooms) {
        if (lightSet.Permits(r.RoomNo)) lightRooms.push_back(lightRoomJson(r));
    }
    state["lightRooms"] = std::move(lightRooms);
    state["lightSettings"] = {{"enabled", in.lightSettings.Enabled},
                              {"autoOnWhenBoot", in.lightSettings.AutoOnWhenBoot},
                              {"offDelayMinutes", in.lightSettings.OffDelayMinutes}};
    state["wsConnected"] = in.wsConnected;
    // The placeholder takes the key's place among the sorted keys before the conversion; the
    // records built later replace its value.
    state["onlineClients"] = util::Json::array();  // replaced below by ordered records

    state["acGroups"] = groupList(in, RoomKind::AC, acSet, permissions ? &permissions->ACGroups : nullptr);
    state["lightGroups"] =
        groupList(in, RoomKind::Light, lightSet, permissions ? &permissions->LightGroups : nullptr);
    state["machineToRoom"] = permittedBindings(in.acBindings, acSet);
    state["lightMachineToRoom"] = permittedBindings(in.lightBindings, lightSet);
    // Null tells the terminal that no weather getter is installed, as opposed to an empty answer.
    state["weather"] = in.weatherInstalled ? ToJson(in.weather) : util::Json(nullptr);

    util::Json online = util::Json::object();
    for (const auto& pc : in.online) {
        // The computer name is the key, so unnamed computers are skipped and a later record with
        // the same name overwrites an earlier one.
        if (pc.ComputerName.empty()) continue;
        online[pc.ComputerName] = {
            {"ip", pc.IP}, {"online", true}, {"acRoomNo", pc.AcRoomNo}, {"lightRoomNo", pc.LightRoomNo}};
    }
    state["ipOnlineComputers"] = std::move(online);
    state["netbarName"] = in.config.NetbarName;
    state["acSettings"] = {{"clientMinTemp", in.config.AcSettings.ClientMinTemp},
                           {"clientMaxTemp", in.config.AcSettings.ClientMaxTemp}};

    // Converting here gives the unordered object's keys to the ordered one in ascending order.
    util::OrderedJson out(state);
    util::OrderedJson clients = util::OrderedJson::array();
    for (const auto& pc : in.clients) {
        // A client without a room is always listed; one with a room needs that AC room to be
        // permitted.
        if (!pc.RoomNo.empty() && !acSet.Permits(pc.RoomNo)) continue;
        util::OrderedJson c = util::OrderedJson::object();
        c["clientId"] = pc.ClientID;
        c["seatNo"] = pc.SeatNo;
        c["computerName"] = pc.ComputerName;
        c["roomNo"] = pc.RoomNo;
        c["ip"] = pc.IP;
        c["connectedAt"] = pc.ConnectedAt;
        clients.push_back(std::move(c));
    }
    out["onlineClients"] = std::move(clients);
    return out;
}

}  // namespace velquon::server
