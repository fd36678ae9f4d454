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

// Stamps an entry now and queues it on the log's own writer, which stores it, keeps the newest
// 1000 and hands it to the hook on another executor: the caller never waits for the database or
// the hook, so network threads may add entries. Entries are stored in the order they were added;
// while another connection holds the database locked the writer tries again for a while. Failures
// are logged.
void AddWithDevice(const std::string& deviceType, const std::string& roomNo, const std::string& op,
                   const std::string& action);
void Add(const std::string& roomNo, const std::string& op, const std::string& action);
void AddLight(const std::string& roomNo, const std::string& op, const std::string& action);

// The reads and Clear run on the writer after every addition made before them, so they see those
// entries; they wait for it and are not for network threads.

// The newest entries first, at most `limit` (200 when it is not positive); empty on failure.
std::vector<LogEntry> GetAll(int64_t limit);
// The same without waiting: `done` gets the entries on the writer's thread.
void GetAllAsync(int64_t limit, std::function<void(std::vector<LogEntry>)> done);
// The room's entries among the newest 500, newest first, at most `limit` when it is positive.
std::vector<LogEntry> GetByRoom(const std::string& roomNo, int64_t limit);

// Deletes every entry; a failure is logged and returned.
util::Status Clear();

// Waits until every entry added before the call has been stored (or has failed).
void Flush();

// Stores what is queued (without waiting for a locked database), runs the hook calls still queued,
// joins both executors and drops the hook; later entries are stored without telling anyone until
// SetCallback sets a hook again.
void Shutdown();

}  // namespace velquon::oplog
