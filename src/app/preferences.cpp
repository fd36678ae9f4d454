/*
 * Serves the page's preference operations and registers them in the operation table. Each
 * Preferences method wraps a config or storage call in guardOperation with a fallback: setters get
 * failedResult, getters an empty or default value. addPreferenceOperations maps operation names to
 * lambdas that unpack the page's positional JSON arguments and turn the results back into JSON.
 * Record-shaped arguments pass through the local helpers, which read an absent or null field as
 * empty and reject a field of the wrong type with PageOperationError.
 */
#include "app/preferences.h"

#include "app/app.h"
#include "app/operation_edge.h"
#include "app/page_operations.h"
#include "config/user_data.h"
#include "logger/logger.h"
#include "storage/user_tables.h"

namespace velquon::app {

using util::Json;

namespace {

// A member of a record argument; absent or null reads as empty.
std::string recordString(const Json& o, const char* key) {
    // Absent and null are treated alike, so the page may leave a field out. Any other non-string,
    // such as 5 under "mode", throws "mode must be a string".
    const Json* v = util::GetMember(o, key);
    if (!v || v->is_null()) return "";
    if (!v->is_string()) throw PageOperationError(std::string(key) + " must be a string");
    return v->get<std::string>();
}

// Wraps the member in a one-element array so ArgStringList can check it as argument 0 with its own
// element rules. An absent or null member gives an empty list without that check.
std::vector<std::string> recordStringList(const Json& o, const char* key) {
    const Json* v = util::GetMember(o, key);
    if (!v || v->is_null()) return {};
    return ArgStringList(Json::array({*v}), 0);
}

// Reads argument i as an object whose every value must be a string; a single non-string value
// rejects the whole argument. The message counts from one, so i = 0 reports "argument 1 must map
// to strings".
std::map<std::string, std::string> stringMapArg(const Json& args, std::size_t i) {
    const Json obj = ArgObject(args, i);
    std::map<std::string, std::string> out;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (!it.value().is_string()) {
            throw PageOperationError("argument " + std::to_string(i + 1) + " must map to strings");
        }
        out[it.key()] = it.value().get<std::string>();
    }
    return out;
}

}  // namespace

// Logs the requested total, and the status message on failure. fromStatus turns the config status
// into the SaveResult the page sees, and failedResult is the fallback handed to guardOperation.
SaveResult Preferences::SetClientsTotal(int64_t total) {
    return guardOperation(
        "SetClientsTotal",
        [&] {
            logger::Info("设置机器总数", Json{{"total", total}});
            auto s = config::SetClientsTotal(total);
            if (!s) logger::Error("设置机器总数失败", Json{{"error", s.message()}});
            return fromStatus(s);
        },
        failedResult);
}

// The fallback ignores its string argument and reports 0 machines.
int64_t Preferences::GetLightClientsTotal() {
    return guardOperation(
        "GetLightClientsTotal", [] { return config::GetLightClientsTotal(); },
        [](const std::string&) { return int64_t{0}; });
}

SaveResult Preferences::SetLightClientsTotal(int64_t total) {
    return guardOperation(
        "SetLightClientsTotal",
        [&] {
            logger::Info("设置灯光机器总数", Json{{"total", total}});
            auto s = config::SetLightClientsTotal(total);
            if (!s) logger::Error("设置灯光机器总数失败", Json{{"error", s.message()}});
            return fromStatus(s);
        },
        failedResult);
}

// Unlike the totals, the fallback here reports 6 columns, not 0.
int64_t Preferences::GetCardColumns() {
    return guardOperation(
        "GetCardColumns", [] { return config::GetCardColumns(); },
        [](const std::string&) { return int64_t{6}; });
}

// Saves without the logging the two totals do.
SaveResult Preferences::SetCardColumns(int64_t columns) {
    return guardOperation(
        "SetCardColumns", [&] { return fromStatus(config::SetCardColumns(columns)); }, failedResult);
}

// The untyped order is the order of the "ac" page type, read through the same guarded path.
std::vector<std::string> Preferences::GetRoomOrder() { return GetRoomOrderByType("ac"); }

// Builds the SaveResult itself rather than through fromStatus, so that a failure's message is both
// logged and returned and a success logs how many rooms were saved.
SaveResult Preferences::SaveRoomOrder(const std::vector<std::string>& order) {
    return guardOperation(
        "SaveRoomOrder",
        [&] {
            auto s = config::SaveRoomOrder(order);
            if (!s) {
                logger::Error("保存房间排序失败", Json{{"error", s.message()}});
                return SaveResult::Fail(s.message());
            }
            logger::Info("房间排序已保存", Json{{"count", order.size()}});
            return SaveResult::Ok();
        },
        failedResult);
}

// The fallback is an empty list, the same value the page gets for an order that reads as empty.
std::vector<std::string> Preferences::GetRoomOrderByType(const std::string& pageType) {
    return guardOperation(
        "GetRoomOrderByType", [&] { return config::GetRoomOrderByType(pageType); },
        [](const std::string&) { return std::vector<std::string>{}; });
}

// Same steps as SaveRoomOrder, with the page type added to the success log.
SaveResult Preferences::SaveRoomOrderByType(const std::string& pageType,
                                            const std::vector<std::string>& order) {
    return guardOperation(
        "SaveRoomOrderByType",
        [&] {
            auto s = config::SaveRoomOrderByType(pageType, order);
            if (!s) {
                logger::Error("保存房间排序失败", Json{{"error", s.message()}});
                return SaveResult::Fail(s.message());
            }
            logger::Info("房间排序已保存", Json{{"pageType", pageType}, {"count", order.size()}});
            return SaveResult::Ok();
        },
        failedResult);
}

// A falsy storage result and the guarded fallback both give an empty string, so the caller sees
// the same value for either.
std::string Preferences::GetUISetting(const std::string& key) {
    return guardOperation(
        "GetUISetting",
        [&] {
            auto r = storage::GetUISetting(key);
            return r ? r.value() : std::string();
        },
        [](const std::string&) { return std::string(); });
}

// As with GetUISetting, a falsy storage result and the fallback both yield an empty map.
std::map<std::string, std::string> Preferences::GetAllUISettings() {
    return guardOperation(
        "GetAllUISettings",
        [] {
            auto r = storage::GetAllUISettings();
            return r ? r.value() : std::map<std::string, std::string>{};
        },
        [](const std::string&) { return std::map<std::string, std::string>{}; });
}

SaveResult Preferences::SaveUISetting(const std::string& key, const std::string& value) {
    return guardOperation(
        "SaveUISetting", [&] { return fromStatus(storage::SaveUISetting(key, value)); }, failedResult);
}

std::map<std::string, std::string> Preferences::GetRoomModeCache() {
    return guardOperation(
        "GetRoomModeCache",
        [] {
            auto r = storage::GetRoomModeCache();
            return r ? r.value() : std::map<std::string, std::string>{};
        },
        [](const std::string&) { return std::map<std::string, std::string>{}; });
}

SaveResult Preferences::SaveRoomModeCache(const std::string& roomNo, const std::string& mode) {
    return guardOperation(
        "SaveRoomModeCache", [&] { return fromStatus(storage::SaveRoomModeCache(roomNo, mode)); },
        failedResult);
}

// Hands the whole map to storage in one call, where SaveRoomModeCache writes one room.
SaveResult Preferences::SaveAllRoomModeCache(const std::map<std::string, std::string>& modes) {
    return guardOperation(
        "SaveAllRoomModeCache", [&] { return fromStatus(storage::SaveAllRoomModeCache(modes)); },
        failedResult);
}

// Copies only EntityID, DeviceName and RoomNo out of each storage record. A falsy storage result
// leaves the list empty rather than taking the fallback.
std::vector<KnownDevice> Preferences::GetKnownDevices() {
    return guardOperation(
        "GetKnownDevices",
        [] {
            std::vector<KnownDevice> out;
            if (auto r = storage::GetKnownDevices()) {
                for (const auto& d : r.value()) out.push_back({d.EntityID, d.DeviceName, d.RoomNo});
            }
            return out;
        },
        [](const std::string&) { return std::vector<KnownDevice>{}; });
}

// Converts each device to a storage record with the same three fields in the same order; reserve
// sizes the vector once.
SaveResult Preferences::SaveKnownDevices(const std::vector<KnownDevice>& devices) {
    return guardOperation(
        "SaveKnownDevices",
        [&] {
            std::vector<storage::KnownDeviceRecord> records;
            records.reserve(devices.size());
            for (const auto& d : devices) records.push_back({d.EntityID, d.DeviceName, d.RoomNo});
            return fromStatus(storage::SaveKnownDevices(records));
        },
        failedResult);
}

// Each handler receives the page's positional argument array. Setters convert their SaveResult
// with ToJson, while plain getters wrap the value in Json.
void addPreferenceOperations(PageOperationTable& t) {
    t["SetClientsTotal"] = [](App& a, const Json& args) {
        return ToJson(a.preferences().SetClientsTotal(ArgInt(args, 0)));
    };
    t["GetLightClientsTotal"] = [](App& a, const Json&) {
        return Json(a.preferences().GetLightClientsTotal());
    };
    t["SetLightClientsTotal"] = [](App& a, const Json& args) {
        return ToJson(a.preferences().SetLightClientsTotal(ArgInt(args, 0)));
    };
    t["GetCardColumns"] = [](App& a, const Json&) { return Json(a.preferences().GetCardColumns()); };
    t["SetCardColumns"] = [](App& a, const Json& args) {
        return ToJson(a.preferences().SetCardColumns(ArgInt(args, 0)));
    };
    t["GetRoomOrder"] = [](App& a, const Json&) { return Json(a.preferences().GetRoomOrder()); };
    t["SaveRoomOrder"] = [](App& a, const Json& args) {
        return ToJson(a.preferences().SaveRoomOrder(ArgStringList(args, 0)));
    };
    t["GetRoomOrderByType"] = [](App& a, const Json& args) {
        return Json(a.preferences().GetRoomOrderByType(ArgString(args, 0)));
    };
    // Takes a single object with pageType and order fields, not two positional arguments; missing
    // fields become an empty type and an empty list.
    t["SaveRoomOrderByType"] = [](App& a, const Json& args) {
        const Json o = ArgObject(args, 0);
        return ToJson(
            a.preferences().SaveRoomOrderByType(recordString(o, "pageType"), recordStringList(o, "order")));
    };
    t["GetUISetting"] = [](App& a, const Json& args) {
        return Json(a.preferences().GetUISetting(ArgString(args, 0)));
    };
    t["GetAllUISettings"] = [](App& a, const Json&) { return Json(a.preferences().GetAllUISettings()); };
    // key and value come from one object argument, so a missing value saves an empty string.
    t["SaveUISetting"] = [](App& a, const Json& args) {
        const Json o = ArgObject(args, 0);
        return ToJson(a.preferences().SaveUISetting(recordString(o, "key"), recordString(o, "value")));
    };
    t["GetRoomModeCache"] = [](App& a, const Json&) { return Json(a.preferences().GetRoomModeCache()); };
    t["SaveRoomModeCache"] = [](App& a, const Json& args) {
        const Json o = ArgObject(args, 0);
        return ToJson(a.preferences().SaveRoomModeCache(recordString(o, "roomNo"), recordString(o, "mode")));
    };
    t["SaveAllRoomModeCache"] = [](App& a, const Json& args) {
        return ToJson(a.preferences().SaveAllRoomModeCache(stringMapArg(args, 0)));
    };
    t["GetKnownDevices"] = [](App& a, const Json&) { return ToJson(a.preferences().GetKnownDevices()); };
    // Each element of the list argument is decoded by KnownDeviceFromJson through ArgRecordList.
    t["SaveKnownDevices"] = [](App& a, const Json& args) {
        return ToJson(a.preferences().SaveKnownDevices(ArgRecordList(args, 0, KnownDeviceFromJson)));
    };
}

}  // namespace velquon::app
