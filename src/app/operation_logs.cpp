/*
 * Serves the page's operation-log calls: reading every entry, reading one room's entries and
 * clearing the log, all through oplog. Each call is registered by name in the page operation
 * table. Reads convert each entry with oplog::ToJson and answer an empty array when an exception
 * is thrown, after logging it. Clearing answers a SaveResult that carries either the store's
 * message or the exception's text.
 */
#include "app/operation_logs.h"

#include "app/app.h"
#include "app/page_operations.h"
#include "logger/logger.h"
#include "oplog/oplog.h"

namespace velquon::app {

namespace {

// A requested limit of 0 or below falls back to these; for example, Limit 0 passes 200 to GetAll,
// or 50 to GetByRoom.
constexpr int64_t kDefaultLogLimit = 200;
constexpr int64_t kDefaultRoomLogLimit = 50;

util::Json logsJson(const std::vector<oplog::LogEntry>& entries) {
    util::Json out = util::Json::array();
    for (const auto& e : entries) out.push_back(util::Json(oplog::ToJson(e)));
    return out;
}

}  // namespace

util::Json OperationLogs::GetOperationLogs(const GetLogsParams& p) {
    try {
        return logsJson(oplog::GetAll(p.Limit > 0 ? p.Limit : kDefaultLogLimit));
    } catch (const std::exception& e) {
        logger::Error("获取操作日志失败", util::Json{{"error", e.what()}});
        return util::Json::array();
    }
}

util::Json OperationLogs::GetRoomLogs(const GetRoomLogsParams& p) {
    try {
        return logsJson(oplog::GetByRoom(p.RoomNo, p.Limit > 0 ? p.Limit : kDefaultRoomLogLimit));
    } catch (const std::exception& e) {
        logger::Error("获取操作日志失败", util::Json{{"error", e.what()}});
        return util::Json::array();
    }
}

SaveResult OperationLogs::ClearOperationLogs() {
    try {
        if (auto s = oplog::Clear(); !s) return SaveResult::Fail(s.message());
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("清空操作日志失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

// Both reads take their params from the first argument; ClearOperationLogs ignores its arguments.
void addOperationLogOperations(PageOperationTable& t) {
    t["GetOperationLogs"] = [](App& a, const util::Json& args) {
        return a.operationLogs().GetOperationLogs(GetLogsParamsFromJson(ArgObject(args, 0)));
    };
    t["GetRoomLogs"] = [](App& a, const util::Json& args) {
        return a.operationLogs().GetRoomLogs(GetRoomLogsParamsFromJson(ArgObject(args, 0)));
    };
    t["ClearOperationLogs"] = [](App& a, const util::Json&) {
        return ToJson(a.operationLogs().ClearOperationLogs());
    };
}

}  // namespace velquon::app
