/*
 * Applies the page's room-layout edits: renaming a room, replacing a room's machine list and
 * adding one machine. Each refuses to start while the backend link is down and changes the
 * configuration inside one config_.Update callback. It then, as needed, notifies the client PCs,
 * sends the matching backend message, reloads the scanner's address maps and broadcasts the full
 * state to the sub-control terminals. Exceptions are logged and returned as a failed result
 * carrying their message.
 */
#include "app/room_layout.h"

#include <algorithm>
#include <optional>

#include "app/app.h"
#include "app/names.h"
#include "app/operation_edge.h"
#include "app/page_operations.h"
#include "backend/client.h"
#include "config/config.h"
#include "config/user_data.h"
#include "logger/logger.h"
#include "scanner/scanner.h"
#include "server/subcontrol.h"
#include "server/ws_server.h"

namespace velquon::app {

RoomLayout::RoomLayout(config::Store& config, backend::Client& link, server::SubControlServer& subServer,
                       server::WSServer& wsServer, std::function<void()> reloadScannerMappings)
    : config_(config),
      link_(&link),
      subServer_(&subServer),
      wsServer_(&wsServer),
      reloadScannerMappings_(std::move(reloadScannerMappings)) {}

SaveResult RoomLayout::UpdateRoomNo(const UpdateRoomNoParams& given) {
    try {
        logger::Info("更新房间号",
                     util::Json{{"oldRoomNo", given.OldRoomNo}, {"newRoomNo", given.NewRoomNo}});
        // Only the old number is checked for emptiness. The new one goes through CheckName, and
        // its cleaned value replaces the given one in a copy of the params.
        if (given.OldRoomNo.empty()) return SaveResult::Fail("房间号不能为空");
        auto newRoomNo = CheckName(NameKind::RoomNo, given.NewRoomNo);
        if (!newRoomNo) return SaveResult::Fail(newRoomNo.message());
        UpdateRoomNoParams p = given;
        p.NewRoomNo = *newRoomNo;
        // Checked after validation, so an invalid name is reported even while the backend is down.
        if (!link_->IsConnected()) return SaveResult::Fail(kLinkDown);

        // Renames the room entry and every device or machine mapping that points at the old
        // number. An old number with no room entry still has its mappings renamed.
        config_.Update([&](config::Config& c) {
            auto room = std::find_if(c.Rooms.begin(), c.Rooms.end(),
                                     [&](const config::Room& r) { return r.RoomNo == p.OldRoomNo; });
            if (room != c.Rooms.end()) room->RoomNo = p.NewRoomNo;
            for (auto* table : {&c.DeviceToRoom, &c.MachineToRoom}) {
                for (auto& [key, roomNo] : *table) {
                    if (roomNo == p.OldRoomNo) roomNo = p.NewRoomNo;
                }
            }
        });

        // The computer bindings are stored apart from config. A failure here is only logged, and
        // the rename still goes through.
        if (auto s = config::UpdateComputerBindingsRoomNo(p.OldRoomNo, p.NewRoomNo); !s) {
            logger::Error("更新计算机绑定房间号失败", util::Json{{"error", s.message()}});
        } else {
            logger::Info("本地计算机绑定房间号已更新",
                         util::Json{{"oldRoomNo", p.OldRoomNo}, {"newRoomNo", p.NewRoomNo}});
        }
        // The scanner maps addresses to rooms through the bindings just renamed.
        reloadScannerMappings_();

        // The backend gets the old and new numbers under snake_case keys.
        link_->Send(util::Json{{"type", "update_room_no"},
                               {"data", {{"old_room_no", p.OldRoomNo}, {"new_room_no", p.NewRoomNo}}}});
        subServer_->BroadcastFullState();
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("更新房间号失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

SaveResult RoomLayout::UpdateMachines(const UpdateMachinesParams& p) {
    try {
        logger::Info("更新房间机器号", util::Json{{"roomNo", p.RoomNo}, {"machines", p.Machines}});
        if (!link_->IsConnected()) return SaveResult::Fail(kLinkDown);

        // Machines that were mapped to this room but are missing from the new list, so the client
        // PCs can be told of their removal.
        std::vector<std::string> removed;
        config_.Update([&](config::Config& c) {
            auto room = std::find_if(c.Rooms.begin(), c.Rooms.end(),
                                     [&](const config::Room& r) { return r.RoomNo == p.RoomNo; });
            if (room != c.Rooms.end()) room->Machines = p.Machines;
            // Erases every mapping to this room, then maps each listed machine back. E.g. mappings
            // A and B to room 1 with new list B and C leave removed = [A] and mappings B and C. A
            // listed machine mapped to another room is moved to this one.
            for (auto it = c.MachineToRoom.begin(); it != c.MachineToRoom.end();) {
                if (it->second != p.RoomNo) {
                    ++it;
                    continue;
                }
                if (std::find(p.Machines.begin(), p.Machines.end(), it->first) == p.Machines.end()) {
                    removed.push_back(it->first);
                }
                it = c.MachineToRoom.erase(it);
            }
            for (const auto& m : p.Machines) c.MachineToRoom[m] = p.RoomNo;
        });

        // Every listed machine is announced as added, not only the new ones.
        if (!removed.empty()) wsServer_->NotifyMachinesRemoved(removed);
        if (!p.Machines.empty()) wsServer_->NotifyMachinesAdded(p.Machines);
        link_->Send(util::Json{{"type", "update_machines"},
                               {"data", {{"room_no", p.RoomNo}, {"machines", p.Machines}}}});
        reloadScannerMappings_();
        subServer_->BroadcastFullState();
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("更新房间机器号失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

SaveResult RoomLayout::AddMachineToRoom(const AddMachineParams& p) {
    try {
        logger::Info("添加机器到房间", util::Json{{"roomNo", p.RoomNo}, {"machineNo", p.MachineNo}});
        if (!link_->IsConnected()) return SaveResult::Fail(kLinkDown);

        // Stays empty when the room is missing, so the backend gets machines: null while the
        // mapping is still written.
        std::optional<std::vector<std::string>> machines;
        std::map<std::string, std::string> machineToRoom;
        config_.Update([&](config::Config& c) {
            auto room = std::find_if(c.Rooms.begin(), c.Rooms.end(),
                                     [&](const config::Room& r) { return r.RoomNo == p.RoomNo; });
            if (room != c.Rooms.end()) {
                auto& list = room->Machines;
                // Adding a machine already in the list does not duplicate it.
                if (std::find(list.begin(), list.end(), p.MachineNo) == list.end())
                    list.push_back(p.MachineNo);
                machines = list;
            }
            c.MachineToRoom[p.MachineNo] = p.RoomNo;
            // Copied inside the update, so the log shows the map as written without reading the
            // config again.
            machineToRoom = c.MachineToRoom;
        });

        logger::Info("准备通知客户端重新注册",
                     util::Json{{"machineNo", p.MachineNo}, {"machineToRoom", machineToRoom}});
        wsServer_->NotifyMachinesAdded({p.MachineNo});
        util::Json data{{"room_no", p.RoomNo}, {"machines", nullptr}};
        if (machines) data["machines"] = *machines;
        link_->Send(util::Json{{"type", "update_machines"}, {"data", data}});
        reloadScannerMappings_();
        subServer_->BroadcastFullState();
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("添加机器到房间失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

void addLayoutOperations(PageOperationTable& t) {
    t["UpdateRoomNo"] = [](App& a, const util::Json& args) {
        return ToJson(a.roomLayout().UpdateRoomNo(UpdateRoomNoParamsFromJson(RequiredObject(args, 0))));
    };
    t["UpdateMachines"] = [](App& a, const util::Json& args) {
        return ToJson(a.roomLayout().UpdateMachines(UpdateMachinesParamsFromJson(RequiredObject(args, 0))));
    };
    t["AddMachineToRoom"] = [](App& a, const util::Json& args) {
        return ToJson(a.roomLayout().AddMachineToRoom(AddMachineParamsFromJson(RequiredObject(args, 0))));
    };
}

}  // namespace velquon::app
