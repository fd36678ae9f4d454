/*
 * Runs the two recurring patrols, air conditioning and light, which switch off devices in rooms
 * found idle, plus their manual one-shot forms. Each recurring patrol is a chain of single timers
 * on the network runner's context: a tick runs the patrol, rereads the interval, records the next
 * wall-clock time and schedules the next tick. Each chain is tied to a cancel context held under
 * patrolStopMu_. The next-run times sit under the reader/writer patrolMu_, which GetPatrolStatus
 * reads. Both locks are taken in that order, patrolStopMu_ then patrolMu_.
 */
#include "app/patrols.h"

#include "app/ac_start_times.h"
#include "app/auto_switching.h"
#include "backend/client.h"
#include "backend/commands.h"
#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "logger/logger.h"
#include "oplog/oplog.h"
#include "scanner/scanner.h"
#include "util/clock.h"
#include "util/deadline.h"
#include "util/delayed.h"
#include "util/io_runner.h"
#include "util/text.h"

namespace velquon::app {

using std::chrono::duration_cast;
using std::chrono::seconds;
using util::Json;

namespace {

// Used when the configured interval is zero or negative.
constexpr int64_t kDefaultAcIntervalMinutes = 1;
constexpr int64_t kDefaultLightIntervalMinutes = 15;

// The default time point marks "no time set"; both it and past times give 0. Otherwise the result
// is truncated: 90.7 s ahead gives 90.
int64_t wholeSecondsUntil(std::chrono::system_clock::time_point t,
                          std::chrono::system_clock::time_point now) {
    if (t == std::chrono::system_clock::time_point{} || t <= now) return 0;
    return duration_cast<seconds>(t - now).count();
}

std::string count(std::size_t n) { return util::FormatNumber(static_cast<int64_t>(n)); }

}  // namespace

Patrols::Patrols(util::IoRunner& net, device::Manager& devices, config::Store& config,
                 config::LightModel& light, backend::Client& link, backend::Commands& commands,
                 ScannerSource scanner, AcStartTimes& acStartTimes, AutomationTimings timings)
    : config_(config),
      light_(light),
      net_(net),
      devices_(devices),
      link_(link),
      commands_(commands),
      scanner_(std::move(scanner)),
      acStartTimes_(acStartTimes),
      timings_(timings) {}

void Patrols::startPatrol() { startPatrolLoop(PatrolKind::Ac); }

void Patrols::startLightPatrol() { startPatrolLoop(PatrolKind::Light); }

void Patrols::stopPatrol() { stopPatrolLoop(PatrolKind::Ac); }

void Patrols::stopLightPatrol() { stopPatrolLoop(PatrolKind::Light); }

// Stopping first clears the recorded time; the start then writes a fresh one after firstWait.
void Patrols::restartAcPatrol() {
    logger::Info("重启空调巡逻定时器");
    stopPatrol();
    startPatrol();
}

void Patrols::restartLightPatrol() {
    logger::Info("重启灯光巡逻定时器");
    stopLightPatrol();
    startLightPatrol();
}

// The first tick waits firstWait, not the configured interval. Cancelling the old context, storing
// the new one and writing the first time all happen under one lock. A concurrent stop therefore
// sees either the old loop or the new one, never a mix.
void Patrols::startPatrolLoop(PatrolKind kind) {
    const bool ac = kind == PatrolKind::Ac;
    const auto firstWait = ac ? timings_.acPatrolFirstWait : timings_.lightPatrolFirstWait;
    auto stop = util::CancelContext::Root();
    {
        util::MutexLock lock(patrolStopMu_);
        auto& field = ac ? patrolStop_ : lightPatrolStop_;
        // The loop being replaced is closed before the new one writes its first time.
        if (field) field->Cancel();
        field = stop;
        setNextPatrolTimeIfOpen(kind, stop, firstWait);
    }
    logger::Info(ac ? "巡检定时器已启动" : "灯光巡逻定时器已启动");
    // Scheduled after the lock is released; the captured context decides whether the tick does
    // anything.
    schedulePatrol(kind, stop, firstWait);
}

// A no-op when no loop runs. After Cancel, the pending tick returns on its cancelled flag, and
// setNextPatrolTimeIfOpen refuses to write for that context.
void Patrols::stopPatrolLoop(PatrolKind kind) {
    const bool ac = kind == PatrolKind::Ac;
    util::MutexLock lock(patrolStopMu_);
    auto& field = ac ? patrolStop_ : lightPatrolStop_;
    if (!field) return;
    field->Cancel();
    field.reset();
    // Cleared under the same lock, so a loop started meanwhile keeps its time.
    if (ac) {
        clearNextAcPatrolTime();
    } else {
        clearNextLightPatrolTime();
    }
}

void Patrols::schedulePatrol(PatrolKind kind, const util::ContextPtr& stop, std::chrono::nanoseconds wait) {
    // this and the stop context are captured by value in the callback, so a Patrols object must
    // outlive any tick still pending.
    util::RunAfter(net_.Context(), stop, wait,
                   [this, kind, stop](bool cancelled) { patrolTick(kind, stop, cancelled); });
}

// Any exception from the patrol is logged and swallowed, so a failing run never ends the chain.
// Rescheduling follows every run, including runs that skipped.
void Patrols::patrolTick(PatrolKind kind, util::ContextPtr stop, bool cancelled) {
    const bool ac = kind == PatrolKind::Ac;
    if (cancelled) {
        logger::Info(ac ? "巡检定时器已停止" : "灯光巡逻定时器已停止");
        return;
    }
    try {
        if (ac) {
            doPatrol();
        } else {
            doLightPatrol();
        }
    } catch (const std::exception& e) {
        logger::Error("巡检执行异常", Json{{"error", e.what()}});
    } catch (...) {
        logger::Error("巡检执行异常");
    }
    // The interval is reread on each tick, so a settings change applies from the next tick.
    // Example: AC PatrolInterval 0, or no config at all, gives 1 minute.
    int64_t minutes = 0;
    if (ac) {
        minutes = config_.Exists() ? config_.Get()->AcSettings.PatrolInterval : 0;
        if (minutes <= 0) minutes = kDefaultAcIntervalMinutes;
    } else {
        minutes = light_.GetLightSettings()->PatrolInterval;
        if (minutes <= 0) minutes = kDefaultLightIntervalMinutes;
    }
    // The whole-minute count is turned into a span using timings_.minute as the unit.
    const auto interval = util::SaturatedDuration(minutes, timings_.minute);
    // The time is written before scheduling, so the status shows it at once. The stop check keeps
    // a stopped chain's last tick from writing over a time that was cleared.
    setNextPatrolTimeIfOpen(kind, stop, interval);
    schedulePatrol(kind, stop, interval);
}

// The Cancelled check and the write happen under the same writer lock the clear uses. A stop that
// cancels and then clears therefore always wins over a late write.
void Patrols::setNextPatrolTimeIfOpen(PatrolKind kind, const util::ContextPtr& stop,
                                      std::chrono::nanoseconds span) {
    util::WriterLock lock(patrolMu_);
    if (stop->Cancelled()) return;
    (kind == PatrolKind::Ac ? nextAcPatrolTime_ : nextLightPatrolTime_) = util::WallAfter(span);
}

// Unlike setNextPatrolTimeIfOpen, these write without consulting any stop context.
void Patrols::updateNextAcPatrolTime(std::chrono::nanoseconds span) {
    util::WriterLock lock(patrolMu_);
    nextAcPatrolTime_ = util::WallAfter(span);
}

void Patrols::updateNextLightPatrolTime(std::chrono::nanoseconds span) {
    util::WriterLock lock(patrolMu_);
    nextLightPatrolTime_ = util::WallAfter(span);
}

// Resetting to the default time point makes wholeSecondsUntil report 0.
void Patrols::clearNextAcPatrolTime() {
    util::WriterLock lock(patrolMu_);
    nextAcPatrolTime_ = {};
}

void Patrols::clearNextLightPatrolTime() {
    util::WriterLock lock(patrolMu_);
    nextLightPatrolTime_ = {};
}

// 0 when there is no scanner or it is not running; otherwise the scanner's count of online IPs for
// the room.
int Patrols::isRoomOnline(const std::string& roomNo) const {
    auto sc = scanner_();
    return sc && sc->IsRunning() ? sc->CountRoomOnlineIPs(roomNo) : 0;
}

bool Patrols::isLightRoomOnline(const std::string& roomNo) const {
    auto sc = scanner_();
    return sc && sc->IsRunning() && sc->IsLightRoomIPOnline(roomNo);
}

void Patrols::sendTurnOffWithState(const std::string& entityId) {
    // With the link down nothing is sent.
    if (!link_.IsConnected()) return;
    commands_.Control(backend::CommandOrigin::Patrol, entityId,
                      device::ExpectedState{0, "off", "", "off", {}, {}}, {"turn_off"});
}

void Patrols::switchOffAc(const std::string& roomNo, const std::string& entityId, const std::string& op,
                          const std::string& action) {
    // The start time is cleared and the oplog entry written whatever the send did.
    sendTurnOffWithState(entityId);
    acStartTimes_.clearAcStartTime(roomNo);
    oplog::AddWithDevice(oplog::kDeviceAC, roomNo, op, action);
}

// Per room, the checks run in a fixed order: disable period, minimum online count, running hours,
// then idle. Each "continue" ends the room, so a room is switched off at most once per tick. Rooms
// the scanner has no IPs for, or with no entity, are never touched.
void Patrols::doPatrol() {
    logger::Info("定时巡检触发");
    if (!config_.Exists()) {
        logger::Info("巡检跳过: AcSettings为nil");
        return;
    }
    // The snapshot pointer keeps this config alive for the whole loop, even if the store is
    // replaced meanwhile.
    const config::ConfigPtr cfgSnapshot = config_.Get();
    const config::Config& cfg = *cfgSnapshot;
    const config::AcSettings& s = cfg.AcSettings;
    if (s.AutoShutdownEnabled != 1 || s.PatrolEnabled != 1) {
        logger::Info("巡检跳过: 未启用", Json{{"autoShutdownEnabled", s.AutoShutdownEnabled},
                                              {"patrolEnabled", s.PatrolEnabled}});
        return;
    }
    if (config_.IsInNoPatrolPeriod()) {
        logger::Info("当前在夜间不巡逻时段，跳过巡检");
        return;
    }
    if (!link_.IsConnected()) return;
    auto sc = scanner_();
    if (!sc) return;

    // Applies only to the minimum-online and idle cases; the disable-period case skips off devices
    // regardless.
    const bool checkRunning = s.PatrolCheckRunningState == 1;
    auto& registry = devices_;
    for (const auto& room : cfg.Rooms) {
        const std::string& roomNo = room.RoomNo;
        if (!sc->HasRoomIPs(roomNo)) continue;
        const std::string entityId = config_.FindEntityIDByRoom(roomNo);
        if (entityId.empty()) continue;
        const int online = isRoomOnline(roomNo);
        const auto device = registry.Get(entityId);
        // An unknown device does not count as off, so it is sent a switch-off.
        const bool off = device && device->State == "off";

        if (config_.IsRoomInDisablePeriod(roomNo)) {
            if (off) continue;
            logger::Info("房间禁用时段，强制关闭空调", Json{{"roomNo", roomNo}, {"entityId", entityId}});
            switchOffAc(roomNo, entityId, "巡检禁用时段", "强制关机");
            continue;
        }
        const int64_t minOnline = config_.GetRoomMinOnlineCount(roomNo);
        // Example: threshold 3 and 2 online switches off. A threshold of 0 or less disables this
        // rule.
        if (minOnline > 0 && online < minOnline) {
            if (checkRunning && off) continue;
            logger::Info("房间在线人数低于阈值，自动关机", Json{{"roomNo", roomNo},
                                                                {"entityId", entityId},
                                                                {"onlineCount", online},
                                                                {"minOnlineCount", minOnline}});
            switchOffAc(roomNo, entityId, "巡检低于人数", "自动关机");
            continue;
        }
        const int64_t hours = config_.GetRoomAutoShutdownHours(roomNo);
        if (hours > 0 && !off) {
            // With no recorded start time the hours rule cannot fire. Example: 2 hours set and
            // started 2 h 10 min ago switches off.
            if (auto start = acStartTimes_.getAcStartTime(roomNo)) {
                const auto running = util::WallNow() - *start;
                if (running >= util::SaturatedDuration(hours, std::chrono::hours(1))) {
                    logger::Info(
                        "空调运行时长超过设定，自动关机",
                        Json{{"roomNo", roomNo},
                             {"entityId", entityId},
                             {"runningMinutes", duration_cast<std::chrono::minutes>(running).count()},
                             {"autoShutdownHours", hours}});
                    switchOffAc(roomNo, entityId, "巡检定时",
                                "运行" + util::FormatNumber(hours) + "小时自动关机");
                    continue;
                }
            }
        }
        // Reachable only with no threshold set: with a threshold above 0, any count below it has
        // already ended the room, and any count at or above it is at least 1.
        if (online == 0) {
            if (checkRunning && off) continue;
            logger::Info("巡检发现空闲房间，自动关闭空调",
                         Json{{"roomNo", roomNo},
                              {"entityId", entityId},
                              {"deviceState", device ? device->State : std::string("unknown")}});
            switchOffAc(roomNo, entityId, "巡检自动", "关机");
        }
    }
}

// Unlike the timer patrol, this ignores the enable flags, the no-patrol period and any threshold
// or hours rule. It also checks the disable period before the IP check, so rooms without IPs are
// still forced off in that period. A disable-period room already off is listed in neither closed
// nor skipped.
PatrolRoomsResult Patrols::PatrolRooms(const PatrolRoomsParams& params) {
    if (!link_.IsConnected()) return PatrolRoomsResult{false, std::nullopt, std::nullopt, "WebSocket未连接"};
    const config::ConfigPtr cfgSnapshot = config_.Get();
    const config::Config& cfg = *cfgSnapshot;
    auto sc = scanner_();
    auto& registry = devices_;
    std::vector<std::string> closed;
    std::vector<std::string> skipped;
    for (const auto& room : cfg.Rooms) {
        const std::string& roomNo = room.RoomNo;
        const std::string entityId = config_.FindEntityIDByRoom(roomNo);
        if (entityId.empty()) continue;
        const auto device = registry.Get(entityId);
        const bool off = device && device->State == "off";
        if (config_.IsRoomInDisablePeriod(roomNo)) {
            if (off) continue;
            logger::Info("手动巡逻发现禁用时段房间，强制关闭空调",
                         Json{{"roomNo", roomNo}, {"entityId", entityId}});
            switchOffAc(roomNo, entityId, "手动巡逻禁用时段", "强制关机");
            closed.push_back(roomNo);
            continue;
        }
        if (!sc || !sc->HasRoomIPs(roomNo)) {
            logger::Info("手动巡逻跳过房间(无IP配置)", Json{{"roomNo", roomNo}});
            continue;
        }
        const int online = isRoomOnline(roomNo);
        logger::Info("手动巡逻检查房间在线状态",
                     Json{{"roomNo", roomNo}, {"onlineCount", online}, {"hasIPs", true}});
        if (online > 0) continue;
        if (params.CheckRunningState && off) {
            skipped.push_back(roomNo);
            continue;
        }
        logger::Info("手动巡逻发现空闲房间，关闭空调",
                     Json{{"roomNo", roomNo},
                          {"entityId", entityId},
                          {"deviceState", device ? device->State : std::string("unknown")}});
        switchOffAc(roomNo, entityId, "手动巡逻", "关机");
        closed.push_back(roomNo);
    }

    std::string message;
    // Four messages: nothing done, only skipped, both closed and skipped, only closed.
    if (closed.empty() && skipped.empty()) {
        message = "巡逻完成，没有需要关闭的空调";
    } else if (closed.empty()) {
        message = "巡逻完成，" + count(skipped.size()) + " 个房间已是关机状态";
    } else if (!skipped.empty()) {
        message = "巡逻完成，已关闭 " + count(closed.size()) + " 个空调，" + count(skipped.size()) +
                  " 个已是关机状态";
    } else {
        message = "巡逻完成，已关闭 " + count(closed.size()) + " 个空闲房间的空调";
    }
    // Success with lists present; only the refusal at the top leaves them null.
    return PatrolRoomsResult{true, std::move(closed), std::move(skipped), std::move(message)};
}

void Patrols::doLightPatrol() { lightPatrol(false); }

PatrolLightRoomsResult Patrols::PatrolLightRooms() { return lightPatrol(true); }

// Shared by the timer and the manual run. The timer path returns a default result that
// doLightPatrol discards. The manual path reports refusals and results, and ignores PatrolEnabled
// while still requiring Enabled.
PatrolLightRoomsResult Patrols::lightPatrol(bool manual) {
    if (!manual) logger::Info("灯光巡逻触发");
    const auto settings = light_.GetLightSettings();
    const config::LightSettings& s = *settings;
    if (!s.Enabled) {
        if (manual) return PatrolLightRoomsResult{false, std::nullopt, "灯光控制未启用"};
        logger::Info("灯光控制未启用，跳过巡逻");
        return {};
    }
    if (!manual && !s.PatrolEnabled) {
        logger::Info("灯光巡逻未启用");
        return {};
    }
    if (!link_.IsConnected()) {
        if (manual) return PatrolLightRoomsResult{false, std::nullopt, "WebSocket未连接"};
        return {};
    }
    const auto roomsPtr = light_.GetLightRooms();
    const auto& rooms = *roomsPtr;
    if (manual && rooms.empty()) return PatrolLightRoomsResult{true, std::nullopt, "没有灯光房间"};

    auto sc = scanner_();
    std::vector<std::string> closed;
    for (const auto& room : rooms) {
        const std::string& roomNo = room.RoomNo;
        const bool hasIPs = sc && sc->HasLightRoomIPs(roomNo);
        logger::Info(manual ? "手动灯光巡逻检查房间IP配置" : "灯光巡逻检查房间",
                     Json{{"roomNo", roomNo}, {"hasLightIPs", hasIPs}});
        if (!hasIPs) continue;
        const bool online = isLightRoomOnline(roomNo);
        const bool lightOn = light_.IsLightRoomHasLightOn(roomNo);
        logger::Info(
            manual ? "手动灯光巡逻房间状态" : "灯光巡逻房间状态",
            Json{{"roomNo", roomNo}, {manual ? "isOnline" : "hasOnline", online}, {"hasLightOn", lightOn}});
        // Rooms with anyone online, or with no light on, are left alone.
        if (online || !lightOn) continue;

        // The switch positions to close come from the settings and the room's device count; none
        // means the room is skipped.
        const auto positions = getAutoOffSwitchesForLight(s, room.Devices.size());
        if (positions.empty()) continue;
        const auto ids = light_.GetLightRoomEntityIDsFiltered(roomNo, positions);
        logger::Info(manual ? "手动灯光巡逻调试" : "灯光巡逻调试", Json{{"roomNo", roomNo},
                                                                        {"roomDevices", room.Devices.size()},
                                                                        {"autoOffSwitches", positions},
                                                                        {"entityIDCount", ids.size()},
                                                                        {"entityIDs", ids}});
        if (ids.empty()) continue;

        logger::Info(manual ? "手动灯光巡逻发现空闲房间，关灯" : "灯光巡逻发现空闲房间，自动关灯",
                     Json{{"roomNo", roomNo},
                          {"roomName", room.RoomName},
                          {"closingCount", ids.size()},
                          {"autoOffSwitches", positions}});
        // Each entity gets its own turn_off command, but the room gets a single oplog entry.
        for (const auto& id : ids) {
            logger::Info(manual ? "手动巡逻发送关灯命令" : "发送关灯命令",
                         Json{{"roomNo", roomNo}, {"entityID", id}});
            commands_.Light(backend::CommandOrigin::Patrol, id, "turn_off");
        }
        oplog::AddWithDevice(oplog::kDeviceLight, roomNo, manual ? "手动灯光巡逻" : "灯光巡逻", "关灯");
        closed.push_back(roomNo);
    }

    if (!manual) {
        if (!closed.empty()) logger::Info("灯光巡逻完成", Json{{"closedRooms", closed.size()}});
        return {};
    }
    std::string message = closed.empty() ? "巡逻完成，没有需要关闭的灯光"
                                         : "巡逻完成，已关闭 " + count(closed.size()) + " 个空闲房间的灯光";
    return PatrolLightRoomsResult{true, std::move(closed), std::move(message)};
}

// AC counts as enabled only when both flags equal 1. Remaining seconds are filled only for enabled
// patrols. The clock is read before the reader lock is taken.
PatrolStatus Patrols::GetPatrolStatus() const {
    PatrolStatus status;
    if (config_.Exists()) {
        const config::AcSettings s = config_.Get()->AcSettings;
        status.AcEnabled = s.AutoShutdownEnabled == 1 && s.PatrolEnabled == 1;
    }
    status.LightEnabled = light_.GetLightSettings()->PatrolEnabled;
    const auto now = util::WallNow();
    util::ReaderLock lock(patrolMu_);
    if (status.AcEnabled) status.AcNextPatrolSeconds = wholeSecondsUntil(nextAcPatrolTime_, now);
    if (status.LightEnabled) status.LightNextPatrolSeconds = wholeSecondsUntil(nextLightPatrolTime_, now);
    return status;
}

}  // namespace velquon::app
