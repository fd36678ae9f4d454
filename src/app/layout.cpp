/*
 * Room layout, room settings, room groups and operation logs for the page. The *FromJson parsers
 * turn the page's argument object into a params struct, and the text, integer, flag and texts
 * helpers read missing values as empty or 0. The App methods change the shared config (and, for
 * settings, storage) and afterwards tell the WebSocket server, the backend link, the scanner and
 * the sub-control server. The page-facing methods catch exceptions and answer a failed SaveResult
 * or an empty JSON result instead of throwing. addLayoutBindings maps each page call name to its
 * parser and method.
 */
#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>

#include "app/app.h"
#include "app/bindings.h"
#include "client/manager.h"
#include "config/config.h"
#include "config/user_data.h"
#include "logger/logger.h"
#include "oplog/oplog.h"
#include "scanner/scanner.h"
#include "server/subcontrol.h"
#include "server/ws_server.h"
#include "storage/user_tables.h"
#include "util/clock.h"
#include "websocket/client.h"

namespace velquon::app {

namespace {

// Returned by the layout changes that need the backend link when it is not connected.
constexpr const char* kLinkDown = "后端服务未连接";
// Used when the page asks for zero or fewer log entries.
constexpr int64_t kDefaultLogLimit = 200;
constexpr int64_t kDefaultRoomLogLimit = 50;

// A missing or non-string key reads as empty text.
std::string text(const util::Json& j, const char* key) { return util::GetString(j, key).value_or(""); }

// A missing or non-number key reads as 0.
int64_t integer(const util::Json& j, const char* key) {
    auto n = util::GetNumber(j, key);
    return n ? util::ToInt64(*n) : 0;
}

// A flag clamped into int, so a huge number never wraps around to 1.
int flag(const util::Json& j, const char* key) {
    // Example: 5000000000 becomes 2147483647, still nonzero, and -5000000000 becomes the int
    // minimum.
    return static_cast<int>(std::clamp<int64_t>(integer(j, key), std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
}

// A missing key reads as an empty list.
std::vector<std::string> texts(const util::Json& j, const char* key) {
    return util::GetStringList(j, key).value_or(std::vector<std::string>{});
}

util::Json ruleJson(const config::RoomSetting& s) { return util::Json(config::ToJson(s)); }

util::Json groupsJson(const std::vector<config::RoomGroup>& groups) {
    util::Json out = util::Json::array();
    for (const auto& g : groups) out.push_back(util::Json(config::ToJson(g)));
    return out;
}

util::Json logsJson(const std::vector<oplog::LogEntry>& entries) {
    util::Json out = util::Json::array();
    for (const auto& e : entries) out.push_back(util::Json(oplog::ToJson(e)));
    return out;
}

// Aggregate initialisation, so the field order here must match RoomSettingRecord's declaration
// order, room number first.
storage::RoomSettingRecord toRecord(const std::string& roomNo, const config::RoomSetting& s) {
    return storage::RoomSettingRecord{roomNo,
                                      s.MinOnlineCount,
                                      s.MinOnlineEnabled,
                                      s.DisableStartTime,
                                      s.DisableEndTime,
                                      s.DisablePeriodEnabled,
                                      s.Disabled,
                                      s.RemoteControlDisabled,
                                      s.AutoShutdownHours};
}

}  // namespace

// Both room numbers go through RequiredText; emptiness is checked later in UpdateRoomNo.
UpdateRoomNoParams UpdateRoomNoParamsFromJson(const util::Json& j) {
    return UpdateRoomNoParams{RequiredText(j, "oldRoomNo"), RequiredText(j, "newRoomNo")};
}

UpdateMachinesParams UpdateMachinesParamsFromJson(const util::Json& j) {
    return UpdateMachinesParams{RequiredText(j, "roomNo"), texts(j, "machines")};
}

AddMachineParams AddMachineParamsFromJson(const util::Json& j) {
    return AddMachineParams{RequiredText(j, "roomNo"), RequiredText(j, "machineNo")};
}

// Numbers and flags left out of the object become 0 and the times become empty, so a partial
// object carries zero and empty values for what it left out.
SaveRoomSettingParams SaveRoomSettingParamsFromJson(const util::Json& j) {
    SaveRoomSettingParams p;
    p.RoomNo = RequiredText(j, "roomNo");
    auto& s = p.Setting;
    s.MinOnlineCount = integer(j, "minOnlineCount");
    s.MinOnlineEnabled = flag(j, "minOnlineEnabled");
    s.DisableStartTime = text(j, "disableStartTime");
    s.DisableEndTime = text(j, "disableEndTime");
    s.DisablePeriodEnabled = flag(j, "disablePeriodEnabled");
    s.Disabled = flag(j, "disabled");
    s.RemoteControlDisabled = flag(j, "remoteControlDisabled");
    s.AutoShutdownHours = integer(j, "autoShutdownHours");
    return p;
}

// Group parameters are read with text, not RequiredText, so a missing name, type or id becomes
// empty text.
CreateRoomGroupParams CreateRoomGroupParamsFromJson(const util::Json& j) {
    return CreateRoomGroupParams{text(j, "name"), text(j, "type")};
}

UpdateRoomGroupParams UpdateRoomGroupParamsFromJson(const util::Json& j) {
    return UpdateRoomGroupParams{text(j, "id"), text(j, "name")};
}

SetRoomGroupsParams SetRoomGroupsParamsFromJson(const util::Json& j) {
    return SetRoomGroupsParams{text(j, "roomNo"), texts(j, "groupIds"), text(j, "type")};
}

// A missing limit parses as 0, which the log reads turn into their defaults.
GetLogsParams GetLogsParamsFromJson(const util::Json& j) { return GetLogsParams{integer(j, "limit")}; }

GetRoomLogsParams GetRoomLogsParamsFromJson(const util::Json& j) {
    return GetRoomLogsParams{text(j, "roomNo"), integer(j, "limit")};
}

// With no running scanner there is nothing to reload; a reload failure is logged and not passed
// on.
void App::reloadScannerMappings() {
    auto sc = scanner();
    if (!sc) return;
    if (auto s = sc->ReloadMappings(); !s) {
        logger::Warn("刷新scanner映射失败", util::Json{{"error", s.message()}});
    }
}

SaveResult App::UpdateRoomNo(const UpdateRoomNoParams& p) {
    try {
        logger::Info("更新房间号", util::Json{{"oldRoomNo", p.OldRoomNo}, {"newRoomNo", p.NewRoomNo}});
        // Empty room numbers are refused before the link check, so an empty request fails the same
        // way whether or not the backend is up.
        if (p.OldRoomNo.empty() || p.NewRoomNo.empty()) return SaveResult::Fail("房间号不能为空");
        if (!link_->IsConnected()) return SaveResult::Fail(kLinkDown);

        // Inside one config update the room's own number and every DeviceToRoom and MachineToRoom
        // value equal to the old number are renamed; the map keys stay as they are.
        config::Update([&](config::Config& c) {
            auto room = std::find_if(c.Rooms.begin(), c.Rooms.end(),
                                     [&](const config::Room& r) { return r.RoomNo == p.OldRoomNo; });
            // A room absent from Rooms is not added, but the two maps are still renamed.
            if (room != c.Rooms.end()) room->RoomNo = p.NewRoomNo;
            for (auto* table : {&c.DeviceToRoom, &c.MachineToRoom}) {
                for (auto& [key, roomNo] : *table) {
                    if (roomNo == p.OldRoomNo) roomNo = p.NewRoomNo;
                }
            }
        });

        // A failure here is only logged; the config rename above stays and the call still answers
        // Ok.
        if (auto s = config::UpdateComputerBindingsRoomNo(p.OldRoomNo, p.NewRoomNo); !s) {
            logger::Error("更新计算机绑定房间号失败", util::Json{{"error", s.message()}});
        } else {
            logger::Info("本地计算机绑定房间号已更新",
                         util::Json{{"oldRoomNo", p.OldRoomNo}, {"newRoomNo", p.NewRoomNo}});
        }
        // The scanner maps addresses to rooms through the bindings just renamed.
        reloadScannerMappings();

        // The backend hears of the rename only after the local config and bindings change, and the
        // result of Send is not used.
        link_->Send(util::Json{{"type", "update_room_no"},
                               {"data", {{"old_room_no", p.OldRoomNo}, {"new_room_no", p.NewRoomNo}}}});
        // Full state goes out last, after the config and the scanner reflect the new number.
        subServer_->BroadcastFullState();
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("更新房间号失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

// Needs the backend link before changing anything; after the update the order is WebSocket
// notices, backend message, scanner reload, full state.
SaveResult App::UpdateMachines(const UpdateMachinesParams& p) {
    try {
        logger::Info("更新房间机器号", util::Json{{"roomNo", p.RoomNo}, {"machines", p.Machines}});
        if (!link_->IsConnected()) return SaveResult::Fail(kLinkDown);

        // Filled inside the update and read after it, to tell the WebSocket server which machines
        // left the room.
        std::vector<std::string> removed;
        config::Update([&](config::Config& c) {
            auto room = std::find_if(c.Rooms.begin(), c.Rooms.end(),
                                     [&](const config::Room& r) { return r.RoomNo == p.RoomNo; });
            if (room != c.Rooms.end()) room->Machines = p.Machines;
            // Every mapping to this room is erased here; the new list is written back after the
            // loop.
            for (auto it = c.MachineToRoom.begin(); it != c.MachineToRoom.end();) {
                if (it->second != p.RoomNo) {
                    ++it;
                    continue;
                }
                // Only machines missing from the new list are reported as removed.
                if (std::find(p.Machines.begin(), p.Machines.end(), it->first) == p.Machines.end()) {
                    removed.push_back(it->first);
                }
                // erase returns the next iterator, so erasing while walking the map stays valid.
                it = c.MachineToRoom.erase(it);
            }
            // Example: room 101 held A and B and the new list is B, C: removed is [A], and
            // afterwards B and C map to 101. A listed machine that mapped to another room is moved
            // here without being reported as removed from that room.
            for (const auto& m : p.Machines) c.MachineToRoom[m] = p.RoomNo;
        });

        if (!removed.empty()) wsServer_->NotifyMachinesRemoved(removed);
        // The whole new list is announced as added, including machines that were already in the
        // room.
        if (!p.Machines.empty()) wsServer_->NotifyMachinesAdded(p.Machines);
        link_->Send(util::Json{{"type", "update_machines"},
                               {"data", {{"room_no", p.RoomNo}, {"machines", p.Machines}}}});
        reloadScannerMappings();
        subServer_->BroadcastFullState();
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("更新房间机器号失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

SaveResult App::AddMachineToRoom(const AddMachineParams& p) {
    try {
        logger::Info("添加机器到房间", util::Json{{"roomNo", p.RoomNo}, {"machineNo", p.MachineNo}});
        if (!link_->IsConnected()) return SaveResult::Fail(kLinkDown);

        // Left empty when the room is not in Rooms, in which case the backend gets machines null.
        std::optional<std::vector<std::string>> machines;
        std::map<std::string, std::string> machineToRoom;
        config::Update([&](config::Config& c) {
            auto room = std::find_if(c.Rooms.begin(), c.Rooms.end(),
                                     [&](const config::Room& r) { return r.RoomNo == p.RoomNo; });
            if (room != c.Rooms.end()) {
                auto& list = room->Machines;
                // A machine already in the list is not added twice.
                if (std::find(list.begin(), list.end(), p.MachineNo) == list.end())
                    list.push_back(p.MachineNo);
                machines = list;
            }
            // The machine is mapped to the room even when the room is missing from Rooms.
            c.MachineToRoom[p.MachineNo] = p.RoomNo;
            // A copy taken inside the update, used only for the log line after it.
            machineToRoom = c.MachineToRoom;
        });

        logger::Info("准备通知客户端重新注册",
                     util::Json{{"machineNo", p.MachineNo}, {"machineToRoom", machineToRoom}});
        wsServer_->NotifyMachinesAdded({p.MachineNo});
        util::Json data{{"room_no", p.RoomNo}, {"machines", nullptr}};
        if (machines) data["machines"] = *machines;
        link_->Send(util::Json{{"type", "update_machines"}, {"data", data}});
        reloadScannerMappings();
        subServer_->BroadcastFullState();
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("添加机器到房间失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

// Saves to config without needing the link; the backend is told only when connected, and room
// clients are asked to re-register either way.
SaveResult App::SaveRoomSetting(const SaveRoomSettingParams& p) {
    try {
        const auto& s = p.Setting;
        logger::Info("保存房间设置", util::Json{{"roomNo", p.RoomNo},
                                                {"minOnlineCount", s.MinOnlineCount},
                                                {"minOnlineEnabled", s.MinOnlineEnabled},
                                                {"disableStartTime", s.DisableStartTime},
                                                {"disableEndTime", s.DisableEndTime},
                                                {"disablePeriodEnabled", s.DisablePeriodEnabled},
                                                {"disabled", s.Disabled}});
        config::SetRoomSetting(p.RoomNo, s);
        if (link_->IsConnected()) {
            link_->Send(util::Json{{"type", "update_room_settings"},
                                   {"data",
                                    {{"room_no", p.RoomNo},
                                     {"min_online_count", s.MinOnlineCount},
                                     {"min_online_enabled", s.MinOnlineEnabled},
                                     {"disable_start_time", s.DisableStartTime},
                                     {"disable_end_time", s.DisableEndTime},
                                     {"disable_period_enabled", s.DisablePeriodEnabled},
                                     {"disabled", s.Disabled},
                                     {"remote_control_disabled", s.RemoteControlDisabled},
                                     {"auto_shutdown_hours", s.AutoShutdownHours}}}});
        }
        notifyRoomClientsToReregister(p.RoomNo);
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("保存房间设置失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

// Writes storage first; if that fails the config is left unchanged and no client is notified.
SaveResult App::SaveRoomSettingToDB(const SaveRoomSettingParams& p) {
    try {
        if (auto s = storage::SaveRoomSetting(toRecord(p.RoomNo, p.Setting)); !s) {
            return SaveResult::Fail(s.message());
        }
        // Config is set only after the stored row succeeded, then room clients re-register as in
        // SaveRoomSetting.
        config::SetRoomSetting(p.RoomNo, p.Setting);
        notifyRoomClientsToReregister(p.RoomNo);
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("保存房间设置失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

// Gathers both the seat number and the computer name of each client in the room, skipping empty
// ones. Example: two clients with both set give four ids, while the log still counts two clients.
void App::notifyRoomClientsToReregister(const std::string& roomNo) {
    auto clients = client::GetManager().GetByRoom(roomNo);
    std::vector<std::string> ids;
    for (const auto& c : clients) {
        if (!c.SeatNo.empty()) ids.push_back(c.SeatNo);
        if (!c.ComputerName.empty()) ids.push_back(c.ComputerName);
    }
    // A room with no named clients sends nothing and logs nothing.
    if (ids.empty()) return;
    wsServer_->NotifyMachinesAdded(ids);
    logger::Info("通知房间客户端重新注册", util::Json{{"roomNo", roomNo}, {"clientCount", clients.size()}});
}

// An exception part way keeps the rooms already added, so the page may get a partial object.
util::Json App::GetAllRoomSettings() {
    util::Json out = util::Json::object();
    try {
        for (const auto& [roomNo, s] : config::GetAllRoomSettings()) out[roomNo] = ruleJson(s);
    } catch (const std::exception& e) {
        logger::Error("获取房间设置失败", util::Json{{"error", e.what()}});
    }
    return out;
}

// A storage failure gives an empty object; unlike GetAllRoomSettings, an exception also resets the
// result to empty, so a partial object is never returned.
util::Json App::GetAllRoomSettingsFromDB() {
    util::Json out = util::Json::object();
    try {
        auto rows = storage::GetAllRoomSettings();
        if (!rows) return out;
        for (const auto& [roomNo, r] : rows.value()) {
            out[roomNo] = util::Json{{"minOnlineCount", r.MinOnlineCount},
                                     {"minOnlineEnabled", r.MinOnlineEnabled},
                                     {"disableStartTime", r.DisableStartTime},
                                     {"disableEndTime", r.DisableEndTime},
                                     {"disablePeriodEnabled", r.DisablePeriodEnabled},
                                     {"disabled", r.Disabled},
                                     {"remoteControlDisabled", r.RemoteControlDisabled},
                                     {"autoShutdownHours", r.AutoShutdownHours}};
        }
    } catch (const std::exception& e) {
        logger::Error("获取房间设置失败", util::Json{{"error", e.what()}});
        out = util::Json::object();
    }
    return out;
}

// Both group reads answer an empty array on any exception.
util::Json App::GetRoomGroups() {
    try {
        return groupsJson(config::GetRoomGroups());
    } catch (const std::exception& e) {
        logger::Error("获取分组失败", util::Json{{"error", e.what()}});
        return util::Json::array();
    }
}

util::Json App::GetRoomGroupsByType(const std::string& type) {
    try {
        return groupsJson(config::GetRoomGroupsByType(type));
    } catch (const std::exception& e) {
        logger::Error("获取分组失败", util::Json{{"error", e.what()}});
        return util::Json::array();
    }
}

// Builds ids from wall-clock nanoseconds under a static mutex; last only grows, so two ids from
// this process differ even when the clock repeats or steps back.
std::string App::newRoomGroupID() {
    static std::mutex mu;
    static int64_t last = 0;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(util::WallNow().time_since_epoch()).count();
    std::lock_guard lock(mu);
    // Example: last 1000 and now 1000 give 1001; a later call reading now 900 gives 1002.
    last = std::max(now, last + 1);
    return "group_" + std::to_string(last);
}

SaveResult App::CreateRoomGroup(const CreateRoomGroupParams& p) {
    try {
        // The new group starts with an empty member list; the sub-control server is told only
        // after the config accepted it.
        config::RoomGroup g{newRoomGroupID(), p.Name, p.Type, {}};
        if (auto s = config::CreateRoomGroup(g); !s) return SaveResult::Fail(s.message());
        logger::Info("创建分组成功", util::Json{{"id", g.ID}, {"name", g.Name}, {"type", g.Type}});
        subServer_->BroadcastGroupsUpdate();
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("创建分组失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

SaveResult App::UpdateRoomGroup(const UpdateRoomGroupParams& p) {
    try {
        // Works on a copy of the list: only the name of the found group changes, its type and
        // members are kept, and an unknown id fails before anything is written.
        auto groups = config::GetRoomGroups();
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const config::RoomGroup& g) { return g.ID == p.ID; });
        if (it == groups.end()) return SaveResult::Fail("分组不存在");
        config::RoomGroup g = *it;
        g.Name = p.Name;
        if (auto s = config::UpdateRoomGroup(g); !s) return SaveResult::Fail(s.message());
        logger::Info("更新分组成功", util::Json{{"id", g.ID}, {"name", g.Name}});
        subServer_->BroadcastGroupsUpdate();
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("更新分组失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

SaveResult App::DeleteRoomGroup(const std::string& id) {
    try {
        if (auto s = config::DeleteRoomGroup(id); !s) return SaveResult::Fail(s.message());
        logger::Info("删除分组成功", util::Json{{"id", id}});
        subServer_->BroadcastGroupsUpdate();
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("删除分组失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

// Passes the room's full group id list and type to config; the sub-control server hears only after
// that succeeds.
SaveResult App::SetRoomGroups(const SetRoomGroupsParams& p) {
    try {
        if (auto s = config::SetRoomGroups(p.RoomNo, p.GroupIDs, p.Type); !s) {
            return SaveResult::Fail(s.message());
        }
        subServer_->BroadcastGroupsUpdate();
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("设置房间分组失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

util::Json App::GetOperationLogs(const GetLogsParams& p) {
    try {
        // Example: a limit of 0 or a missing limit reads 200 entries, and a limit of 30 reads 30.
        return logsJson(oplog::GetAll(p.Limit > 0 ? p.Limit : kDefaultLogLimit));
    } catch (const std::exception& e) {
        logger::Error("获取操作日志失败", util::Json{{"error", e.what()}});
        return util::Json::array();
    }
}

util::Json App::GetRoomLogs(const GetRoomLogsParams& p) {
    try {
        // Same rule, with 50 as the default for one room.
        return logsJson(oplog::GetByRoom(p.RoomNo, p.Limit > 0 ? p.Limit : kDefaultRoomLogLimit));
    } catch (const std::exception& e) {
        logger::Error("获取操作日志失败", util::Json{{"error", e.what()}});
        return util::Json::array();
    }
}

// A failed clear passes the status message on to the page.
SaveResult App::ClearOperationLogs() {
    try {
        if (auto s = oplog::Clear(); !s) return SaveResult::Fail(s.message());
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("清空操作日志失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

// Each entry takes the App and the page's argument array; object arguments come from index 0,
// while GetRoomGroupsByType and DeleteRoomGroup take a plain string at index 0 instead.
void addLayoutBindings(BindingTable& b) {
    b["UpdateRoomNo"] = [](App& a, const util::Json& args) {
        return ToJson(a.UpdateRoomNo(UpdateRoomNoParamsFromJson(RequiredObject(args, 0))));
    };
    b["UpdateMachines"] = [](App& a, const util::Json& args) {
        return ToJson(a.UpdateMachines(UpdateMachinesParamsFromJson(RequiredObject(args, 0))));
    };
    b["AddMachineToRoom"] = [](App& a, const util::Json& args) {
        return ToJson(a.AddMachineToRoom(AddMachineParamsFromJson(RequiredObject(args, 0))));
    };
    b["SaveRoomSetting"] = [](App& a, const util::Json& args) {
        return ToJson(a.SaveRoomSetting(SaveRoomSettingParamsFromJson(RequiredObject(args, 0))));
    };
    b["SaveRoomSettingToDB"] = [](App& a, const util::Json& args) {
        return ToJson(a.SaveRoomSettingToDB(SaveRoomSettingParamsFromJson(RequiredObject(args, 0))));
    };
    b["GetAllRoomSettings"] = [](App& a, const util::Json&) { return a.GetAllRoomSettings(); };
    b["GetAllRoomSettingsFromDB"] = [](App& a, const util::Json&) { return a.GetAllRoomSettingsFromDB(); };
    b["GetRoomGroups"] = [](App& a, const util::Json&) { return a.GetRoomGroups(); };
    b["GetRoomGroupsByType"] = [](App& a, const util::Json& args) {
        return a.GetRoomGroupsByType(ArgString(args, 0));
    };
    b["CreateRoomGroup"] = [](App& a, const util::Json& args) {
        return ToJson(a.CreateRoomGroup(CreateRoomGroupParamsFromJson(RequiredObject(args, 0))));
    };
    b["UpdateRoomGroup"] = [](App& a, const util::Json& args) {
        return ToJson(a.UpdateRoomGroup(UpdateRoomGroupParamsFromJson(RequiredObject(args, 0))));
    };
    b["DeleteRoomGroup"] = [](App& a, const util::Json& args) {
        return ToJson(a.DeleteRoomGroup(ArgString(args, 0)));
    };
    b["SetRoomGroups"] = [](App& a, const util::Json& args) {
        return ToJson(a.SetRoomGroups(SetRoomGroupsParamsFromJson(RequiredObject(args, 0))));
    };
    b["GetOperationLogs"] = [](App& a, const util::Json& args) {
        return a.GetOperationLogs(GetLogsParamsFromJson(ArgObject(args, 0)));
    };
    b["GetRoomLogs"] = [](App& a, const util::Json& args) {
        return a.GetRoomLogs(GetRoomLogsParamsFromJson(ArgObject(args, 0)));
    };
    b["ClearOperationLogs"] = [](App& a, const util::Json&) { return ToJson(a.ClearOperationLogs()); };
}

}  // namespace velquon::app
