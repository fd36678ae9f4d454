#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace velquon::oplog {

inline constexpr const char* kDeviceAC = "空调";
inline constexpr const char* kDeviceLight = "灯光";

struct LogEntry {
    std::string Time;  // local MM-DD HH:MM:SS
    std::string DeviceType;
    std::string RoomNo;
    std::string Operator;
    std::string Action;
};

// {"time","deviceType","roomNo","operator","action"} in that order.
util::OrderedJson ToJson(const LogEntry& entry);

using LogAddedCallback = std::function<void(const LogEntry&)>;

// Replaces the hook told of each new entry; it applies from the next addition on, also after a
// Shutdown.
void SetCallback(LogAddedCallback hook);

// Stores an entry stamped now, keeps the newest 1000 and hands the entry to the hook, which runs
// on the log's own executor so the caller never waits for it. Failures are logged.
void AddWithDevice(const std::string& deviceType, const std::string& roomNo, const std::string& op,
                   const std::string& action);
void Add(const std::string& roomNo, const std::string& op, const std::string& action);
void AddLight(const std::string& roomNo, const std::string& op, const std::string& action);

// The newest entries first, at most `limit` (200 when it is not positive); empty on failure.
std::vector<LogEntry> GetAll(int64_t limit);
// The room's entries among the newest 500, newest first, at most `limit` when it is positive.
std::vector<LogEntry> GetByRoom(const std::string& roomNo, int64_t limit);

// Deletes every entry; a failure is logged and returned.
util::Status Clear();

// Runs the hook calls still queued, joins the executor and drops the hook; later entries are stored
// without telling anyone until SetCallback sets a hook again.
void Shutdown();

}  // namespace velquon::oplog
