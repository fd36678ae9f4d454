/*
 * Serves the page's room-group operations on top of the group store in config. Reads return a JSON
 * array. Writes check the name, store the change and only then broadcast the groups to the
 * sub-control terminals. Every method catches exceptions, logs them and turns them into an empty
 * array or a failed result, so a throw never reaches the page operation table. Group IDs come from
 * newRoomGroupID, which keeps them strictly increasing under a lock.
 */
#include "app/room_groups.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "app/app.h"
#include "app/names.h"
#include "app/page_operations.h"
#include "config/user_data.h"
#include "logger/logger.h"
#include "server/subcontrol.h"
#include "util/clock.h"
#include "util/thread_annotations.h"

namespace velquon::app {

namespace {

// Converts each group through its config JSON form; an empty list gives an empty array, not null.
util::Json groupsJson(const std::vector<config::RoomGroup>& groups) {
    util::Json out = util::Json::array();
    for (const auto& g : groups) out.push_back(util::Json(config::ToJson(g)));
    return out;
}

}  // namespace

RoomGroups::RoomGroups(server::SubControlServer& subServer) : subServer_(&subServer) {}

util::Json RoomGroups::GetRoomGroups() {
    try {
        return groupsJson(config::GetRoomGroups());
    } catch (const std::exception& e) {
        logger::Error("获取分组失败", util::Json{{"error", e.what()}});
        return util::Json::array();
    }
}

util::Json RoomGroups::GetRoomGroupsByType(const std::string& type) {
    try {
        return groupsJson(config::GetRoomGroupsByType(type));
    } catch (const std::exception& e) {
        logger::Error("获取分组失败", util::Json{{"error", e.what()}});
        return util::Json::array();
    }
}

std::string RoomGroups::newRoomGroupID() {
    // Read before taking the lock. The max below keeps IDs increasing even if the clock steps back
    // or two calls land in the same nanosecond.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(util::WallNow().time_since_epoch()).count();
    util::MutexLock lock(idMu_);
    // E.g. lastId_ 1000 and now 1000 gives 1001; lastId_ 1000 and now 2000 gives 2000.
    lastId_ = std::max(now, lastId_ + 1);
    return "group_" + std::to_string(lastId_);
}

SaveResult RoomGroups::CreateRoomGroup(const CreateRoomGroupParams& p) {
    try {
        auto name = CheckName(NameKind::GroupName, p.Name);
        if (!name) return SaveResult::Fail(name.message());
        // The checked name is stored, not the raw one, and the last field starts empty.
        config::RoomGroup g{newRoomGroupID(), *name, p.Type, {}};
        if (auto s = config::CreateRoomGroup(g); !s) return SaveResult::Fail(s.message());
        logger::Info("创建分组成功", util::Json{{"id", g.ID}, {"name", g.Name}, {"type", g.Type}});
        // Broadcast only after the store accepted the change; a failed store returns before the
        // terminals hear anything.
        subServer_->BroadcastGroupsUpdate();
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("创建分组失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

SaveResult RoomGroups::UpdateRoomGroup(const UpdateRoomGroupParams& p) {
    try {
        auto name = CheckName(NameKind::GroupName, p.Name);
        if (!name) return SaveResult::Fail(name.message());
        // Reads all groups to find the one to rename and edits a copy, so only the name changes
        // and every other stored field, type included, stays as it was.
        auto groups = config::GetRoomGroups();
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const config::RoomGroup& g) { return g.ID == p.ID; });
        if (it == groups.end()) return SaveResult::Fail("分组不存在");
        config::RoomGroup g = *it;
        g.Name = *name;
        if (auto s = config::UpdateRoomGroup(g); !s) return SaveResult::Fail(s.message());
        logger::Info("更新分组成功", util::Json{{"id", g.ID}, {"name", g.Name}});
        subServer_->BroadcastGroupsUpdate();
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("更新分组失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

SaveResult RoomGroups::DeleteRoomGroup(const std::string& id) {
    try {
        // Whether the ID exists is left to the store; its failure message goes back unchanged.
        if (auto s = config::DeleteRoomGroup(id); !s) return SaveResult::Fail(s.message());
        logger::Info("删除分组成功", util::Json{{"id", id}});
        subServer_->BroadcastGroupsUpdate();
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("删除分组失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

SaveResult RoomGroups::SetRoomGroups(const SetRoomGroupsParams& p) {
    try {
        // Room, group IDs and type go to the store in one call; no name check applies, and success
        // is not logged.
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

// Writes require an object at argument index 0, while GetRoomGroupsByType takes a string.
void addRoomGroupOperations(PageOperationTable& t) {
    t["GetRoomGroups"] = [](App& a, const util::Json&) { return a.roomGroups().GetRoomGroups(); };
    t["GetRoomGroupsByType"] = [](App& a, const util::Json& args) {
        return a.roomGroups().GetRoomGroupsByType(ArgString(args, 0));
    };
    t["CreateRoomGroup"] = [](App& a, const util::Json& args) {
        return ToJson(a.roomGroups().CreateRoomGroup(CreateRoomGroupParamsFromJson(RequiredObject(args, 0))));
    };
    t["UpdateRoomGroup"] = [](App& a, const util::Json& args) {
        return ToJson(a.roomGroups().UpdateRoomGroup(UpdateRoomGroupParamsFromJson(RequiredObject(args, 0))));
    };
    t["DeleteRoomGroup"] = [](App& a, const util::Json& args) {
        return ToJson(a.roomGroups().DeleteRoomGroup(ArgString(args, 0)));
    };
    t["SetRoomGroups"] = [](App& a, const util::Json& args) {
        return ToJson(a.roomGroups().SetRoomGroups(SetRoomGroupsParamsFromJson(RequiredObject(args, 0))));
    };
}

}  // namespace velquon::app
