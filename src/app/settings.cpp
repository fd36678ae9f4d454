/*
 * Serves the settings page. GetConfig assembles a configuration snapshot and other stored
 * preferences into one ordered object, and the two save methods apply the page's edits. Saving AC
 * settings needs a live backend link; it then sends the raw page map upstream, replaces the stored
 * settings with a copy built from zero values, broadcasts to the client PCs and restarts the AC
 * patrol, in that order. Saving basic settings checks and stores the display text and the
 * dark-mode and auto-lock flags. It contacts the backend and the clients only when the text
 * actually changed. Each body runs inside guardOperation with a fallback result.
 */
#include "app/settings.h"

#include <algorithm>
#include <limits>

#include "app/app.h"
#include "app/names.h"
#include "app/operation_edge.h"
#include "app/page_operations.h"
#include "app/patrols.h"
#include "backend/client.h"
#include "config/config.h"
#include "config/user_data.h"
#include "logger/logger.h"
#include "server/ws_server.h"

namespace velquon::app {

using util::Json;

namespace {

constexpr int64_t kClientWsPort = 7001;

// A settings number taken only when the member is a JSON number, truncated toward zero.
int64_t numberField(const Json& map, const char* key) {
    auto v = util::GetNumber(map, key);
    return v ? util::ToInt64(*v) : 0;
}

// Clamps into int range, so a page value of 5e9 becomes 2147483647 instead of wrapping around. An
// absent or non-number member gives 0.
int flagField(const Json& map, const char* key) {
    return static_cast<int>(std::clamp<int64_t>(numberField(map, key), std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
}

std::string textField(const Json& map, const char* key) { return util::GetString(map, key).value_or(""); }

// Starts from zero values, not the defaults: what the page left out is off or empty.
config::AcSettings acSettingsFromMap(const Json& m) {
    config::AcSettings s;
    s.ClientMinTemp = numberField(m, "clientMinTemp");
    s.ClientMaxTemp = numberField(m, "clientMaxTemp");
    s.AutoAcDelay = textField(m, "autoAcDelay");
    s.AutoAcMode = textField(m, "autoAcMode");
    s.AutoAcTemp = numberField(m, "autoAcTemp");
    s.AutoShutdownEnabled = flagField(m, "autoShutdownEnabled");
    s.PatrolEnabled = flagField(m, "patrolEnabled");
    s.PatrolCheckRunningState = flagField(m, "patrolCheckRunningState");
    s.PatrolInterval = numberField(m, "patrolInterval");
    s.IdleTimeBeforeShutdown = numberField(m, "idleTimeBeforeShutdown");
    s.ClientDisplayText = textField(m, "clientDisplayText");
    s.NoPatrolEnabled = flagField(m, "noPatrolEnabled");
    s.NoPatrolStartTime = textField(m, "noPatrolStartTime");
    s.NoPatrolEndTime = textField(m, "noPatrolEndTime");
    s.HeatModeDisabled = flagField(m, "heatModeDisabled");
    s.FanOnlyDisabled = flagField(m, "fanOnlyDisabled");
    s.AutoModeDisabled = flagField(m, "autoModeDisabled");
    s.DryModeDisabled = flagField(m, "dryModeDisabled");
    s.CoolModeDisabled = flagField(m, "coolModeDisabled");
    // Whatever the page sends, remote control is stored as not disabled; the map's member for it
    // is never read.
    s.RemoteControlDisabled = 0;
    s.AntiExternalControlEnabled = flagField(m, "antiExternalControlEnabled");
    s.IrRepeaterEnabled = flagField(m, "irRepeaterEnabled");
    return s;
}

}  // namespace

Settings::Settings(config::Store& config, backend::Client* link, server::WSServer* wsServer, Patrols* patrols)
    : config_(config), link_(link), wsServer_(wsServer), patrols_(patrols) {}

util::OrderedJson Settings::GetConfig() {
    return guardOperation(
        "GetConfig",
        [&] {
            // Read before the snapshot is taken. When no configuration exists, acSettings is sent
            // as JSON null instead of the settings.
            const bool haveAc = config_.Exists();
            const config::ConfigPtr cSnapshot = config_.Get();
            const config::Config& c = *cSnapshot;
            util::OrderedJson rooms = util::OrderedJson::array();
            for (const auto& r : c.Rooms) rooms.push_back(config::ToJson(r));
            util::OrderedJson contacts = util::OrderedJson::array();
            for (const auto& sc : config_.GetSupportContacts()) contacts.push_back(config::ToJson(sc));

            util::OrderedJson j;
            j["netbarName"] = c.NetbarName;
            j["rooms"] = std::move(rooms);
            j["machineToRoom"] = util::OrderedJson(c.MachineToRoom);
            j["deviceToRoom"] = util::OrderedJson(c.DeviceToRoom);
            j["clientDisplayText"] = c.ClientDisplayText;
            j["darkMode"] = config::GetDarkMode();
            j["autoLock"] = config::GetAutoLock();
            // The page is always given this fixed client WebSocket port, not one read from the
            // configuration.
            j["wsPort"] = kClientWsPort;
            j["acSettings"] = haveAc ? config::ToJson(c.AcSettings) : util::OrderedJson();
            j["clientsTotal"] = config::GetClientsTotal();
            j["weatherCityCode"] = config::GetWeatherCity();
            j["weatherCityName"] = config::GetWeatherCityName();
            j["supportContacts"] = std::move(contacts);
            return j;
        },
        [](const std::string&) { return util::OrderedJson::object(); });
}

SaveResult Settings::SaveAcSettings(const Json& settings) {
    return guardOperation(
        "SaveAcSettings",
        [&] {
            logger::Info("保存空调设置到服务器", settings);
            // Nothing is stored locally while the link is down, so this path changes the local and
            // backend settings only together.
            if (!link_->IsConnected()) return SaveResult::Fail(kLinkDown);
            link_->Send(Json{{"type", "update_ac_settings"}, {"data", settings}});
            // Members the page did not send become zero or empty, so a partial map clears every
            // setting it leaves out.
            config_.UpdateAcSettings(acSettingsFromMap(settings));
            // Broadcast only after the store update, so the PCs are sent the new values.
            wsServer_->BroadcastAcSettingsToAll();
            patrols_->restartAcPatrol();
            return SaveResult::Ok();
        },
        failedResult);
}

SaveResult Settings::SaveBasicSettings(const Json& settings) {
    return guardOperation(
        "SaveBasicSettings",
        [&] {
            logger::Info("保存基础设置", settings);
            bool changed = false;
            std::string text;
            if (auto t = util::GetString(settings, "clientDisplayText")) {
                auto checked = CheckName(NameKind::DisplayText, *t);
                if (!checked) return SaveResult::Fail(checked.message());
                text = std::move(*checked);
                // The text goes to both the top-level field and the AC settings copy, but changed
                // compares only the top-level one.
                config_.Update([&](config::Config& c) {
                    changed = c.ClientDisplayText != text;
                    c.ClientDisplayText = text;
                    c.AcSettings.ClientDisplayText = text;
                });
            }
            if (auto dark = util::GetBool(settings, "darkMode")) config::SetDarkMode(*dark);
            if (auto lock = util::GetBool(settings, "autoLock")) config::SetAutoLock(*lock);
            if (changed) {
                // Unlike SaveAcSettings, a down link does not fail this save: the text is still
                // stored and broadcast, and only the backend upload is skipped.
                if (link_->IsConnected()) {
                    link_->Send(
                        Json{{"type", "update_ac_settings"}, {"data", Json{{"clientDisplayText", text}}}});
                    logger::Info("已上传显示文字到服务器");
                }
                wsServer_->BroadcastAcSettingsToAll();
                logger::Info("已广播显示文字更新给客户端");
            }
            logger::Success("基础设置保存成功");
            return SaveResult::Ok();
        },
        failedResult);
}

void addSettingsOperations(PageOperationTable& t) {
    t["GetConfig"] = [](App& a, const Json&) { return Json(a.settings().GetConfig()); };
    t["SaveAcSettings"] = [](App& a, const Json& args) {
        return ToJson(a.settings().SaveAcSettings(RequiredObject(args, 0)));
    };
    t["SaveBasicSettings"] = [](App& a, const Json& args) {
        return ToJson(a.settings().SaveBasicSettings(RequiredObject(args, 0)));
    };
}

}  // namespace velquon::app
