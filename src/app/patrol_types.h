/*
 * Plain value types for patrol status, manual patrol requests and results, and room shutdown
 * countdowns, with their JSON converters. Patrols fills the status and result types, and the page
 * call layer serializes them.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace velquon::app {

// Each NextPatrolSeconds is whole seconds until the next run. GetPatrolStatus leaves it 0 when
// that patrol is disabled or no next time is recorded.
struct PatrolStatus {
    bool AcEnabled = false;
    int64_t AcNextPatrolSeconds = 0;
    bool LightEnabled = false;
    int64_t LightNextPatrolSeconds = 0;
};

struct PatrolRoomsParams {
    // When true, a manual AC patrol lists idle rooms whose device is already "off" as skipped,
    // instead of commanding them off again.
    bool CheckRunningState = false;
};

// The lists are absent (null) when the run was refused.
struct PatrolRoomsResult {
    bool Success = false;
    // Set to a list, possibly empty, only when the run went ahead.
    std::optional<std::vector<std::string>> ClosedRooms;
    std::optional<std::vector<std::string>> SkippedRooms;
    std::string Message;
};

struct PatrolLightRoomsResult {
    bool Success = false;
    // Also left null on a successful manual run that found no light rooms at all.
    std::optional<std::vector<std::string>> ClosedRooms;
    std::string Message;
};

struct RoomShutdownCountdown {
    std::string RoomNo;
    int64_t RemainingSeconds = 0;
};

struct RoomTimedShutdownCountdown {
    std::string RoomNo;
    int64_t RemainingSeconds = 0;
    int64_t TotalSeconds = 0;
};

PatrolRoomsParams PatrolRoomsParamsFromJson(const util::Json& j);
util::Json ToJson(const PatrolStatus& s);
util::Json ToJson(const PatrolRoomsResult& r);
util::Json ToJson(const PatrolLightRoomsResult& r);
util::Json ToJson(const RoomShutdownCountdown& c);
util::Json ToJson(const RoomTimedShutdownCountdown& c);
util::Json ToJson(const std::vector<RoomShutdownCountdown>& list);
util::Json ToJson(const std::vector<RoomTimedShutdownCountdown>& list);

}  // namespace velquon::app
