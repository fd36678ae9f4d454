/*
 * Converts the patrol data types to and from the JSON the page uses, with camelCase keys. Optional
 * room lists become JSON null when absent and arrays when present, even when empty, so the page
 * can tell a refused run from one that closed nothing. Countdown vectors are converted element by
 * element through the single-item ToJson overloads.
 */
#include "app/patrol_types.h"

namespace velquon::app {

namespace {

// An empty optional becomes null; an empty vector becomes [], which is a different answer.
util::Json listOrNull(const std::optional<std::vector<std::string>>& list) {
    if (!list) return nullptr;
    return util::Json(*list);
}

template <typename T>
util::Json listOf(const std::vector<T>& items) {
    util::Json out = util::Json::array();
    for (const auto& item : items) out.push_back(ToJson(item));
    return out;
}

}  // namespace

PatrolRoomsParams PatrolRoomsParamsFromJson(const util::Json& j) {
    // A missing flag, or one that GetBool does not yield, reads as false.
    return PatrolRoomsParams{util::GetBool(j, "checkRunningState").value_or(false)};
}

util::Json ToJson(const PatrolStatus& s) {
    return util::Json{{"acEnabled", s.AcEnabled},
                      {"acNextPatrolSeconds", s.AcNextPatrolSeconds},
                      {"lightEnabled", s.LightEnabled},
                      {"lightNextPatrolSeconds", s.LightNextPatrolSeconds}};
}

// The key names here are the names the page reads; renaming one changes what the page receives.
util::Json ToJson(const PatrolRoomsResult& r) {
    return util::Json{{"success", r.Success},
                      {"closedRooms", listOrNull(r.ClosedRooms)},
                      {"skippedRooms", listOrNull(r.SkippedRooms)},
                      {"message", r.Message}};
}

util::Json ToJson(const PatrolLightRoomsResult& r) {
    return util::Json{
        {"success", r.Success}, {"closedRooms", listOrNull(r.ClosedRooms)}, {"message", r.Message}};
}

util::Json ToJson(const RoomShutdownCountdown& c) {
    return util::Json{{"roomNo", c.RoomNo}, {"remainingSeconds", c.RemainingSeconds}};
}

util::Json ToJson(const RoomTimedShutdownCountdown& c) {
    return util::Json{
        {"roomNo", c.RoomNo}, {"remainingSeconds", c.RemainingSeconds}, {"totalSeconds", c.TotalSeconds}};
}

util::Json ToJson(const std::vector<RoomShutdownCountdown>& list) { return listOf(list); }

util::Json ToJson(const std::vector<RoomTimedShutdownCountdown>& list) { return listOf(list); }

}  // namespace velquon::app
