/*
 * Stores per-room rules and reads them back, either through the config store or through the
 * storage tables. The rules are the minimum online count, disable period, disabled flags and
 * auto-shutdown hours. A save changes the setting, then asks the room's client PCs to re-register
 * by announcing their seat numbers and computer names as added machines. Reads return a JSON
 * object keyed by room number. On a throw, the config read keeps what it gathered and the storage
 * read returns an empty object.
 */
#include "app/room_rules.h"

#include "app/app.h"
#include "app/page_operations.h"
#include "backend/client.h"
#include "client/manager.h"
#include "config/config.h"
#include "logger/logger.h"
#include "server/ws_server.h"
#include "storage/user_tables.h"

namespace velquon::app {

namespace {

util::Json ruleJson(const config::RoomSetting& s) { return util::Json(config::ToJson(s)); }

// Aggregate initialisation is positional, so the field order must follow the record's declaration.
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

RoomRules::RoomRules(config::Store& config, client::Manager& clients, backend::Client& link,
                     server::WSServer& wsServer)
    : config_(config), clients_(clients), link_(&link), wsServer_(&wsServer) {}

SaveResult RoomRules::SaveRoomSetting(const SaveRoomSettingParams& p) {
    try {
        const auto& s = p.Setting;
        // The log leaves out the remote-control and auto-shutdown fields, which are still stored
        // and sent.
        logger::Info("保存房间设置", util::Json{{"roomNo", p.RoomNo},
                                                {"minOnlineCount", s.MinOnlineCount},
                                                {"minOnlineEnabled", s.MinOnlineEnabled},
                                                {"disableStartTime", s.DisableStartTime},
                                                {"disableEndTime", s.DisableEndTime},
                                                {"disablePeriodEnabled", s.DisablePeriodEnabled},
                                                {"disabled", s.Disabled}});
        // Stored first. With the link down the setting is still kept and clients are still
        // notified; only the backend message is skipped.
        config_.SetRoomSetting(p.RoomNo, s);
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

SaveResult RoomRules::SaveRoomSettingToDB(const SaveRoomSettingParams& p) {
    try {
        // Storage is written first, and the config copy changes only when it succeeds; this path
        // sends no backend message.
        if (auto s = storage::SaveRoomSetting(toRecord(p.RoomNo, p.Setting)); !s) {
            return SaveResult::Fail(s.message());
        }
        config_.SetRoomSetting(p.RoomNo, p.Setting);
        notifyRoomClientsToReregister(p.RoomNo);
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("保存房间设置失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

void RoomRules::notifyRoomClientsToReregister(const std::string& roomNo) {
    // Each client can add two IDs, seat number and computer name, and empty ones are skipped. A
    // room with no clients, or only empty IDs, sends nothing.
    auto clients = clients_.GetByRoom(roomNo);
    std::vector<std::string> ids;
    for (const auto& c : clients) {
        if (!c.SeatNo.empty()) ids.push_back(c.SeatNo);
        if (!c.ComputerName.empty()) ids.push_back(c.ComputerName);
    }
    if (ids.empty()) return;
    wsServer_->NotifyMachinesAdded(ids);
    // clientCount counts clients, not the IDs sent.
    logger::Info("通知房间客户端重新注册", util::Json{{"roomNo", roomNo}, {"clientCount", clients.size()}});
}

util::Json RoomRules::GetAllRoomSettings() {
    util::Json out = util::Json::object();
    try {
        // A throw part way leaves the rooms already added in the result.
        for (const auto& [roomNo, s] : config_.GetAllRoomSettings()) out[roomNo] = ruleJson(s);
    } catch (const std::exception& e) {
        logger::Error("获取房间设置失败", util::Json{{"error", e.what()}});
    }
    return out;
}

util::Json RoomRules::GetAllRoomSettingsFromDB() {
    util::Json out = util::Json::object();
    try {
        auto rows = storage::GetAllRoomSettings();
        // A failed storage read returns an empty object without logging.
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
        // Cleared so a partial result never reaches the page.
        out = util::Json::object();
    }
    return out;
}

void addRoomRuleOperations(PageOperationTable& t) {
    t["SaveRoomSetting"] = [](App& a, const util::Json& args) {
        return ToJson(a.roomRules().SaveRoomSetting(SaveRoomSettingParamsFromJson(RequiredObject(args, 0))));
    };
    t["SaveRoomSettingToDB"] = [](App& a, const util::Json& args) {
        return ToJson(
            a.roomRules().SaveRoomSettingToDB(SaveRoomSettingParamsFromJson(RequiredObject(args, 0))));
    };
    t["GetAllRoomSettings"] = [](App& a, const util::Json&) { return a.roomRules().GetAllRoomSettings(); };
    t["GetAllRoomSettingsFromDB"] = [](App& a, const util::Json&) {
        return a.roomRules().GetAllRoomSettingsFromDB();
    };
}

}  // namespace velquon::app
