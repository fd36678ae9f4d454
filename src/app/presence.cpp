/*
 * Turns IP-scanner presence events into room automation: air conditioning and lights go on when a
 * room's address comes online and off once the room is idle. Scanner callbacks reach Presence only
 * through a shared PresenceGate, which closePresenceGate shuts and drains. Each event is logged,
 * emitted to the page and broadcast, then resolved by IP to an AC room and a light room. Every
 * automatic action is a room task run on net_ after a delay; pendingTasks_ is raised when it is
 * scheduled, and Finally guards make every path end the task once.
 */
#include "app/presence.h"

#include <condition_variable>
#include <limits>

#include "app/auto_switching.h"
#include "backend/client.h"
#include "backend/commands.h"
#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "logger/logger.h"
#include "oplog/oplog.h"
#include "scanner/scanner.h"
#include "util/deadline.h"
#include "util/delayed.h"
#include "util/executor.h"
#include "util/io_runner.h"
#include "util/text.h"
#include "util/thread_annotations.h"

namespace velquon::app {

using util::Json;

namespace {

constexpr const char* kAcTask = "ac";
constexpr const char* kLightTask = "light";
// Number of turn_off sends in companion mode; sendShutdown counts them with sendIndex from 1 to 3.
constexpr int kCompanionSends = 3;

// Runs its function when the scope ends, unless dismissed: every way out of a task step ends the task.
class Finally {
public:
    // Holds a function to run on scope exit; guards in this file use it to end a task on every
    // return path.
    explicit Finally(std::function<void()> fn) : fn_(std::move(fn)) {}
    // Exceptions are swallowed because this runs in a destructor, where a throw during unwinding
    // would terminate the program.
    ~Finally() {
        if (!fn_) return;
        try {
            fn_();
        } catch (...) {
        }
    }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;
    // Called once the task's end has been handed to a later callback, so that the end runs only
    // once.
    void dismiss() { fn_ = nullptr; }

private:
    std::function<void()> fn_;
};

}  // namespace

// Shared by shared_ptr between Presence and the scanner callbacks, so a callback that outlives
// Presence finds presence null instead of a dangling pointer. active counts callbacks currently
// inside onPresence.
struct Presence::PresenceGate {
    explicit PresenceGate(Presence* p) : presence(p) {}
    util::Mutex mu;
    std::condition_variable cv;
    Presence* presence GUARDED_BY(mu) = nullptr;
    int active GUARDED_BY(mu) = 0;
};

struct Presence::SwitchOnTask {
    RoomTask task;
    std::string roomNo;
    std::string mode;
    int64_t temp = 0;
    std::string entityId;
};

struct Presence::ShutdownTask {
    RoomTask task;
    std::string roomNo;
    bool companion = false;
    std::string entityId;
};

Presence::Presence(config::Store& config, config::LightModel& light, device::Manager& devices,
                   util::IoRunner* net, backend::Client* link, backend::Commands* commands,
                   RoomTasks& roomTasks, util::WaitGroup& pendingTasks, EmitEvent emit, Options options)
    : config_(config),
      light_(light),
      devices_(devices),
      net_(net),
      link_(link),
      commands_(commands),
      roomTasks_(roomTasks),
      pendingTasks_(pendingTasks),
      emit_(std::move(emit)),
      options_(std::move(options)) {}

// Shuts the gate and waits for running callbacks before any member they use is destroyed.
Presence::~Presence() { closePresenceGate(); }

void Presence::setBroadcastIPOnlineStatus(IPOnlineStatusBroadcast hook) {
    util::MutexLock lock(hooksMu_);
    broadcastIPOnlineStatus_ = std::move(hook);
}

void Presence::setScanner(std::shared_ptr<scanner::Scanner> scanner) {
    util::MutexLock lock(hooksMu_);
    scanner_ = std::move(scanner);
}

// Returns a copy of the pointer taken under hooksMu_, so callers use the scanner without holding
// the lock and it cannot be released mid-call.
std::shared_ptr<scanner::Scanner> Presence::scanner() const {
    util::MutexLock lock(hooksMu_);
    return scanner_;
}

// Reads as 0 while no scanner is set, which the shutdown paths treat as an empty room.
int Presence::countRoomOnline(const std::string& roomNo) const {
    auto sc = scanner();
    return sc ? sc->CountRoomOnlineIPs(roomNo) : 0;
}

bool Presence::lightRoomIPOnline(const std::string& roomNo) const {
    auto sc = scanner();
    return sc && sc->IsLightRoomIPOnline(roomNo);
}

// The gate is created on the first call and reused on later ones, so callbacks installed earlier
// and later share one gate.
void Presence::initIPScanner() {
    std::shared_ptr<PresenceGate> gate;
    {
        util::MutexLock lock(hooksMu_);
        if (!presenceGate_) {
            presenceGate_ = std::make_shared<PresenceGate>(this);
        }
        gate = presenceGate_;
    }
    auto gated = [gate](bool online) {
        return [gate, online](const std::string& roomNo, const std::string& computerName,
                              const std::string& ip) {
            // The pointer is read and active raised under the same lock; that keeps presence valid
            // after the lock is released, since closePresenceGate waits for active to fall back to
            // 0.
            Presence* presence = nullptr;
            {
                util::MutexLock lock(gate->mu);
                if (!gate->presence) return;
                presence = gate->presence;
                gate->active++;
            }
            // Every exception is caught so active is always lowered; an escaping one would leave
            // closePresenceGate waiting forever.
            try {
                presence->onPresence(online, roomNo, computerName, ip);
            } catch (const std::exception& e) {
                logger::Error("在线状态处理异常", Json{{"ip", ip}, {"error", e.what()}});
            } catch (...) {
                logger::Error("在线状态处理异常", Json{{"ip", ip}});
            }
            util::MutexLock lock(gate->mu);
            // Only the last callback to leave wakes the waiter.
            if (--gate->active == 0) gate->cv.notify_all();
        };
    };
    // Without a scanner no callbacks are installed and nothing starts, so setScanner has to come
    // first.
    if (auto sc = scanner()) {
        sc->SetCallbacks(gated(true), gated(false));
        sc->Start();
        logger::Success("IP扫描器已启动");
    }
    logger::Info("IP扫描器已初始化");
}

// Clearing presence first makes new callbacks return at once; the wait then drains those already
// running. Calling this from inside a callback would wait on its own active count.
void Presence::closePresenceGate() {
    std::shared_ptr<PresenceGate> gate;
    {
        util::MutexLock lock(hooksMu_);
        gate = presenceGate_;
    }
    if (!gate) return;
    util::MutexLock lock(gate->mu);
    gate->presence = nullptr;
    lock.Wait(gate->cv, [&]() REQUIRES(gate->mu) { return gate->active == 0; });
}

// The IP may map to an AC room, a light room, both or neither; both are looked up once for the log
// and the page event.
void Presence::onPresence(bool online, const std::string& roomNo, const std::string& computerName,
                          const std::string& ip) {
    auto sc = scanner();
    std::string acRoomNo = sc ? sc->GetAcRoomByIP(ip) : "";
    std::string lightRoomNo = sc ? sc->GetLightRoomByIP(ip) : "";
    const char* kind = online ? "online" : "offline";
    logger::Info(online ? "设备上线" : "设备下线", Json{{"ip", ip},
                                                        {"computerName", computerName},
                                                        {"acRoomNo", acRoomNo},
                                                        {"lightRoomNo", lightRoomNo}});
    emit_("ip-scanner-status", Json{{"type", kind},
                                    {"computerName", computerName},
                                    {"roomNo", roomNo},
                                    {"acRoomNo", acRoomNo},
                                    {"lightRoomNo", lightRoomNo},
                                    {"ip", ip}});
    // The hook is copied under hooksMu_ and called outside it, so a hook that takes time does not
    // block setBroadcastIPOnlineStatus.
    IPOnlineStatusBroadcast broadcast;
    {
        util::MutexLock lock(hooksMu_);
        broadcast = broadcastIPOnlineStatus_;
    }
    if (broadcast) broadcast(kind, computerName, ip, acRoomNo, lightRoomNo);
    if (online) {
        handleIPOnline(roomNo, ip);
    } else {
        handleIPOffline(roomNo, ip);
    }
}

// Rooms come from the IP, not the scanner's roomNo; an IP in both maps starts both the AC and the
// light handling.
void Presence::handleIPOnline(const std::string&, const std::string& ip) {
    auto sc = scanner();
    if (!sc) return;
    if (std::string acRoom = sc->GetAcRoomByIP(ip); !acRoom.empty()) handleIPOnlineAC(acRoom, ip);
    if (std::string lightRoom = sc->GetLightRoomByIP(ip); !lightRoom.empty())
        handleIPOnlineLight(lightRoom, ip);
}

void Presence::handleIPOffline(const std::string&, const std::string& ip) {
    auto sc = scanner();
    if (!sc) return;
    if (std::string acRoom = sc->GetAcRoomByIP(ip); !acRoom.empty()) handleIPOfflineAC(acRoom, ip);
    if (std::string lightRoom = sc->GetLightRoomByIP(ip); !lightRoom.empty()) {
        handleIPOfflineLight(lightRoom, ip);
    }
}

// Auto switch-on is off when AutoAcDelay is empty, "disabled" or parses to a negative number.
// Unset mode and temperature default to "cool" and 25, so AutoAcTemp 0 switches on at 25.
void Presence::handleIPOnlineAC(const std::string& roomNo, const std::string& ip) {
    if (!config_.Exists()) return;
    const config::AcSettings s = config_.Get()->AcSettings;
    if (s.AutoAcDelay.empty() || s.AutoAcDelay == "disabled") return;
    const int64_t delay = parseDelayToSeconds(s.AutoAcDelay);
    if (delay < 0) return;

    auto task = std::make_shared<SwitchOnTask>();
    task->roomNo = roomNo;
    task->mode = s.AutoAcMode.empty() ? "cool" : s.AutoAcMode;
    task->temp = s.AutoAcTemp == 0 ? 25 : s.AutoAcTemp;
    logger::Info("IP上线，准备自动开空调", Json{{"ip", ip},
                                                {"roomNo", roomNo},
                                                {"delaySeconds", delay},
                                                {"mode", task->mode},
                                                {"temp", task->temp}});
    // Added to pendingTasks_ here; finishSwitchOn calls Done on every later path.
    task->task = roomTasks_.startRoomTask(roomNo, kAcTask);
    pendingTasks_.Add();
    // A delay of 0 schedules with no wait; other delays are counted in units of
    // options_.timings.second.
    auto wait =
        delay > 0 ? util::SaturatedDuration(delay, options_.timings.second) : std::chrono::nanoseconds{};
    util::RunAfter(net_->Context(), task->task.ctx, wait,
                   [this, task](bool cancelled) { runSwitchOn(task, cancelled); });
}

// The done guard ends the task on every early return; the room is checked again because its
// addresses may have left during the delay.
void Presence::runSwitchOn(std::shared_ptr<SwitchOnTask> t, bool cancelled) {
    Finally done([this, t] { finishSwitchOn(t, false); });
    if (cancelled || t->task.ctx->Cancelled()) return;
    const std::string& roomNo = t->roomNo;
    if (countRoomOnline(roomNo) == 0) {
        logger::Info("延迟后房间无在线IP，取消开空调", Json{{"roomNo", roomNo}});
        return;
    }
    t->entityId = config_.FindEntityIDByRoom(roomNo);
    if (t->entityId.empty() || !link_->IsConnected()) return;
    const std::string& entityId = t->entityId;

    auto& registry = devices_;
    if (auto d = registry.Get(entityId)) {
        // When the unit reports no HvacMode its state stands in for the mode.
        std::string currentMode = d->Attributes.HvacMode.empty() ? d->State : d->Attributes.HvacMode;
        Json data{{"roomNo", roomNo},
                  {"entityID", entityId},
                  {"currentState", d->State},
                  {"currentMode", currentMode},
                  {"targetMode", t->mode}};
        // A unit already on in the target mode is left alone, and its current values are recorded
        // as the last known state instead.
        if (d->State != "off" && d->State != "unavailable" && currentMode == t->mode) {
            logger::Info("空调已经开启且模式匹配，跳过自动开机", data);
            registry.SetLastKnownState(
                entityId, device::LastKnownState{d->Attributes.Temperature, currentMode, "", d->State, {}});
            return;
        }
        logger::Info("空调当前状态", data);
    }

    const auto temp = static_cast<double>(t->temp);
    logger::Info("自动开空调：设置期望状态",
                 Json{{"entityID", entityId}, {"mode", t->mode}, {"temp", t->temp}});
    commands_->Control(backend::CommandOrigin::SwitchOn, entityId,
                       device::ExpectedState{temp, t->mode, "", t->mode, {}, {}},
                       {"set_hvac_mode", Json{{"hvac_mode", t->mode}}});
    // From here the end belongs either to the immediate "auto" return, which sends no temperature
    // step, or to the temperature callback.
    done.dismiss();
    if (t->mode == "auto") return finishSwitchOn(t, true);

    // The pause before the temperature is not cut short by a cancellation.
    Finally handOver([this, t] { finishSwitchOn(t, false); });
    // Scheduled on the root context, so cancelling the task does not skip this callback; the
    // session check inside decides instead.
    util::RunAfter(
        net_->Context(), util::CancelContext::Root(), options_.timings.temperatureGap, [this, t](bool) {
            // A newer task of the room does not stop the temperature; the end of the login does.
            const bool inSession = roomTasks_.inSession(t->task.session);
            // The success log and oplog entry are written only when the temperature was actually
            // sent.
            Finally sent([this, t, inSession] { finishSwitchOn(t, inSession); });
            if (inSession) {
                commands_->FollowUp(t->entityId, {"set_temperature", Json{{"temperature", t->temp}}});
            }
        });
    handOver.dismiss();
}

// With sent false only the cleanup runs: the room task is cleaned up by its id and the pending
// count lowered.
void Presence::finishSwitchOn(const std::shared_ptr<SwitchOnTask>& t, bool sent) {
    if (sent) {
        logger::Success(
            "自动开空调命令已发送",
            Json{{"roomNo", t->roomNo}, {"entityId", t->entityId}, {"mode", t->mode}, {"temp", t->temp}});
        oplog::AddWithDevice(oplog::kDeviceAC, t->roomNo, "IP上线", "自动开机");
    }
    roomTasks_.cleanupRoomTask(t->roomNo, kAcTask, t->task.id);
    pendingTasks_.Done();
}

// Runs only when AutoShutdownEnabled is exactly 1 and the room has no other online address. An
// idle time of 0 or less becomes 1 minute; IrRepeaterEnabled 1 selects companion mode.
void Presence::handleIPOfflineAC(const std::string& roomNo, const std::string& ip) {
    if (!config_.Exists()) return;
    const config::AcSettings s = config_.Get()->AcSettings;
    if (s.AutoShutdownEnabled != 1) return;
    if (int count = countRoomOnline(roomNo); count > 0) {
        logger::Info("房间还有其他在线IP，不需要关空调",
                     Json{{"roomNo", roomNo}, {"offlineIP", ip}, {"roomOnlineCount", count}});
        return;
    }
    const int64_t idle = s.IdleTimeBeforeShutdown <= 0 ? 1 : s.IdleTimeBeforeShutdown;
    auto task = std::make_shared<ShutdownTask>();
    task->roomNo = roomNo;
    task->companion = s.IrRepeaterEnabled == 1;
    logger::Info("IP下线且房间无其他在线设备，准备自动关空调", Json{{"ip", ip},
                                                                    {"roomNo", roomNo},
                                                                    {"idleTimeBeforeShutdown", idle},
                                                                    {"irRepeaterEnabled", task->companion}});
    task->task = roomTasks_.startRoomTask(roomNo, kAcTask);
    const auto wait = util::SaturatedDuration(idle, options_.timings.minute);
    // The deadline carries the task id and is cleared by finishShutdown when the task ends.
    roomTasks_.setShutdownDeadline(roomNo, util::WallAfter(wait), task->task.id);
    pendingTasks_.Add();
    util::RunAfter(net_->Context(), task->task.ctx, wait,
                   [this, task](bool cancelled) { runShutdown(task, cancelled); });
}

// A cancelled task ends without sending; otherwise the room is checked again after the idle wait
// before the first send.
void Presence::runShutdown(std::shared_ptr<ShutdownTask> t, bool cancelled) {
    Finally done([this, t] { finishShutdown(*t); });
    if (cancelled) return;
    if (countRoomOnline(t->roomNo) > 0) {
        logger::Info("空闲时间后房间有新IP在线，取消关空调", Json{{"roomNo", t->roomNo}});
        return;
    }
    t->entityId = config_.FindEntityIDByRoom(t->roomNo);
    if (t->entityId.empty() || !link_->IsConnected()) return;
    done.dismiss();
    sendShutdown(t, 1);
}

// Owns the task's end: finishes it, or hands it to the next companion send.
void Presence::sendShutdown(std::shared_ptr<ShutdownTask> t, int sendIndex) {
    Finally done([this, t] { finishShutdown(*t); });
    const std::string& roomNo = t->roomNo;
    const std::string& entityId = t->entityId;
    if (countRoomOnline(roomNo) > 0) {
        logger::Info("房间有新IP上线，停止发送关机指令",
                     Json{{"roomNo", roomNo}, {"sentCount", sendIndex - 1}});
        return;
    }
    commands_->Control(backend::CommandOrigin::Presence, entityId,
                       device::ExpectedState{0, "off", "", "off", {}, {}}, {"turn_off"});
    if (!t->companion) {
        logger::Success("自动关空调命令已发送", Json{{"roomNo", roomNo}, {"entityId", entityId}});
        oplog::AddWithDevice(oplog::kDeviceAC, roomNo, "IP下线", "自动关机");
        return;
    }
    logger::Success("空调伴侣模式：关机指令已发送", Json{{"roomNo", roomNo},
                                                         {"entityId", entityId},
                                                         {"sendIndex", sendIndex},
                                                         {"total", kCompanionSends}});
    if (sendIndex >= kCompanionSends) {
        oplog::AddWithDevice(oplog::kDeviceAC, roomNo, "IP下线", "自动关机");
        return;
    }
    util::RunAfter(net_->Context(), t->task.ctx, options_.timings.companionGap,
                   [this, t, sendIndex](bool cancelled) {
                       // On the normal path the next sendShutdown call owns the end; on
                       // cancellation this guard ends the task.
                       if (!cancelled) return sendShutdown(t, sendIndex + 1);
                       Finally cancelledDone([this, t] { finishShutdown(*t); });
                       logger::Info("空调伴侣模式任务被取消", Json{{"roomNo", t->roomNo}});
                   });
    // Dismissed only after RunAfter has returned, so a throw while scheduling still ends the task.
    done.dismiss();
}

// Clears the shutdown deadline before cleaning up the task, and lowers the pending count exactly
// once per task.
void Presence::finishShutdown(const ShutdownTask& t) {
    roomTasks_.clearShutdownDeadline(t.roomNo, t.task.id);
    roomTasks_.cleanupRoomTask(t.roomNo, kAcTask, t.task.id);
    pendingTasks_.Done();
}

// Needs both Enabled and AutoOnWhenBoot. The configured positions are sized to the room's switch
// count and then mapped back to entity IDs; no match means no task.
void Presence::handleIPOnlineLight(const std::string& lightRoomNo, const std::string& ip) {
    const auto settings = light_.GetLightSettings();
    const config::LightSettings& s = *settings;
    if (!s.Enabled || !s.AutoOnWhenBoot) return;
    auto all = light_.GetLightRoomEntityIDs(lightRoomNo);
    if (all.empty()) return;
    auto positions = getAutoOnSwitchesForLight(s, all.size());
    if (positions.empty()) {
        logger::Info("自动开灯开关配置为空，跳过自动开灯", Json{{"roomNo", lightRoomNo}});
        return;
    }
    auto chosen = light_.GetLightRoomEntityIDsFiltered(lightRoomNo, positions);
    if (chosen.empty()) {
        logger::Info("没有符合 autoOnSwitches 配置的灯光设备",
                     Json{{"roomNo", lightRoomNo}, {"autoOnSwitches", positions}});
        return;
    }
    logger::Info(
        "IP上线，准备自动开灯",
        Json{{"ip", ip}, {"roomNo", lightRoomNo}, {"entityIDs", chosen}, {"autoOnSwitches", positions}});
    // A room task like the others: it replaces a pending light-off, is counted for the shutdown and
    // sends nothing once it or the application is cancelled.
    RoomTask task = roomTasks_.startRoomTask(lightRoomNo, kLightTask);
    pendingTasks_.Add();
    // Runs through RunAfter with no wait so the task is counted and can be cancelled like the
    // delayed ones.
    util::RunAfter(net_->Context(), task.ctx, std::chrono::nanoseconds{},
                   [this, task, lightRoomNo, chosen = std::move(chosen),
                    positions = std::move(positions)](bool cancelled) {
                       // The references point at the lambda's own captured copies, which outlive
                       // the guard.
                       Finally done([this, &lightRoomNo, &task] {
                           roomTasks_.cleanupRoomTask(lightRoomNo, kLightTask, task.id);
                           pendingTasks_.Done();
                       });
                       if (cancelled) return;
                       switchLightsOn(lightRoomNo, chosen, positions, task);
                   });
}

// Stops mid-loop on cancellation, and skips lights whose last known state is "on".
void Presence::switchLightsOn(const std::string& lightRoomNo, const std::vector<std::string>& chosen,
                              const std::vector<std::string>& positions, const RoomTask& task) {
    if (!link_->IsConnected()) return;
    int sent = 0;
    int skipped = 0;
    for (const auto& id : chosen) {
        if (task.ctx->Cancelled()) break;
        if (light_.GetLightLastKnownState(id) == "on") {
            logger::Info("灯光已开启，跳过自动开灯", Json{{"roomNo", lightRoomNo}, {"entityID", id}});
            skipped++;
            continue;
        }
        commands_->Light(backend::CommandOrigin::Presence, id, "turn_on");
        sent++;
    }
    if (sent == 0) {
        // A cancellation before any send ends silently instead of logging that all lights were on.
        if (task.ctx->Cancelled()) return;
        logger::Info("所有灯光已开启，无需发送开灯命令",
                     Json{{"roomNo", lightRoomNo}, {"skippedCount", skipped}});
        return;
    }
    logger::Success("自动开灯命令已发送", Json{{"roomNo", lightRoomNo},
                                               {"sentCount", sent},
                                               {"skippedCount", skipped},
                                               {"autoOnSwitches", positions}});
    oplog::AddWithDevice(oplog::kDeviceLight, lightRoomNo, "IP上线", "自动开灯");
}

// OffDelayMinutes below 0 disables auto-off, while 0 switches off with no wait; other values are
// counted in units of options_.timings.minute. The room's online check comes only after the switch
// filter has found devices.
void Presence::handleIPOfflineLight(const std::string& lightRoomNo, const std::string& ip) {
    logger::Info("灯光下线处理开始", Json{{"roomNo", lightRoomNo}, {"ip", ip}});
    const auto settings = light_.GetLightSettings();
    const config::LightSettings& s = *settings;
    if (!s.Enabled) {
        logger::Info("灯光设置未启用，跳过自动关灯",
                     Json{{"roomNo", lightRoomNo}, {"settings", false}, {"enabled", s.Enabled}});
        return;
    }
    if (s.OffDelayMinutes < 0) {
        logger::Info("自动关灯未启用", Json{{"roomNo", lightRoomNo}, {"offDelayMinutes", s.OffDelayMinutes}});
        return;
    }
    auto all = light_.GetLightRoomEntityIDs(lightRoomNo);
    if (all.empty()) return;
    auto positions = getAutoOffSwitchesForLight(s, all.size());
    if (positions.empty()) {
        logger::Info("自动关灯开关配置为空，跳过自动关灯", Json{{"roomNo", lightRoomNo}});
        return;
    }
    auto chosen = light_.GetLightRoomEntityIDsFiltered(lightRoomNo, positions);
    if (chosen.empty()) {
        logger::Info("没有符合 autoOffSwitches 配置的灯光设备",
                     Json{{"roomNo", lightRoomNo}, {"autoOffSwitches", positions}});
        return;
    }
    if (lightRoomIPOnline(lightRoomNo)) {
        logger::Info("房间还有其他在线IP，不需要关灯", Json{{"roomNo", lightRoomNo}, {"offlineIP", ip}});
        return;
    }
    logger::Info("IP下线且房间无其他在线设备，准备自动关灯", Json{{"ip", ip},
                                                                  {"roomNo", lightRoomNo},
                                                                  {"delayMinutes", s.OffDelayMinutes},
                                                                  {"autoOffSwitches", positions}});
    RoomTask task = roomTasks_.startRoomTask(lightRoomNo, kLightTask);
    pendingTasks_.Add();
    auto wait = util::SaturatedDuration(s.OffDelayMinutes, options_.timings.minute);
    util::RunAfter(net_->Context(), task.ctx, wait,
                   [this, task, lightRoomNo, chosen = std::move(chosen),
                    positions = std::move(positions)](bool cancelled) {
                       Finally done([this, &lightRoomNo, &task] {
                           roomTasks_.cleanupRoomTask(lightRoomNo, kLightTask, task.id);
                           pendingTasks_.Done();
                       });
                       // Both the callback flag and the context are checked, and the room again,
                       // because an address may have come back during the delay.
                       if (cancelled || task.ctx->Cancelled()) return;
                       if (lightRoomIPOnline(lightRoomNo)) {
                           logger::Info("延迟后房间有新IP在线，取消关灯", Json{{"roomNo", lightRoomNo}});
                           return;
                       }
                       if (!link_->IsConnected()) return;
                       for (const auto& id : chosen) {
                           commands_->Light(backend::CommandOrigin::Presence, id, "turn_off");
                       }
                       logger::Success("自动关灯命令已发送", Json{{"roomNo", lightRoomNo},
                                                                  {"entityCount", chosen.size()},
                                                                  {"autoOffSwitches", positions}});
                       oplog::AddWithDevice(oplog::kDeviceLight, lightRoomNo, "IP下线", "自动关灯");
                   });
}

// Turns on every switch of the room at once, without position filtering, a room task or the
// pending count.
void Presence::turnOnLightRoom(const std::string& lightRoomNo) {
    auto all = light_.GetLightRoomEntityIDs(lightRoomNo);
    if (all.empty()) {
        logger::Warn("开灯失败：未找到灯光房间设备", Json{{"roomNo", lightRoomNo}});
        return;
    }
    if (!link_->IsConnected()) {
        logger::Warn("开灯失败：后端未连接");
        return;
    }
    for (const auto& id : all) commands_->Light(backend::CommandOrigin::Presence, id, "turn_on");
    logger::Success("绑定开灯命令已发送", Json{{"roomNo", lightRoomNo}, {"entityCount", all.size()}});
    oplog::AddWithDevice(oplog::kDeviceLight, lightRoomNo, "绑定", "开灯");
}

}  // namespace velquon::app
