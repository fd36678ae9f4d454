/*
 * Holds App's methods for the light relay, devices, IP scanner and secondary central configs, plus
 * the binding table that exposes them to the page. Light and device-list methods send requests
 * over the backend link and report kLinkDown when it is down or the send fails. Device and scanner
 * queries build the page's JSON records from the device manager and scanner. Secondary central
 * methods read page JSON into SecondaryCentralConfig and hand it to config's store, returning any
 * error it reports.
 */
#include <algorithm>
#include <set>

#include "app/app.h"
#include "app/bindings.h"
#include "config/light.h"
#include "config/user_data.h"
#include "device/manager.h"
#include "logger/logger.h"
#include "scanner/scanner.h"
#include "server/ws_server.h"
#include "websocket/client.h"

namespace velquon::app {

namespace {

constexpr const char* kLinkDown = "后端服务未连接";

// An empty list becomes JSON null rather than [], so the page sees null for a device with no
// modes.
util::Json listOrNull(const std::vector<std::string>& list) {
    return list.empty() ? util::Json() : util::Json(list);
}

// OrderedJson keeps keys in the order they are written, so the page always receives this key
// order. Temperatures pass through OrderedNumber.
util::Json deviceJson(const device::Device& d) {
    const auto& a = d.Attributes;
    util::OrderedJson attributes;
    attributes["temperature"] = util::OrderedNumber(a.Temperature);
    attributes["current_temperature"] = util::OrderedNumber(a.CurrentTemperature);
    attributes["hvac_mode"] = a.HvacMode;
    attributes["hvac_modes"] = util::OrderedJson(listOrNull(a.HvacModes));
    attributes["fan_mode"] = a.FanMode;
    attributes["fan_modes"] = util::OrderedJson(listOrNull(a.FanModes));
    util::OrderedJson j;
    j["entityId"] = d.EntityID;
    j["name"] = d.Name;
    j["state"] = d.State;
    j["attributes"] = std::move(attributes);
    return util::Json(j);
}

// The scanner's record with the hardware address the page's record carries, always empty here.
util::Json ipStatusJson(const scanner::IPStatus& status) {
    // Only these six keys are copied into the result, in this order.
    util::OrderedJson base = scanner::ToJson(status);
    util::OrderedJson j;
    j["IP"] = base["IP"];
    j["ComputerName"] = base["ComputerName"];
    j["RoomNo"] = base["RoomNo"];
    j["Online"] = base["Online"];
    j["MAC"] = "";
    j["LastSeen"] = base["LastSeen"];
    return util::Json(j);
}

// Missing or mistyped members read as "" and false. Port is set only when the member is a number;
// otherwise it keeps SecondaryCentralConfig's default.
config::SecondaryCentralConfig centralFromJson(const util::Json& j) {
    config::SecondaryCentralConfig c;
    c.ID = util::GetString(j, "id").value_or("");
    c.Name = util::GetString(j, "name").value_or("");
    c.Enabled = util::GetBool(j, "enabled").value_or(false);
    c.IP = util::GetString(j, "ip").value_or("");
    if (auto port = util::GetNumber(j, "port")) c.Port = util::ToInt64(*port);
    return c;
}

}  // namespace

SaveResult App::SaveLightSettings(const util::Json& settings) {
    try {
        logger::Info("保存灯光设置到服务器", settings);
        // The settings are sent as given, with no name checks. Success means only that the request
        // was sent.
        if (!link_->IsConnected()) return SaveResult::Fail(kLinkDown);
        if (!link_->Send(util::Json{{"type", "update_light_settings"}, {"data", settings}})) {
            return SaveResult::Fail(kLinkDown);
        }
        logger::Success("灯光设置已发送到服务器");
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("保存灯光设置失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

SaveResult App::GetLightSettings() {
    if (!link_->IsConnected() || !link_->Send(util::Json{{"type", "get_light_settings"}})) {
        return SaveResult::Fail(kLinkDown);
    }
    return SaveResult::Ok();
}

SaveResult App::GetLightRooms() {
    if (!link_->IsConnected() || !link_->Send(util::Json{{"type", "get_light_rooms"}})) {
        return SaveResult::Fail(kLinkDown);
    }
    return SaveResult::Ok();
}

SaveResult App::UpdateLightRoomNo(const std::string& oldRoomNo, const std::string& newRoomNo) {
    try {
        logger::Info("更新灯光房间号", util::Json{{"oldRoomNo", oldRoomNo}, {"newRoomNo", newRoomNo}});
        if (!link_->IsConnected()) return SaveResult::Fail(kLinkDown);
        // Neither room number is checked before it is sent.
        if (!link_->Send(util::Json{{"type", "update_light_room_no"},
                                    {"data", {{"old_room_no", oldRoomNo}, {"new_room_no", newRoomNo}}}})) {
            return SaveResult::Fail(kLinkDown);
        }
        logger::Success("灯光房间号更新指令已发送");
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("更新灯光房间号失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

SaveResult App::UpdateLightMachines(const std::string& room, const std::vector<std::string>& machines) {
    try {
        logger::Info("更新灯光房间机器号", util::Json{{"roomName", room}, {"machines", machines}});
        if (!link_->IsConnected()) return SaveResult::Fail(kLinkDown);

        // The stored list is read before the update, so the symmetric difference finds added and
        // removed machines.
        const std::vector<std::string> before = config::GetLightRoomMachines(room);
        link_->Send(util::Json{{"type", "update_light_machines"},
                               {"data", {{"room_name", room}, {"machines", machines}}}});
        config::UpdateLightRoomMachines(room, machines);

        // Duplicates collapse in the sets. For example, before {1,2,2} and new {2,3} give sets
        // {1,2} and {2,3}, so changed is {1,3}.
        const std::set<std::string> oldSet(before.begin(), before.end());
        const std::set<std::string> newSet(machines.begin(), machines.end());
        std::vector<std::string> changed;
        std::set_symmetric_difference(oldSet.begin(), oldSet.end(), newSet.begin(), newSet.end(),
                                      std::back_inserter(changed));
        if (!changed.empty()) {
            logger::Info("灯光机器号变化，通知客户端重新注册", util::Json{{"changedMachines", changed}});
            wsServer_->NotifyMachinesAdded(changed);
        }
        logger::Success("灯光机器号更新完成");
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("更新灯光房间机器号失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

SaveResult App::RequestDevices() {
    logger::Info("主动请求设备列表");
    // Only the request is sent here; the device list itself comes back from the backend later.
    if (!link_->IsConnected() || !link_->Send(util::Json{{"type", "get_devices"}})) {
        logger::Warn("请求设备列表失败: WebSocket未连接");
        return SaveResult::Fail(kLinkDown);
    }
    return SaveResult::Ok();
}

util::Json App::GetLightRoomsList() {
    util::Json out = util::Json::array();
    // Keeps only each stored light room's number and name.
    for (const auto& r : config::GetLightRooms()) {
        out.push_back(util::Json{{"roomNo", r.RoomNo}, {"roomName", r.RoomName}});
    }
    return out;
}

util::Json App::GetDevices() {
    util::Json out = util::Json::array();
    // Builds one record per device the device manager holds, using deviceJson's fixed key order.
    for (const auto& d : device::GetManager().GetAll()) out.push_back(deviceJson(d));
    return out;
}

// With no scanner, running is false and onlineIPs is an empty array.
util::Json App::GetIPScannerStatus() {
    auto sc = scanner();
    util::Json online = util::Json::array();
    if (sc) {
        for (const auto& s : sc->GetOnlineIPs()) online.push_back(ipStatusJson(s));
    }
    return util::Json{{"running", sc && sc->IsRunning()}, {"onlineIPs", std::move(online)}};
}

util::Json App::GetSingleCentralModeStatus() {
    auto sc = scanner();
    // enabled is reported as true in every case; running follows the scanner.
    return util::Json{{"enabled", true}, {"running", sc && sc->IsRunning()}};
}

SaveResult App::SetSingleCentralMode(bool) { return SaveResult::Ok(); }

SaveResult App::ReloadIPMappings() {
    auto sc = scanner();
    // Having no scanner counts as success. Otherwise a reload error's message is passed on to the
    // page.
    if (!sc) return SaveResult::Ok();
    if (auto s = sc->ReloadMappings(); !s) return SaveResult::Fail(s.message());
    return SaveResult::Ok();
}

util::Json App::GetSecondaryCentrals() {
    util::Json out = util::Json::array();
    for (const auto& c : config::GetSecondaryCentrals()) out.push_back(util::Json(config::ToJson(c)));
    return out;
}

// Non-array input and non-object elements are skipped. So null, or an array holding no objects,
// passes an empty list to SetSecondaryCentrals.
SaveResult App::SaveSecondaryCentrals(const util::Json& list) {
    std::vector<config::SecondaryCentralConfig> centrals;
    if (list.is_array()) {
        for (const auto& el : list) {
            if (el.is_object()) centrals.push_back(centralFromJson(el));
        }
    }
    logger::Info("保存副中控端配置", util::Json{{"count", centrals.size()}});
    if (auto s = config::SetSecondaryCentrals(centrals); !s) {
        logger::Error("保存副中控端配置失败", util::Json{{"error", s.message()}});
        return SaveResult::Fail(s.message());
    }
    logger::Success("副中控端配置保存成功");
    return SaveResult::Ok();
}

SaveResult App::AddSecondaryCentral(const util::Json& record) {
    // The record is read leniently, so a missing id reaches AddSecondaryCentral as "". Any refusal
    // comes from config.
    auto c = centralFromJson(record);
    logger::Info("添加副中控端", util::Json{{"id", c.ID}, {"name", c.Name}, {"ip", c.IP}});
    if (auto s = config::AddSecondaryCentral(c); !s) {
        logger::Error("添加副中控端失败", util::Json{{"error", s.message()}});
        return SaveResult::Fail(s.message());
    }
    logger::Success("副中控端添加成功");
    return SaveResult::Ok();
}

SaveResult App::UpdateSecondaryCentral(const util::Json& record) {
    // Only config decides whether an entry matching the record exists; its error message is
    // returned as is.
    auto c = centralFromJson(record);
    logger::Info("更新副中控端", util::Json{{"id", c.ID}, {"name", c.Name}});
    if (auto s = config::UpdateSecondaryCentral(c); !s) {
        logger::Error("更新副中控端失败", util::Json{{"error", s.message()}});
        return SaveResult::Fail(s.message());
    }
    logger::Success("副中控端更新成功");
    return SaveResult::Ok();
}

SaveResult App::DeleteSecondaryCentral(const std::string& id) {
    logger::Info("删除副中控端", util::Json{{"id", id}});
    // The id is passed through unchecked; an unknown id is whatever config reports.
    if (auto s = config::DeleteSecondaryCentral(id); !s) {
        logger::Error("删除副中控端失败", util::Json{{"error", s.message()}});
        return SaveResult::Fail(s.message());
    }
    logger::Success("副中控端删除成功");
    return SaveResult::Ok();
}

// Maps each page name to an App method. Arguments are taken by position, and SaveResult values are
// converted by ToJson.
void addLightBindings(BindingTable& b) {
    b["SaveLightSettings"] = [](App& a, const util::Json& args) {
        return ToJson(a.SaveLightSettings(RequiredObject(args, 0)));
    };
    b["GetLightSettings"] = [](App& a, const util::Json&) { return ToJson(a.GetLightSettings()); };
    b["GetLightRooms"] = [](App& a, const util::Json&) { return ToJson(a.GetLightRooms()); };
    b["UpdateLightRoomNo"] = [](App& a, const util::Json& args) {
        return ToJson(a.UpdateLightRoomNo(ArgString(args, 0), ArgString(args, 1)));
    };
    b["UpdateLightMachines"] = [](App& a, const util::Json& args) {
        return ToJson(a.UpdateLightMachines(ArgString(args, 0), ArgStringList(args, 1)));
    };
    b["RequestDevices"] = [](App& a, const util::Json&) { return ToJson(a.RequestDevices()); };
    b["GetLightRoomsList"] = [](App& a, const util::Json&) { return a.GetLightRoomsList(); };
    b["GetDevices"] = [](App& a, const util::Json&) { return a.GetDevices(); };
    b["GetIPScannerStatus"] = [](App& a, const util::Json&) { return a.GetIPScannerStatus(); };
    b["GetSingleCentralModeStatus"] = [](App& a, const util::Json&) {
        return a.GetSingleCentralModeStatus();
    };
    b["SetSingleCentralMode"] = [](App& a, const util::Json& args) {
        return ToJson(a.SetSingleCentralMode(ArgBool(args, 0)));
    };
    b["ReloadIPMappings"] = [](App& a, const util::Json&) { return ToJson(a.ReloadIPMappings()); };
    b["GetSecondaryCentrals"] = [](App& a, const util::Json&) { return a.GetSecondaryCentrals(); };
    b["SaveSecondaryCentrals"] = [](App& a, const util::Json& args) {
        const util::Json& list = Arg(args, 0);
        // null is let through and becomes an empty list. Any other non-array is refused with
        // BindingError before the method runs.
        if (!list.is_null() && !list.is_array()) throw BindingError("argument 1 must be a list");
        return ToJson(a.SaveSecondaryCentrals(list));
    };
    b["AddSecondaryCentral"] = [](App& a, const util::Json& args) {
        return ToJson(a.AddSecondaryCentral(RequiredObject(args, 0)));
    };
    b["UpdateSecondaryCentral"] = [](App& a, const util::Json& args) {
        return ToJson(a.UpdateSecondaryCentral(RequiredObject(args, 0)));
    };
    b["DeleteSecondaryCentral"] = [](App& a, const util::Json& args) {
        return ToJson(a.DeleteSecondaryCentral(ArgString(args, 0)));
    };
}

}  // namespace velquon::app
