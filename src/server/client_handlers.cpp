/*
 * Turns a client PC's WebSocket message text into the text of its answer. handleMessageText
 * decodes the message, then builds a short-lived Requests object over the connection state and the
 * shared managers, and dispatches on cmd. Heartbeats get a fixed acknowledgement. Registration
 * records the PC with the client manager and answers with its room, temperature limits and light
 * layout. Air-conditioning and light requests pass their checks and then go to the backend link.
 * The connection's registration is read once per message and is replaced by a registration, so
 * later messages on the connection see the room it found.
 */
#include "server/client_handlers.h"

#include <algorithm>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/light.h"
#include "config/user_data.h"
#include "device/manager.h"
#include "logger/logger.h"
#include "oplog/oplog.h"
#include "server/backend_link.h"
#include "server/client_protocol.h"

namespace velquon::server {

using util::Json;

namespace {

// Sent when the link took a command; kBackendDisconnected is also the answer when a connected link
// refused one, not only when the link is down.
constexpr const char* kCommandSent = "command sent";
constexpr const char* kBackendDisconnected = "backend disconnected";
// The empty text used for a missing room name or number; as a named object it can be bound by the
// const references in handleRegister.
const std::string kNoText;

// The common reply shape; requestId echoes the request's own, or "" when it sent none, so a client
// can pair answers with requests.
Json answer(const std::string& cmd, const WSCommand& c, int result, const std::string& msg) {
    return Json{{"cmd", cmd}, {"requestId", c.requestId.value_or("")}, {"result", result}, {"msg", msg}};
}

// The operator written to the operation log: the generic remote label when there is no
// registration or its seat number is empty, else the label with the seat, e.g. seat "12" gives
// "遥控12号".
std::string operatorText(const client::Registration& reg) {
    if (!reg || reg->SeatNo.empty()) return "遥控端";
    return "遥控" + reg->SeatNo + "号";
}

// A null link counts as down, so every handler answers "backend disconnected" when the server runs
// without one.
bool linkUp(BackendLink* link) { return link && link->IsConnected(); }

// The base a request starts from: the unit's state as last reported.
struct UnitState {
    // Used when the device manager has no such unit; handleAdjust then steps from 26.
    double temperature = 26;
    std::string hvacMode;
};

// Copies the last reported temperature and mode; an unknown entity leaves the defaults (26 and an
// empty mode).
UnitState unitState(device::Manager& devices, const std::string& entityId) {
    UnitState s;
    if (auto d = devices.Get(entityId)) {
        s.temperature = d->Attributes.Temperature;
        s.hvacMode = d->Attributes.HvacMode;
    }
    return s;
}

// What preCheck hands on to a handler: the unit to command, the room the request counts for, and
// the operator name for the log.
struct Passed {
    std::string entityId;
    std::string roomNo;
    std::string op;
};

// Lives for one message; holds references to the shared managers and a copy of the connection's
// registration taken when it is built.
class Requests {
public:
    Requests(ClientConnectionState& state, BackendLink* link, device::Manager& devices,
             client::Manager& clients, config::Store& config, config::LightModel& light, ClientTexts& texts)
        : config_(config),
          light_(light),
          state_(state),
          link_(link),
          devices_(devices),
          clients_(clients),
          texts_(texts),
          reg_(state.Registration()) {}

    // Heartbeats and registration answer with ready text; every other command is built as Json and
    // dumped once here.
    std::string dispatch(const WSCommand& c) {
        const std::string cmd = c.cmd.value_or("");
        if (cmd == "HEARTBEAT") return "{\"cmd\":\"HEARTBEAT_ACK\"}";
        if (cmd == "CLIENT_REGISTER") return handleRegister(c);
        return util::Dump(dispatchRequest(cmd, c));
    }

private:
    Json dispatchRequest(const std::string& cmd, const WSCommand& c) {
        if (cmd == "AC_ADJUST_REQ") return handleAdjust(c);
        if (cmd == "AC_POWER_REQ") return handlePower(c);
        if (cmd == "AC_MODE_REQ") return handleMode(c);
        if (cmd == "AC_FAN_REQ") return handleFan(c);
        if (cmd == "LIGHT_CONTROL_REQ") return handleLightControl(c);
        // This answer carries neither cmd nor requestId.
        return Json{{"msg", "unknown cmd"}, {"result", -1}};
    }

    // The answer is written as text, its members in the order Dump gives the sorted keys: a
    // cafe's PCs all register at once, and the light settings part is the same for each of them.
    std::string handleRegister(const WSCommand& c) {
        // The machine number wins over the seat number; the same identifier is the key for both
        // the air-conditioning room and the light room lookup.
        const std::string machineNo = c.machineNo.value_or("");
        const std::string identifier = machineNo.empty() ? c.seatNo.value_or("") : machineNo;
        const std::string computerName = c.computerName.value_or("");
        const std::string ip = c.ip.value_or("");
        const std::string clientId = c.clientId.value_or("");

        // Holding the snapshot keeps cfg valid for the whole answer, even if the store is replaced
        // meanwhile.
        const config::ConfigPtr cfgSnapshot = config_.Get();
        const config::Config& cfg = *cfgSnapshot;
        const bool haveAc = config_.Exists();
        // Falls back to the computer name only when the machine lookup found nothing; the name is
        // recorded as a known computer with its address either way.
        config::RoomPtr room = config_.FindRoomByMachine(identifier);
        if (!room && !computerName.empty()) room = config::FindRoomByComputerName(config_, computerName);
        if (!computerName.empty()) config::AddKnownComputer(computerName, ip);
        logger::InfoPrepared("WebSocket客户端注册", logger::Fields(scratch())
                                                        .Text("computerName", computerName)
                                                        .Flag("foundRoom", room != nullptr)
                                                        .Text("identifier", identifier)
                                                        .Done());

        // An entry left under an earlier client id of this connection would never be removed.
        if (reg_ && reg_->ClientID != clientId) clients_.UnregisterByID(reg_->ClientID, reg_);
        // Register takes an empty room number for an unmapped PC; storing the result in the
        // connection state is what lets later requests on this connection use its room.
        reg_ = clients_.Register(clientId, identifier, computerName, room ? room->RoomNo : "", ip);
        state_.SetRegistration(reg_);

        const config::AcSettings& ac = cfg.AcSettings;
        // Stands in when the room has no settings, so rule is always a valid reference; the
        // disable period is checked only for a rule that exists.
        static const config::RoomSetting kNoRule;
        const config::RoomSetting* found = nullptr;
        if (room) {
            if (auto it = cfg.RoomSettings.find(room->RoomNo); it != cfg.RoomSettings.end())
                found = &it->second;
        }
        const config::RoomSetting& rule = found ? *found : kNoRule;
        const bool inDisablePeriod = found && config::IsInDisablePeriod(rule);

        bool lightEnabled = false;
        config::LightRoomPtr lightRoom;
        std::shared_ptr<const LightSettingsText> lightText;
        if (light_.IsLightSettingsReady()) {
            lightRoom = findLightRoom(identifier, computerName);
            lightEnabled = lightRoom && !lightRoom->Devices.empty();
            lightText = texts_.LightSettings(light_);
        }
        // Both flags need a room; allowControl also needs the room to allow client control, no
        // active disable period and remote control not disabled.
        const bool acDisabled = room && rule.RemoteControlDisabled == 1;
        const bool allowControl =
            room && room->AllowClientControl && !inDisablePeriod && rule.RemoteControlDisabled != 1;
        // With the air-conditioning settings present, a limit below 1 falls back to 16 or 30, e.g.
        // ClientMinTemp 0 gives a minimum of 16; without them the room's own limits, or 16 and 30
        // when unmapped.
        const int64_t minTemp = haveAc ? (ac.ClientMinTemp < 1 ? int64_t{16} : ac.ClientMinTemp)
                                       : (room ? room->MinTemp : int64_t{16});
        const int64_t maxTemp = haveAc ? (ac.ClientMaxTemp < 1 ? int64_t{30} : ac.ClientMaxTemp)
                                       : (room ? room->MaxTemp : int64_t{30});
        // Configured display text overrides the room's own name for every PC.
        const std::string& roomName = !cfg.ClientDisplayText.empty() ? cfg.ClientDisplayText
                                      : room                         ? room->RoomName
                                                                     : kNoText;

        std::string out;
        // 640 covers the fixed members; the pre-rendered light texts add their own lengths.
        out.reserve(640 + (lightText ? lightText->cols.size() + lightText->switchNames.size() : 0));
        auto flag = [&](const char* key, bool v) {
            out += key;
            out += v ? "true" : "false";
        };
        auto number = [&](const char* key, int64_t v) {
            out += key;
            out += std::to_string(v);
        };
        auto text = [&](const char* key, const std::string& v) {
            out += key;
            util::AppendJsonText(out, v);
        };
        flag("{\"acDisabled\":", acDisabled);
        flag(",\"allowControl\":", allowControl);
        number(",\"autoModeDisabled\":", haveAc ? ac.AutoModeDisabled : 0);
        text(",\"clientDisplayText\":", cfg.ClientDisplayText);
        out += ",\"cmd\":\"CLIENT_REGISTER_ACK\",";
        // The pre-rendered col1 to col6 members; when light settings are not ready, all six are
        // null.
        out += lightText
                   ? lightText->cols
                   : "\"col1\":null,\"col2\":null,\"col3\":null,\"col4\":null,\"col5\":null,\"col6\":null";
        number(",\"coolModeDisabled\":", haveAc ? ac.CoolModeDisabled : 0);
        number(",\"currentSetTemp\":", room ? room->DefaultTemp : int64_t{25});
        number(",\"dryModeDisabled\":", haveAc ? ac.DryModeDisabled : 0);
        number(",\"fanOnlyDisabled\":", haveAc ? ac.FanOnlyDisabled : 0);
        number(",\"heatModeDisabled\":", haveAc ? ac.HeatModeDisabled : 0);
        // The mode panel hides when there is no air-conditioning to control (no room, or remote
        // control disabled) and no lights either.
        flag(",\"hideMode\":", (!room || acDisabled) && !lightEnabled);
        out += ",\"lightDevices\":";
        if (lightEnabled) {
            out += '[';
            bool first = true;
            for (const auto& d : lightRoom->Devices) {
                out += first ? "{" : ",{";
                first = false;
                text("\"device_name\":", d.DeviceName);
                text(",\"entity_id\":", d.EntityID);
                text(",\"state\":", d.State);
                out += '}';
            }
            out += ']';
        } else {
            out += "null";
        }
        flag(",\"lightEnabled\":", lightEnabled);
        // With a room, light-only needs the air-conditioning disabled and lights present; an
        // unmapped PC with lights is light-only.
        flag(",\"lightOnlyMode\":", room ? acDisabled && lightEnabled : lightEnabled);
        number(",\"maxTemp\":", maxTemp);
        number(",\"minTemp\":", minTemp);
        // An unmapped PC still gets the full answer with result 1, so its lights and display text
        // still work.
        out += room ? ",\"msg\":\"ok\",\"result\":0" : ",\"msg\":\"seat not mapped\",\"result\":1";
        text(",\"roomName\":", roomName);
        text(",\"roomNo\":", room ? room->RoomNo : kNoText);
        out += ",\"switchNames\":";
        out += lightText ? lightText->switchNames : "null";
        out += '}';
        return out;
    }

    // A per-thread buffer for log data, kept between calls.
    static std::string& scratch() {
        // thread_local: each thread reuses its own buffer, so concurrent connections never share
        // it and building log fields need not allocate every time.
        thread_local std::string buffer;
        return buffer;
    }

    // Looks up the light room by machine identifier first, then through the computer-name
    // bindings, logging each step with the maps it searched.
    config::LightRoomPtr findLightRoom(const std::string& identifier, const std::string& computerName) {
        config::LightRoomPtr found = light_.FindLightRoomByMachine(identifier);
        logger::InfoPrepared("灰光房间查找",
                             logger::Fields(scratch())
                                 .Text("computerName", computerName)
                                 .Flag("foundByMachine", found != nullptr)
                                 .Text("identifier", identifier)
                                 .Formatted("lightMachineToRoom", *texts_.LightMachineMap(light_))
                                 .Done());
        // The second lookup and its log line happen only when the first failed and a computer name
        // was given.
        if (found || computerName.empty()) return found;
        // One read of the bindings serves the lookup and the log line.
        const auto bound = config::LightComputerBindings();
        // A binding to an empty room number counts as no binding.
        if (auto it = bound->find(computerName); it != bound->end() && !it->second.empty()) {
            found = light_.FindLightRoomByRoomNo(it->second);
        }
        logger::InfoPrepared("灰光房间按计算机名查找",
                             logger::Fields(scratch())
                                 .Text("computerName", computerName)
                                 .Flag("foundByComputerName", found != nullptr)
                                 .Formatted("lightComputerToRoom", *texts_.Bindings(bound))
                                 .Done());
        return found;
    }

    // The checks every air-conditioning request passes first; a refusal is the answer.
    std::optional<Json> preCheck(const WSCommand& c, const std::string& ackCmd, Passed& out) {
        // A registered room overrides the roomNo in the request, so a mapped PC can only command
        // its own room; an unregistered or unmapped connection uses what it sends.
        const std::string roomNo = reg_ && !reg_->RoomNo.empty() ? reg_->RoomNo : c.roomNo.value_or("");
        const config::RoomSetting rule = config_.GetRoomSetting(roomNo);
        // The order fixes the code returned: -5 room disabled, -4 disable period, -2 remote
        // control refused, -1 unmapped unit or link down.
        if (rule.Disabled == 1) return answer(ackCmd, c, -5, "该区域不可用");
        if (config_.IsRoomInDisablePeriod(roomNo)) return answer(ackCmd, c, -4, "该时段不可用");
        auto room = config_.FindRoomByNo(roomNo);
        // A room number missing from the config passes the client-control check; only its rule can
        // refuse it.
        if ((room && !room->AllowClientControl) || rule.RemoteControlDisabled == 1) {
            return answer(ackCmd, c, -2, "该区域不允许遥控");
        }
        std::string entityId = config_.FindEntityIDByRoom(roomNo);
        if (entityId.empty()) return answer(ackCmd, c, -1, "room not mapped to device");
        if (!linkUp(link_)) return answer(ackCmd, c, -1, kBackendDisconnected);
        out = Passed{std::move(entityId), roomNo, operatorText(reg_)};
        return std::nullopt;
    }

    // A message the link does not take is answered as a lost link.
    bool sendControl(const Passed& p, const std::string& action, Json params,
                     const device::ExpectedState& expect) {
        // link_ is not null here: every caller passed preCheck, whose last check is linkUp.
        return link_->Control(p.entityId, expect, action, std::move(params));
    }

    // The answer to a command once the link took it or refused it: one the link took is logged as
    // `done` and answered with field = value.
    Json commandAnswer(const std::string& ack, const WSCommand& c, const Passed& p, bool sent,
                       const std::string& done, const char* field, Json value) {
        // Only a command the link took is written to the operation log.
        if (!sent) return answer(ack, c, -1, kBackendDisconnected);
        oplog::Add(p.roomNo, p.op, done);
        Json out = answer(ack, c, 0, kCommandSent);
        out[field] = std::move(value);
        return out;
    }

    Json handleAdjust(const WSCommand& c) {
        const std::string ack = "AC_ADJUST_ACK";
        Passed p;
        if (auto refused = preCheck(c, ack, p)) return *refused;
        // E.g. the unit reports 24, direction "up" with no step: 24 + 1 = 25. A missing or
        // non-positive step counts as 1, and any direction other than "up" lowers.
        const double base = unitState(devices_, p.entityId).temperature;
        const int64_t step = c.step.value_or(0) > 0 ? *c.step : 1;
        const double next = c.direction.value_or("") == "up" ? base + static_cast<double>(step)
                                                             : base - static_cast<double>(step);
        // The whole number is what the limits are checked against, what is sent and what the
        // answer reports.
        const int64_t whole = util::ToInt64(next);

        // These limits come from the settings as stored, and 16 and 30 apply only when no
        // configuration exists.
        const bool haveAc = config_.Exists();
        const config::AcSettings ac = config_.Get()->AcSettings;
        const int64_t minTemp = haveAc ? ac.ClientMinTemp : 16;
        const int64_t maxTemp = haveAc ? ac.ClientMaxTemp : 30;
        if (whole < minTemp) return answer(ack, c, -1, "温度不能低于" + std::to_string(minTemp) + "°C");
        if (whole > maxTemp) return answer(ack, c, -1, "温度不能高于" + std::to_string(maxTemp) + "°C");

        device::ExpectedState expect;
        expect.Temperature = static_cast<double>(whole);
        const bool sent = sendControl(p, "set_temperature", Json{{"temperature", whole}}, expect);
        return commandAnswer(ack, c, p, sent, "设温度" + std::to_string(whole) + "℃", "newSetTemp", whole);
    }

    Json handlePower(const WSCommand& c) {
        const std::string ack = "AC_POWER_ACK";
        Passed p;
        if (auto refused = preCheck(c, ack, p)) return *refused;
        // Any power value other than "on" turns the unit off; the answer echoes the value as
        // given.
        const bool on = c.power.value_or("") == "on";
        device::ExpectedState expect;
        bool sent = false;
        if (on) {
            const UnitState unit = unitState(devices_, p.entityId);
            std::string mode = c.mode.value_or("");
            // With no mode requested, the last reported mode is reused, except "off", which
            // becomes "cool"; e.g. a unit reported off is powered on in cool mode at its last
            // temperature.
            if (mode.empty()) mode = unit.hvacMode == "off" ? "cool" : unit.hvacMode;
            if (mode.empty()) mode = "cool";
            const int64_t temperature = util::ToInt64(unit.temperature);
            expect.HvacMode = mode;
            expect.State = mode;
            expect.Temperature = static_cast<double>(temperature);
            sent = sendControl(p, "set_hvac_mode", Json{{"hvac_mode", mode}, {"temperature", temperature}},
                               expect);
        } else {
            expect.HvacMode = "off";
            expect.State = "off";
            sent = sendControl(p, "turn_off", Json::object(), expect);
        }
        return commandAnswer(ack, c, p, sent, on ? "开机" : "关机", "power", c.power.value_or(""));
    }

    Json handleMode(const WSCommand& c) {
        const std::string ack = "AC_MODE_ACK";
        Passed p;
        if (auto refused = preCheck(c, ack, p)) return *refused;
        const std::string mode = c.mode.value_or("");
        // Without configuration every mode passes; with it, a mode is refused with -3 only when
        // its disabled flag is exactly 1.
        if (config_.Exists()) {
            const config::AcSettings ac = config_.Get()->AcSettings;
            const struct {
                const char* mode;
                int disabled;
                const char* text;
            } rules[] = {
                {"dry", ac.DryModeDisabled, "不支持除湿模式"},
                {"auto", ac.AutoModeDisabled, "不支持自动模式"},
                {"cool", ac.CoolModeDisabled, "不支持制冷模式"},
                {"heat", ac.HeatModeDisabled, "不支持制热模式"},
                {"fan_only", ac.FanOnlyDisabled, "不支持送风模式"},
            };
            for (const auto& r : rules) {
                if (mode == r.mode && r.disabled == 1) return answer(ack, c, -3, r.text);
            }
        }
        device::ExpectedState expect;
        expect.HvacMode = mode;
        expect.State = mode;
        const bool sent = sendControl(p, "set_hvac_mode", Json{{"hvac_mode", mode}}, expect);
        return commandAnswer(ack, c, p, sent, getModeText(mode), "mode", mode);
    }

    Json handleFan(const WSCommand& c) {
        const std::string ack = "AC_FAN_ACK";
        Passed p;
        if (auto refused = preCheck(c, ack, p)) return *refused;
        const std::string speed = c.fanSpeed.value_or("");
        device::ExpectedState expect;
        expect.FanMode = speed;
        const bool sent = sendControl(p, "set_fan_mode", Json{{"fan_mode", speed}}, expect);
        return commandAnswer(ack, c, p, sent, "风速" + getFanSpeedText(speed), "fanSpeed", speed);
    }

    // Only the switches of the PC's own light room whose position its room's layout lets PCs operate.
    bool switchPermitted(const std::string& entityId) {
        if (!reg_) return false;
        config::LightRoomPtr room = light_.FindLightRoomByMachine(reg_->SeatNo);
        if (!room && !reg_->ComputerName.empty())
            room = config::FindLightRoomByComputerName(light_, reg_->ComputerName);
        if (!room) return false;
        const auto& devices = room->Devices;
        auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const config::LightDevice& d) { return d.EntityID == entityId; });
        if (it == devices.end()) return false;
        const std::string key =
            config::SwitchPositionKey(static_cast<std::size_t>(it - devices.begin()), devices.size());
        const auto settings = light_.GetLightSettings();
        const auto& allowed = config::ColSettingsForCount(*settings, devices.size()).ControllableSwitches;
        return std::find(allowed.begin(), allowed.end(), key) != allowed.end();
    }

    Json handleLightControl(const WSCommand& c) {
        const std::string ack = "LIGHT_CONTROL_ACK";
        const std::string entityId = c.entityId.value_or("");
        const std::string action = c.action.value_or("");
        // Checks run from cheapest to the link, so a malformed request is refused even while the
        // link is down.
        if (entityId.empty() || action.empty()) return answer(ack, c, -1, "missing entityId or action");
        if (action != "turn_on" && action != "turn_off") return answer(ack, c, -1, "invalid action");
        if (!switchPermitted(entityId)) return answer(ack, c, -1, "switch not permitted");
        if (!linkUp(link_)) return answer(ack, c, -1, kBackendDisconnected);
        // A link that is up but refuses the light command is answered like a lost link.
        if (!link_->Light(entityId, action)) {
            return answer(ack, c, -1, kBackendDisconnected);
        }
        const bool on = action == "turn_on";
        // The light is logged only when its entity belongs to a light room; an unnamed switch is
        // logged under the generic light name.
        if (std::string lightRoom = light_.FindLightRoomByEntityID(entityId); !lightRoom.empty()) {
            std::string name = light_.GetLightSwitchName(entityId);
            if (name.empty()) name = "灯光";
            oplog::AddLight(lightRoom, operatorText(reg_), name + (on ? "灯开启" : "灯关闭"));
        }
        Json out = answer(ack, c, 0, kCommandSent);
        out["entityId"] = entityId;
        out["action"] = action;
        return out;
    }

    config::Store& config_;
    config::LightModel& light_;
    ClientConnectionState& state_;
    BackendLink* link_;
    device::Manager& devices_;
    client::Manager& clients_;
    ClientTexts& texts_;
    client::Registration reg_;
};

}  // namespace

// Never throws on bad input: text that does not decode is logged and answered with a fixed error,
// which has no requestId since none was read.
std::string handleMessageText(ClientConnectionState& state, std::string_view text, BackendLink* link,
                              device::Manager& devices, client::Manager& clients, config::Store& config,
                              config::LightModel& light, ClientTexts& texts) {
    std::string error;
    std::optional<WSCommand> c = DecodeCommand(text, error);
    if (!c) {
        logger::Error("解析命令失败", Json{{"error", error}});
        return "{\"cmd\":\"ERROR\",\"msg\":\"bad json\",\"result\":-1}";
    }
    // A fresh Requests per message picks up any registration made by an earlier message on this
    // connection.
    return Requests(state, link, devices, clients, config, light, texts).dispatch(*c);
}

}  // namespace velquon::server
