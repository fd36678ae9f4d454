/*
 * Reads and writes the current user's tables: room groups and their room links, per-page room
 * order, room settings, cached room modes, known devices, key/value UI and app settings, and
 * secondary centrals. Each public function reads the table prefix once and builds its SQL by
 * joining that prefix to a fixed table name. It then runs the statements through
 * detail::withConnection, or through detail::inTransaction where several statements belong
 * together. Keys and values always go in as bound parameters; only the prefix and table names are
 * spliced into the SQL text. The save-all functions delete every row of their table or page and
 * insert the given rows again inside one inTransaction call. Reads collect rows through a Query
 * callback and turn a failed status into the result's error.
 */
#include "storage/user_tables.h"

#include "logger/logger.h"
#include "storage/connection.h"

namespace velquon::storage {

namespace {

using detail::Conn;
using detail::Row;

// Builds a JSON array of the strings in order; it is used only to put lists into log fields.
util::Json toJson(const std::vector<std::string>& list) {
    util::Json out = util::Json::array();
    for (const auto& s : list) out.push_back(s);
    return out;
}

// Loads groups with two queries on one connection. The first gets the groups sorted by name: all
// of them when type is empty, otherwise only that type. The second gets every link row whose
// group_id is among the loaded ids, using one IN list. Links are bucketed by group id in a map and
// then copied onto the matching groups, so a group with no links keeps an empty Rooms list.
util::Result<std::vector<RoomGroupRecord>> listGroupsWithFilter(const std::string& type) {
    const std::string p = detail::tablePrefix();
    auto groups = detail::withConnection([&](Conn& c) -> util::Result<std::vector<RoomGroupRecord>> {
        logger::Info("查询分组", util::Json{{"prefix", p}, {"groupType", type}});
        std::vector<RoomGroupRecord> out;
        std::string sql = "SELECT id, name, type FROM " + p + "room_groups";
        detail::Args args;
        // An empty type means no WHERE clause, which is how ListRoomGroups gets every group.
        if (!type.empty()) {
            sql += " WHERE type = ?";
            args.emplace_back(type);
        }
        sql += " ORDER BY name";
        auto st = c.Query(sql, args, [&](const Row& r) {
            // Rooms starts empty here and is filled from the link table further down.
            out.push_back(RoomGroupRecord{r.Text(0), r.Text(1), r.Text(2), {}});
        });
        if (!st) return st.error();
        // With no groups the IN list would have no placeholders, so the link query is skipped and
        // the empty list is returned at once.
        if (out.empty()) return out;

        std::string marks;
        detail::Args ids;
        std::map<std::string, std::vector<std::string>> rooms;
        for (const auto& g : out) {
            // A comma goes before every placeholder but the first, so three groups give "?,?,?"
            // with ids bound in the same order.
            if (!marks.empty()) marks += ",";
            marks += "?";
            ids.emplace_back(g.ID);
        }
        // The link query has no ORDER BY, so a group's rooms are listed in the order the rows come
        // back.
        st = c.Query(
            "SELECT group_id, room_no FROM " + p + "room_group_rooms WHERE group_id IN (" + marks + ")", ids,
            [&](const Row& r) { rooms[r.Text(0)].push_back(r.Text(1)); });
        if (!st) return st.error();
        for (auto& g : out) {
            if (auto it = rooms.find(g.ID); it != rooms.end()) g.Rooms = it->second;
        }
        return out;
    });
    // Logging happens after withConnection has returned, one entry per group; a failed result is
    // passed on without these entries.
    if (groups) {
        for (const auto& g : *groups) {
            logger::Info("分组房间关联",
                         util::Json{{"groupID", g.ID}, {"groupName", g.Name}, {"rooms", toJson(g.Rooms)}});
        }
    }
    return groups;
}

// The table name is spliced into the SQL, so callers pass the prefix joined to a fixed name. A key
// with no row leaves value empty and returns it with no error; if several rows match, the last one
// read wins.
util::Result<std::string> readValue(const std::string& table, const std::string& key) {
    return detail::withConnection([&](Conn& c) -> util::Result<std::string> {
        std::string value;
        auto st = c.Query("SELECT value FROM " + table + " WHERE key = ?", {key},
                          [&](const Row& r) { value = r.Text(0); });
        if (!st) return st.error();
        return value;
    });
}

// INSERT OR REPLACE replaces a row that conflicts on a uniqueness constraint instead of failing.
util::Status writeValue(const std::string& table, const std::string& key, const std::string& value) {
    return detail::withConnection([&](Conn& c) {
        return c.Exec("INSERT OR REPLACE INTO " + table + " (key, value) VALUES (?, ?)", {key, value});
    });
}

// verb: "INSERT OR REPLACE" for one record, "INSERT" where a repeated id must fail.
util::Status insertCentral(Conn& c, const std::string& verb, const std::string& p,
                           const SecondaryCentralRecord& s) {
    // Enabled is bound as given; ListSecondaryCentrals reads the column back as an integer and
    // treats any non-zero value as true.
    return c.Exec(
        verb + " INTO " + p + "secondary_centrals (id, name, enabled, ip, port) VALUES (?, ?, ?, ?, ?)",
        {s.ID, s.Name, s.Enabled, s.IP, s.Port});
}

}  // namespace

// Passing an empty type removes the filter.
util::Result<std::vector<RoomGroupRecord>> ListRoomGroups() { return listGroupsWithFilter(""); }

util::Result<std::vector<RoomGroupRecord>> ListRoomGroupsByType(const std::string& type) {
    return listGroupsWithFilter(type);
}

// A plain INSERT, so a row that conflicts on a unique column makes this fail instead of
// overwriting it.
util::Status CreateRoomGroup(const RoomGroupRecord& group) {
    const std::string p = detail::tablePrefix();
    return detail::withConnection([&](Conn& c) {
        return c.Exec("INSERT INTO " + p + "room_groups (id, name, type) VALUES (?, ?, ?)",
                      {group.ID, group.Name, group.Type});
    });
}

// Only the name is written; the type and the room links stay as they are.
util::Status UpdateRoomGroup(const RoomGroupRecord& group) {
    const std::string p = detail::tablePrefix();
    return detail::withConnection([&](Conn& c) {
        return c.Exec("UPDATE " + p + "room_groups SET name = ? WHERE id = ?", {group.Name, group.ID});
    });
}

// The links go first, then the group, inside one transaction; if the link delete fails, the group
// row is not touched.
util::Status DeleteRoomGroup(const std::string& groupID) {
    const std::string p = detail::tablePrefix();
    return detail::inTransaction([&](Conn& c) -> util::Status {
        if (auto s = c.Exec("DELETE FROM " + p + "room_group_rooms WHERE group_id = ?", {groupID}); !s)
            return s;
        return c.Exec("DELETE FROM " + p + "room_groups WHERE id = ?", {groupID});
    });
}

// Removes only this room's links to groups of the given type, leaving its links to other types. It
// then adds one link per given id. Example: room 101 is linked to groups g1 and g2 of type "ac"
// and to g9 of another type. A call with ids {g3} and type "ac" removes g1 and g2, adds g3 and
// keeps g9. An empty id list just clears that type.
util::Status SetRoomGroups(const std::string& roomNo, const std::vector<std::string>& groupIDs,
                           const std::string& type) {
    const std::string p = detail::tablePrefix();
    return detail::inTransaction([&](Conn& c) -> util::Status {
        logger::Info(
            "设置房间分组",
            util::Json{
                {"prefix", p}, {"roomNo", roomNo}, {"groupIDs", toJson(groupIDs)}, {"groupType", type}});
        // ExecCount yields the number of deleted rows, which is logged below.
        auto deleted = c.ExecCount("DELETE FROM " + p +
                                       "room_group_rooms WHERE room_no = ? AND group_id IN (SELECT id FROM " +
                                       p + "room_groups WHERE type = ?)",
                                   {roomNo, type});
        if (!deleted) {
            logger::Error("删除旧关联失败", util::Json{{"error", deleted.message()}});
            return deleted.error();
        }
        logger::Info("删除旧关联", util::Json{{"deletedRows", *deleted}});
        // INSERT OR IGNORE skips an insert that would conflict, so a repeated id in groupIDs adds
        // at most one link instead of failing the transaction.
        for (const auto& id : groupIDs) {
            auto s =
                c.Exec("INSERT OR IGNORE INTO " + p + "room_group_rooms (group_id, room_no) VALUES (?, ?)",
                       {id, roomNo});
            if (!s) {
                logger::Error("添加新关联失败", util::Json{{"error", s.message()}, {"groupID", id}});
                return s;
            }
            logger::Info("添加新关联", util::Json{{"groupID", id}, {"roomNo", roomNo}});
        }
        return {};
    });
}

// The rooms come back in ascending sort_index; a page type with no rows gives an empty list and no
// error.
util::Result<std::vector<std::string>> GetRoomOrder(const std::string& pageType) {
    const std::string p = detail::tablePrefix();
    return detail::withConnection([&](Conn& c) -> util::Result<std::vector<std::string>> {
        std::vector<std::string> out;
        auto st = c.Query("SELECT room_no FROM " + p + "room_order WHERE page_type = ? ORDER BY sort_index",
                          {pageType}, [&](const Row& r) { out.push_back(r.Text(0)); });
        if (!st) return st.error();
        return out;
    });
}

// Rewrites one page's order: it deletes that page's rows, then inserts each room with sort_index
// counting from 0. Example: {"301","105"} stores 301 at 0 and 105 at 1. Rows of other page types
// are untouched.
util::Status SaveRoomOrder(const std::string& pageType, const std::vector<std::string>& roomNos) {
    const std::string p = detail::tablePrefix();
    return detail::inTransaction([&](Conn& c) -> util::Status {
        if (auto s = c.Exec("DELETE FROM " + p + "room_order WHERE page_type = ?", {pageType}); !s) return s;
        int64_t index = 0;
        for (const auto& room : roomNos) {
            auto s =
                c.Exec("INSERT INTO " + p + "room_order (room_no, sort_index, page_type) VALUES (?, ?, ?)",
                       {room, index++, pageType});
            if (!s) return s;
        }
        return {};
    });
}

// Keyed by room_no; if two rows share a room_no, the later one read overwrites the earlier in the
// map. Columns are read by position in the order of the SELECT list.
util::Result<std::map<std::string, RoomSettingRecord>> GetAllRoomSettings() {
    const std::string p = detail::tablePrefix();
    return detail::withConnection([&](Conn& c) -> util::Result<std::map<std::string, RoomSettingRecord>> {
        std::map<std::string, RoomSettingRecord> out;
        auto st = c.Query(
            "SELECT room_no, min_online_count, disable_start_time, disable_end_time, min_online_enabled, "
            "disable_period_enabled, disabled, remote_control_disabled, auto_shutdown_hours FROM " +
                p + "room_settings",
            {}, [&](const Row& r) {
                RoomSettingRecord s;
                s.RoomNo = r.Text(0);
                s.MinOnlineCount = r.Int(1);
                s.DisableStartTime = r.Text(2);
                s.DisableEndTime = r.Text(3);
                s.MinOnlineEnabled = r.Int(4);
                s.DisablePeriodEnabled = r.Int(5);
                s.Disabled = r.Int(6);
                s.RemoteControlDisabled = r.Int(7);
                s.AutoShutdownHours = r.Int(8);
                out[s.RoomNo] = s;
            });
        if (!st) return st.error();
        return out;
    });
}

// Writes all nine columns as one row; the upsert means saving a room again replaces its earlier
// settings.
util::Status SaveRoomSetting(const RoomSettingRecord& s) {
    const std::string p = detail::tablePrefix();
    return detail::withConnection([&](Conn& c) {
        return c.Exec("INSERT OR REPLACE INTO " + p +
                          "room_settings (room_no, min_online_count, disable_start_time, disable_end_time, "
                          "min_online_enabled, disable_period_enabled, disabled, remote_control_disabled, "
                          "auto_shutdown_hours) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      {s.RoomNo, s.MinOnlineCount, s.DisableStartTime, s.DisableEndTime, s.MinOnlineEnabled,
                       s.DisablePeriodEnabled, s.Disabled, s.RemoteControlDisabled, s.AutoShutdownHours});
    });
}

// Maps each room number to its cached mode, using the first column as key and the second as value.
util::Result<std::map<std::string, std::string>> GetRoomModeCache() {
    return detail::readPairs("SELECT room_no, mode FROM " + detail::tablePrefix() + "room_mode_cache");
}

util::Status SaveRoomModeCache(const std::string& roomNo, const std::string& mode) {
    const std::string p = detail::tablePrefix();
    return detail::withConnection([&](Conn& c) {
        return c.Exec("INSERT OR REPLACE INTO " + p + "room_mode_cache (room_no, mode) VALUES (?, ?)",
                      {roomNo, mode});
    });
}

// Replaces the whole cache, so rooms missing from modes lose their cached mode. Plain INSERT is
// enough because the table was just emptied and map keys are distinct.
util::Status SaveAllRoomModeCache(const std::map<std::string, std::string>& modes) {
    const std::string p = detail::tablePrefix();
    return detail::inTransaction([&](Conn& c) -> util::Status {
        if (auto s = c.Exec("DELETE FROM " + p + "room_mode_cache"); !s) return s;
        for (const auto& [room, mode] : modes) {
            auto s =
                c.Exec("INSERT INTO " + p + "room_mode_cache (room_no, mode) VALUES (?, ?)", {room, mode});
            if (!s) return s;
        }
        return {};
    });
}

// Rows are returned in whatever order the query yields them, since the SELECT has no ORDER BY.
util::Result<std::vector<KnownDeviceRecord>> GetKnownDevices() {
    const std::string p = detail::tablePrefix();
    return detail::withConnection([&](Conn& c) -> util::Result<std::vector<KnownDeviceRecord>> {
        std::vector<KnownDeviceRecord> out;
        auto st = c.Query("SELECT entity_id, device_name, room_no FROM " + p + "known_devices", {},
                          [&](const Row& r) {
                              out.push_back({r.Text(0), r.Text(1), r.Text(2)});
                          });
        if (!st) return st.error();
        return out;
    });
}

// Replaces the whole list: every stored device is deleted, then the given ones are inserted in one
// transaction.
util::Status SaveKnownDevices(const std::vector<KnownDeviceRecord>& devices) {
    const std::string p = detail::tablePrefix();
    return detail::inTransaction([&](Conn& c) -> util::Status {
        if (auto s = c.Exec("DELETE FROM " + p + "known_devices"); !s) return s;
        for (const auto& d : devices) {
            auto s = c.Exec(
                "INSERT INTO " + p + "known_devices (entity_id, device_name, room_no) VALUES (?, ?, ?)",
                {d.EntityID, d.DeviceName, d.RoomNo});
            if (!s) return s;
        }
        return {};
    });
}

// Uses readValue, so a missing key gives an empty string rather than an error.
util::Result<std::string> GetUISetting(const std::string& key) {
    return readValue(detail::tablePrefix() + "ui_settings", key);
}

util::Status SaveUISetting(const std::string& key, const std::string& value) {
    return writeValue(detail::tablePrefix() + "ui_settings", key, value);
}

util::Result<std::map<std::string, std::string>> GetAllUISettings() {
    return detail::readPairs("SELECT key, value FROM " + detail::tablePrefix() + "ui_settings");
}

util::Result<std::string> GetAppSetting(const std::string& key) {
    return readValue(detail::tablePrefix() + "app_settings", key);
}

util::Status SaveAppSetting(const std::string& key, const std::string& value) {
    return writeValue(detail::tablePrefix() + "app_settings", key, value);
}

// A stored enabled value of any non-zero integer becomes true.
util::Result<std::vector<SecondaryCentralRecord>> ListSecondaryCentrals() {
    const std::string p = detail::tablePrefix();
    return detail::withConnection([&](Conn& c) -> util::Result<std::vector<SecondaryCentralRecord>> {
        std::vector<SecondaryCentralRecord> out;
        auto st = c.Query("SELECT id, name, enabled, ip, port FROM " + p + "secondary_centrals ORDER BY name",
                          {}, [&](const Row& r) {
                              out.push_back({r.Text(0), r.Text(1), r.Int(2) != 0, r.Text(3), r.Int(4)});
                          });
        if (!st) return st.error();
        return out;
    });
}

// Inserts a new central or replaces a conflicting row with the same unique value.
util::Status SaveSecondaryCentral(const SecondaryCentralRecord& central) {
    const std::string p = detail::tablePrefix();
    return detail::withConnection([&](Conn& c) { return insertCentral(c, "INSERT OR REPLACE", p, central); });
}

util::Status DeleteSecondaryCentral(const std::string& id) {
    const std::string p = detail::tablePrefix();
    return detail::withConnection(
        [&](Conn& c) { return c.Exec("DELETE FROM " + p + "secondary_centrals WHERE id = ?", {id}); });
}

// An empty list leaves the table empty; any failed insert returns its status at once.
util::Status SaveAllSecondaryCentrals(const std::vector<SecondaryCentralRecord>& centrals) {
    const std::string p = detail::tablePrefix();
    return detail::inTransaction([&](Conn& c) -> util::Status {
        if (auto s = c.Exec("DELETE FROM " + p + "secondary_centrals"); !s) return s;
        for (const auto& central : centrals) {
            if (auto s = insertCentral(c, "INSERT", p, central); !s) return s;
        }
        return {};
    });
}

}  // namespace velquon::storage
