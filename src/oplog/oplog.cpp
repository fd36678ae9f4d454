#include "oplog/oplog.h"

#include <memory>
#include <mutex>

#include "logger/logger.h"
#include "storage/operation_logs.h"
#include "util/clock.h"
#include "util/executor.h"
#include "util/text.h"

namespace velquon::oplog {

namespace {

constexpr int64_t kKeepEntries = 1000;
constexpr int64_t kRoomWindow = 500;

struct State {
    std::mutex mu;  // guards the hook and makes each addition whole
    LogAddedCallback hook;
    std::shared_ptr<util::ThreadPool> hookPool;
    bool shutDown = false;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

util::OrderedJson ToJson(const LogEntry& e) {
    util::OrderedJson out = util::OrderedJson::object();
    out["time"] = e.Time;
    out["deviceType"] = e.DeviceType;
    out["roomNo"] = e.RoomNo;
    out["operator"] = e.Operator;
    out["action"] = e.Action;
    return out;
}

void SetCallback(LogAddedCallback hook) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.hook = std::move(hook);
    s.shutDown = false;
}

void AddWithDevice(const std::string& deviceType, const std::string& roomNo, const std::string& op,
                   const std::string& action) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    LogEntry entry{util::FormatLocalMonthDayTime(util::WallNow()), deviceType, roomNo, op, action};
    auto id = storage::AddOperationLog(entry.Time, deviceType, roomNo, op, action);
    if (!id) {
        logger::Error("保存操作日志失败", util::Json{{"error", id.message()},
                                                     {"deviceType", deviceType},
                                                     {"roomNo", roomNo},
                                                     {"operator", op},
                                                     {"action", action}});
        return;
    }
    if (auto st = storage::TrimOperationLogs(kKeepEntries); !st) {
        logger::Error("清理旧日志失败", util::Json{{"error", st.message()}});
    }
    if (!s.hook || s.shutDown) return;
    if (!s.hookPool) s.hookPool = std::make_shared<util::ThreadPool>(1, "oplog");
    s.hookPool->Post([hook = s.hook, entry = std::move(entry)] { hook(entry); });
}

void Add(const std::string& roomNo, const std::string& op, const std::string& action) {
    AddWithDevice(kDeviceAC, roomNo, op, action);
}

void AddLight(const std::string& roomNo, const std::string& op, const std::string& action) {
    AddWithDevice(kDeviceLight, roomNo, op, action);
}

std::vector<LogEntry> GetAll(int64_t limit) {
    auto rows = storage::GetOperationLogs(limit);
    if (!rows) {
        logger::Error("获取操作日志失败", util::Json{{"error", rows.message()}});
        return {};
    }
    std::vector<LogEntry> out;
    out.reserve(rows->size());
    for (auto& r : *rows) {
        out.push_back({std::move(r.Time), std::move(r.DeviceType), std::move(r.RoomNo), std::move(r.Operator),
                       std::move(r.Action)});
    }
    return out;
}

std::vector<LogEntry> GetByRoom(const std::string& roomNo, int64_t limit) {
    std::vector<LogEntry> out;
    for (auto& e : GetAll(kRoomWindow)) {
        if (e.RoomNo != roomNo) continue;
        out.push_back(std::move(e));
        if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
    }
    return out;
}

util::Status Clear() {
    auto st = storage::ClearOperationLogs();
    if (!st) logger::Error("清空操作日志失败", util::Json{{"error", st.message()}});
    return st;
}

void Shutdown() {
    auto& s = state();
    std::shared_ptr<util::ThreadPool> pool;
    {
        std::lock_guard lock(s.mu);
        s.shutDown = true;
        pool = std::move(s.hookPool);
    }
    if (pool) pool->Shutdown();
    // The drained hook belongs to whoever set it; a later SetCallback starts afresh.
    std::lock_guard lock(s.mu);
    if (s.shutDown) s.hook = nullptr;
}

}  // namespace velquon::oplog
