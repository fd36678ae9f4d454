/*
 * Carries out the page's light operations. Most are requests sent over the backend link, answered
 * later through the backend's pushes. They fail with kLinkDown when the link is down or a send is
 * refused. Room numbers and switch names pass CheckName before anything is sent.
 * UpdateLightMachines also updates the local light model and tells the client-PC server which
 * machine numbers changed. addLightOperations maps each page operation name to one of these
 * methods.
 */
#include "app/light_setup.h"

#include <algorithm>
#include <set>

#include "app/app.h"
#include "app/names.h"
#include "app/operation_edge.h"
#include "app/page_operations.h"
#include "backend/client.h"
#include "config/light.h"
#include "config/user_data.h"
#include "logger/logger.h"
#include "server/ws_server.h"

namespace velquon::app {

namespace {

// The names of a light-settings map (either spelling of the key), trimmed in place; the first
// that is too long refuses the whole map.
util::Status checkSwitchNames(util::Json& settings) {
    // Both spellings are visited, so a map carrying both has each checked. Keys, columns and names
    // that are not objects or strings are passed over untouched.
    for (const char* key : {"switch_names", "switchNames"}) {
        auto names = settings.find(key);
        if (names == settings.end() || !names->is_object()) continue;
        for (auto& [col, positions] : names->items()) {
            if (!positions.is_object()) continue;
            for (auto& [pos, name] : positions.items()) {
                if (!name.is_string()) continue;
                auto checked = CheckName(NameKind::SwitchName, name.get_ref<const std::string&>());
                // Names visited earlier are already rewritten in the copy, but the caller discards
                // the copy on failure.
                if (!checked) return checked.error();
                name = *checked;
            }
        }
    }
    return util::Status::Ok();
}

}  // namespace

// Keeps references only, so the light model, link and server must outlive this object.
LightSetup::LightSetup(config::LightModel& light, backend::Client& link, server::WSServer& wsServer)
    : light_(light), link_(&link), wsServer_(&wsServer) {}

SaveResult LightSetup::SaveLightSettings(const util::Json& given) {
    try {
        logger::Info("保存灯光设置到服务器", given);
        // Works on a copy, so trimming never alters the caller's object.
        util::Json settings = given;
        // Names are checked before the link, so a bad name is reported even while the backend is
        // down.
        if (auto s = checkSwitchNames(settings); !s) return SaveResult::Fail(s.message());
        if (!link_->IsConnected()) return SaveResult::Fail(kLinkDown);
        // Success means only that the request was sent; the backend's answer arrives as a push.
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

SaveResult LightSetup::GetLightSettings() {
    // The || short-circuits, so Send is not tried while the link is down. Both the down link and a
    // refused send report kLinkDown.
    if (!link_->IsConnected() || !link_->Send(util::Json{{"type", "get_light_settings"}})) {
        return SaveResult::Fail(kLinkDown);
    }
    return SaveResult::Ok();
}

SaveResult LightSetup::GetLightRooms() {
    if (!link_->IsConnected() || !link_->Send(util::Json{{"type", "get_light_rooms"}})) {
        return SaveResult::Fail(kLinkDown);
    }
    return SaveResult::Ok();
}

SaveResult LightSetup::UpdateLightRoomNo(const std::string& oldRoomNo, const std::string& given) {
    try {
        logger::Info("更新灯光房间号", util::Json{{"oldRoomNo", oldRoomNo}, {"newRoomNo", given}});
        // Only the new room number is checked and trimmed; the old one is sent exactly as given.
        auto checked = CheckName(NameKind::RoomNo, given);
        if (!checked) return SaveResult::Fail(checked.message());
        const std::string& newRoomNo = *checked;
        if (!link_->IsConnected()) return SaveResult::Fail(kLinkDown);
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

SaveResult LightSetup::UpdateLightMachines(const std::string& room,
                                           const std::vector<std::string>& machines) {
    try {
        logger::Info("更新灯光房间机器号", util::Json{{"roomName", room}, {"machines", machines}});
        if (!link_->IsConnected()) return SaveResult::Fail(kLinkDown);

        // The previous machine list is read before the local update, so the difference below can
        // be taken.
        const std::vector<std::string> before = light_.GetLightRoomMachines(room);
        link_->Send(util::Json{{"type", "update_light_machines"},
                               {"data", {{"room_name", room}, {"machines", machines}}}});
        light_.UpdateLightRoomMachines(room, machines);

        // The symmetric difference of the two sets gives machines added or removed, with
        // duplicates collapsed. For example, before {A1,A2} and new {A2,A3} give changed {A1,A3},
        // and both are passed to NotifyMachinesAdded.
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

// Dereferences what GetLightRooms returns and keeps only each room's number and name.
util::Json LightSetup::GetLightRoomsList() {
    util::Json out = util::Json::array();
    const auto rooms = light_.GetLightRooms();
    for (const auto& r : *rooms) {
        out.push_back(util::Json{{"roomNo", r.RoomNo}, {"roomName", r.RoomName}});
    }
    return out;
}

// Arguments are taken by position from the page's call. GetLightRoomsList returns its list
// directly, while the other operations return a SaveResult passed through ToJson.
void addLightOperations(PageOperationTable& t) {
    t["SaveLightSettings"] = [](App& a, const util::Json& args) {
        return ToJson(a.lightSetup().SaveLightSettings(RequiredObject(args, 0)));
    };
    t["GetLightSettings"] = [](App& a, const util::Json&) {
        return ToJson(a.lightSetup().GetLightSettings());
    };
    t["GetLightRooms"] = [](App& a, const util::Json&) { return ToJson(a.lightSetup().GetLightRooms()); };
    t["UpdateLightRoomNo"] = [](App& a, const util::Json& args) {
        return ToJson(a.lightSetup().UpdateLightRoomNo(ArgString(args, 0), ArgString(args, 1)));
    };
    t["UpdateLightMachines"] = [](App& a, const util::Json& args) {
        return ToJson(a.lightSetup().UpdateLightMachines(ArgString(args, 0), ArgStringList(args, 1)));
    };
    t["GetLightRoomsList"] = [](App& a, const util::Json&) { return a.lightSetup().GetLightRoomsList(); };
}

}  // namespace velquon::app
