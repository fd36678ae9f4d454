#include <algorithm>
#include <limits>

#include "app/app.h"
#include "app/bindings.h"
#include "app/operation_edge.h"
#include "client/manager.h"
#include "config/config.h"
#include "config/user_data.h"
#include "logger/logger.h"
#include "platform/secret_store.h"
#include "server/ws_server.h"
#include "storage/shared_tables.h"
#include "storage/user_tables.h"
#include "util/text.h"
#include "websocket/client.h"

namespace velquon::app {

using util::Json;

namespace {

constexpr int64_t kClientWsPort = 7001;
constexpr const char* kLinkDown = "后端服务未连接";
constexpr const char* kLoginUsername = "login_username";
constexpr const char* kLoginPassword = "login_password";
constexpr const char* kLoginRemember = "login_remember";

SaveResult fromStatus(const util::Status& s) { return s ? SaveResult::Ok() : SaveResult::Fail(s.message()); }

SaveResult failedResult(const std::string& text) { return SaveResult::Fail(text); }

// A settings number taken only when the member is a JSON number, truncated toward zero.
int64_t numberField(const Json& map, const char* key) {
    auto v = util::GetNumber(map, key);
    return v ? util::ToInt64(*v) : 0;
}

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
    s.RemoteControlDisabled = 0;
    s.AntiExternalControlEnabled = flagField(m, "antiExternalControlEnabled");
    s.IrRepeaterEnabled = flagField(m, "irRepeaterEnabled");
    return s;
}

Json onlineClientsJson() {
    Json out = Json::array();
    for (const auto& c : client::GetManager().GetAll()) out.push_back(Json(client::ToJson(c)));
    return out;
}

}  // namespace

util::OrderedJson App::GetConfig() {
    return guardOperation(
        "GetConfig",
        [&] {
            const bool haveAc = config::Exists();
            const config::ConfigPtr cSnapshot = config::Get();
            const config::Config& c = *cSnapshot;
            util::OrderedJson rooms = util::OrderedJson::array();
            for (const auto& r : c.Rooms) rooms.push_back(config::ToJson(r));
            util::OrderedJson contacts = util::OrderedJson::array();
            for (const auto& sc : config::GetSupportContacts()) contacts.push_back(config::ToJson(sc));

            util::OrderedJson j;
            j["netbarName"] = c.NetbarName;
            j["rooms"] = std::move(rooms);
            j["machineToRoom"] = util::OrderedJson(c.MachineToRoom);
            j["deviceToRoom"] = util::OrderedJson(c.DeviceToRoom);
            j["clientDisplayText"] = c.ClientDisplayText;
            j["darkMode"] = config::GetDarkMode();
            j["autoLock"] = config::GetAutoLock();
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

SaveResult App::SaveAcSettings(const Json& settings) {
    return guardOperation(
        "SaveAcSettings",
        [&] {
            logger::Info("保存空调设置到服务器", settings);
            if (!link_->IsConnected()) return SaveResult::Fail(kLinkDown);
            link_->Send(Json{{"type", "update_ac_settings"}, {"data", settings}});
            config::UpdateAcSettings(acSettingsFromMap(settings));
            wsServer_->BroadcastAcSettingsToAll();
            restartAcPatrol();
            return SaveResult::Ok();
        },
        failedResult);
}

SaveResult App::SaveBasicSettings(const Json& settings) {
    return guardOperation(
        "SaveBasicSettings",
        [&] {
            logger::Info("保存基础设置", settings);
            bool changed = false;
            std::string text;
            if (auto t = util::GetString(settings, "clientDisplayText")) {
                text = *t;
                config::Update([&](config::Config& c) {
                    changed = c.ClientDisplayText != text;
                    c.ClientDisplayText = text;
                    c.AcSettings.ClientDisplayText = text;
                });
            }
            if (auto dark = util::GetBool(settings, "darkMode")) config::SetDarkMode(*dark);
            if (auto lock = util::GetBool(settings, "autoLock")) config::SetAutoLock(*lock);
            if (changed) {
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

SaveResult App::SetClientsTotal(int64_t total) {
    return guardOperation(
        "SetClientsTotal",
        [&] {
            logger::Info("设置机器总数", Json{{"total", total}});
            auto s = config::SetClientsTotal(total);
            if (!s) logger::Error("设置机器总数失败", Json{{"error", s.message()}});
            return fromStatus(s);
        },
        failedResult);
}

int64_t App::GetLightClientsTotal() {
    return guardOperation(
        "GetLightClientsTotal", [] { return config::GetLightClientsTotal(); },
        [](const std::string&) { return int64_t{0}; });
}

SaveResult App::SetLightClientsTotal(int64_t total) {
    return guardOperation(
        "SetLightClientsTotal",
        [&] {
            logger::Info("设置灯光机器总数", Json{{"total", total}});
            auto s = config::SetLightClientsTotal(total);
            if (!s) logger::Error("设置灯光机器总数失败", Json{{"error", s.message()}});
            return fromStatus(s);
        },
        failedResult);
}

int64_t App::GetCardColumns() {
    return guardOperation(
        "GetCardColumns", [] { return config::GetCardColumns(); },
        [](const std::string&) { return int64_t{6}; });
}

SaveResult App::SetCardColumns(int64_t columns) {
    return guardOperation(
        "SetCardColumns", [&] { return fromStatus(config::SetCardColumns(columns)); }, failedResult);
}

std::vector<std::string> App::GetRoomOrder() { return GetRoomOrderByType("ac"); }

SaveResult App::SaveRoomOrder(const std::vector<std::string>& order) {
    return guardOperation(
        "SaveRoomOrder",
        [&] {
            auto s = config::SaveRoomOrder(order);
            if (!s) {
                logger::Error("保存房间排序失败", Json{{"error", s.message()}});
                return SaveResult::Fail(s.message());
            }
            logger::Info("房间排序已保存", Json{{"count", order.size()}});
            return SaveResult::Ok();
        },
        failedResult);
}

std::vector<std::string> App::GetRoomOrderByType(const std::string& pageType) {
    return guardOperation(
        "GetRoomOrderByType", [&] { return config::GetRoomOrderByType(pageType); },
        [](const std::string&) { return std::vector<std::string>{}; });
}

SaveResult App::SaveRoomOrderByType(const std::string& pageType, const std::vector<std::string>& order) {
    return guardOperation(
        "SaveRoomOrderByType",
        [&] {
            auto s = config::SaveRoomOrderByType(pageType, order);
            if (!s) {
                logger::Error("保存房间排序失败", Json{{"error", s.message()}});
                return SaveResult::Fail(s.message());
            }
            logger::Info("房间排序已保存", Json{{"pageType", pageType}, {"count", order.size()}});
            return SaveResult::Ok();
        },
        failedResult);
}

std::string App::GetUISetting(const std::string& key) {
    return guardOperation(
        "GetUISetting",
        [&] {
            auto r = storage::GetUISetting(key);
            return r ? r.value() : std::string();
        },
        [](const std::string&) { return std::string(); });
}

std::map<std::string, std::string> App::GetAllUISettings() {
    return guardOperation(
        "GetAllUISettings",
        [] {
            auto r = storage::GetAllUISettings();
            return r ? r.value() : std::map<std::string, std::string>{};
        },
        [](const std::string&) { return std::map<std::string, std::string>{}; });
}

SaveResult App::SaveUISetting(const std::string& key, const std::string& value) {
    return guardOperation(
        "SaveUISetting", [&] { return fromStatus(storage::SaveUISetting(key, value)); }, failedResult);
}

std::map<std::string, std::string> App::GetRoomModeCache() {
    return guardOperation(
        "GetRoomModeCache",
        [] {
            auto r = storage::GetRoomModeCache();
            return r ? r.value() : std::map<std::string, std::string>{};
        },
        [](const std::string&) { return std::map<std::string, std::string>{}; });
}

SaveResult App::SaveRoomModeCache(const std::string& roomNo, const std::string& mode) {
    return guardOperation(
        "SaveRoomModeCache", [&] { return fromStatus(storage::SaveRoomModeCache(roomNo, mode)); },
        failedResult);
}

SaveResult App::SaveAllRoomModeCache(const std::map<std::string, std::string>& modes) {
    return guardOperation(
        "SaveAllRoomModeCache", [&] { return fromStatus(storage::SaveAllRoomModeCache(modes)); },
        failedResult);
}

std::vector<KnownDevice> App::GetKnownDevices() {
    return guardOperation(
        "GetKnownDevices",
        [] {
            std::vector<KnownDevice> out;
            if (auto r = storage::GetKnownDevices()) {
                for (const auto& d : r.value()) out.push_back({d.EntityID, d.DeviceName, d.RoomNo});
            }
            return out;
        },
        [](const std::string&) { return std::vector<KnownDevice>{}; });
}

SaveResult App::SaveKnownDevices(const std::vector<KnownDevice>& devices) {
    return guardOperation(
        "SaveKnownDevices",
        [&] {
            std::vector<storage::KnownDeviceRecord> records;
            records.reserve(devices.size());
            for (const auto& d : devices) records.push_back({d.EntityID, d.DeviceName, d.RoomNo});
            return fromStatus(storage::SaveKnownDevices(records));
        },
        failedResult);
}

SaveResult App::SaveLoginCredentials(const LoginCredentials& credentials) {
    return guardOperation(
        "SaveLoginCredentials",
        [&] {
            std::lock_guard lock(credentialsMu_);
            if (credentials.RememberPassword) {
                // Protected first: when that fails nothing new is written and no older password
                // stays behind as if it were the one the user just chose to remember.
                auto sealed = secrets_->Protect(credentials.Password);
                if (!sealed) {
                    logger::Error("保护登录密码失败", Json{{"error", sealed.message()}});
                    storage::DeleteGlobalCredential(kLoginPassword);
                    storage::SaveGlobalCredential(kLoginRemember, "false");
                    return SaveResult::Fail(sealed.message());
                }
                if (auto s = storage::SaveGlobalCredential(kLoginUsername, credentials.Username); !s)
                    return SaveResult::Fail(s.message());
                if (auto s = storage::SaveGlobalCredential(kLoginPassword, sealed.value()); !s)
                    return SaveResult::Fail(s.message());
                return fromStatus(storage::SaveGlobalCredential(kLoginRemember, "true"));
            }
            if (auto s = storage::SaveGlobalCredential(kLoginUsername, credentials.Username); !s)
                return SaveResult::Fail(s.message());
            storage::DeleteGlobalCredential(kLoginPassword);
            return fromStatus(storage::SaveGlobalCredential(kLoginRemember, "false"));
        },
        failedResult);
}

LoginCredentials App::GetLoginCredentials() {
    return guardOperation(
        "GetLoginCredentials",
        [&] {
            std::lock_guard lock(credentialsMu_);
            LoginCredentials c;
            if (auto u = storage::GetGlobalCredential(kLoginUsername)) c.Username = u.value();
            auto remember = storage::GetGlobalCredential(kLoginRemember);
            c.RememberPassword = remember && remember.value() == "true";
            if (!c.RememberPassword) return c;
            auto stored = storage::GetGlobalCredential(kLoginPassword);
            if (!stored) return c;
            auto opened = secrets_->Unprotect(stored.value());
            if (opened) {
                c.Password = std::move(opened.value());
            } else {
                logger::Warn("解密登录密码失败", Json{{"error", opened.message()}});
                c.Password = stored.value();
            }
            return c;
        },
        [](const std::string&) { return LoginCredentials{}; });
}

SaveResult App::ClearLoginCredentials() {
    return guardOperation(
        "ClearLoginCredentials",
        [&] {
            std::lock_guard lock(credentialsMu_);
            for (const char* key : {kLoginUsername, kLoginPassword, kLoginRemember})
                storage::DeleteGlobalCredential(key);
            return SaveResult::Ok();
        },
        [](const std::string&) { return SaveResult::Ok(); });
}

Json App::GetOnlineClients() {
    return guardOperation(
        "GetOnlineClients", [] { return onlineClientsJson(); },
        [](const std::string&) { return Json::array(); });
}

util::OrderedJson App::GetDebugInfo() {
    return guardOperation(
        "GetDebugInfo",
        [] {
            const config::ConfigPtr cSnapshot = config::Get();
            const config::Config& c = *cSnapshot;
            Json clients = onlineClientsJson();
            logger::Info("获取调试信息", Json{{"machineToRoomCount", c.MachineToRoom.size()},
                                              {"deviceToRoomCount", c.DeviceToRoom.size()},
                                              {"onlineClientsCount", clients.size()},
                                              {"roomsCount", c.Rooms.size()}});
            util::OrderedJson j;
            j["machineToRoom"] = util::OrderedJson(c.MachineToRoom);
            j["deviceToRoom"] = util::OrderedJson(c.DeviceToRoom);
            j["onlineClients"] = util::OrderedJson(clients);
            j["roomsCount"] = c.Rooms.size();
            return j;
        },
        [](const std::string&) {
            util::OrderedJson j;
            j["machineToRoom"] = util::OrderedJson::object();
            j["deviceToRoom"] = util::OrderedJson::object();
            j["onlineClients"] = util::OrderedJson::array();
            j["roomsCount"] = 0;
            return j;
        });
}

namespace {

// A member of a record argument; absent or null reads as empty.
std::string recordString(const Json& o, const char* key) {
    const Json* v = util::GetMember(o, key);
    if (!v || v->is_null()) return "";
    if (!v->is_string()) throw BindingError(std::string(key) + " must be a string");
    return v->get<std::string>();
}

std::vector<std::string> recordStringList(const Json& o, const char* key) {
    const Json* v = util::GetMember(o, key);
    if (!v || v->is_null()) return {};
    return ArgStringList(Json::array({*v}), 0);
}

std::map<std::string, std::string> stringMapArg(const Json& args, std::size_t i) {
    const Json obj = ArgObject(args, i);
    std::map<std::string, std::string> out;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (!it.value().is_string()) {
            throw BindingError("argument " + std::to_string(i + 1) + " must map to strings");
        }
        out[it.key()] = it.value().get<std::string>();
    }
    return out;
}

std::vector<KnownDevice> knownDevicesArg(const Json& args, std::size_t i) {
    const Json& v = Arg(args, i);
    std::vector<KnownDevice> out;
    if (v.is_null()) return out;
    if (!v.is_array()) throw BindingError("argument " + std::to_string(i + 1) + " must be a list");
    for (const auto& el : v) {
        if (!el.is_object()) throw BindingError("argument " + std::to_string(i + 1) + " must list objects");
        out.push_back(KnownDeviceFromJson(el));
    }
    return out;
}

}  // namespace

void addSettingsBindings(BindingTable& b) {
    b["GetConfig"] = [](App& a, const Json&) { return Json(a.GetConfig()); };
    b["SaveAcSettings"] = [](App& a, const Json& args) {
        return ToJson(a.SaveAcSettings(ArgObject(args, 0)));
    };
    b["SaveBasicSettings"] = [](App& a, const Json& args) {
        return ToJson(a.SaveBasicSettings(ArgObject(args, 0)));
    };
    b["SetClientsTotal"] = [](App& a, const Json& args) {
        return ToJson(a.SetClientsTotal(ArgInt(args, 0)));
    };
    b["GetLightClientsTotal"] = [](App& a, const Json&) { return Json(a.GetLightClientsTotal()); };
    b["SetLightClientsTotal"] = [](App& a, const Json& args) {
        return ToJson(a.SetLightClientsTotal(ArgInt(args, 0)));
    };
    b["GetCardColumns"] = [](App& a, const Json&) { return Json(a.GetCardColumns()); };
    b["SetCardColumns"] = [](App& a, const Json& args) { return ToJson(a.SetCardColumns(ArgInt(args, 0))); };
    b["GetRoomOrder"] = [](App& a, const Json&) { return Json(a.GetRoomOrder()); };
    b["SaveRoomOrder"] = [](App& a, const Json& args) {
        return ToJson(a.SaveRoomOrder(ArgStringList(args, 0)));
    };
    b["GetRoomOrderByType"] = [](App& a, const Json& args) {
        return Json(a.GetRoomOrderByType(ArgString(args, 0)));
    };
    b["SaveRoomOrderByType"] = [](App& a, const Json& args) {
        const Json o = ArgObject(args, 0);
        return ToJson(a.SaveRoomOrderByType(recordString(o, "pageType"), recordStringList(o, "order")));
    };
    b["GetUISetting"] = [](App& a, const Json& args) { return Json(a.GetUISetting(ArgString(args, 0))); };
    b["GetAllUISettings"] = [](App& a, const Json&) { return Json(a.GetAllUISettings()); };
    b["SaveUISetting"] = [](App& a, const Json& args) {
        const Json o = ArgObject(args, 0);
        return ToJson(a.SaveUISetting(recordString(o, "key"), recordString(o, "value")));
    };
    b["GetRoomModeCache"] = [](App& a, const Json&) { return Json(a.GetRoomModeCache()); };
    b["SaveRoomModeCache"] = [](App& a, const Json& args) {
        const Json o = ArgObject(args, 0);
        return ToJson(a.SaveRoomModeCache(recordString(o, "roomNo"), recordString(o, "mode")));
    };
    b["SaveAllRoomModeCache"] = [](App& a, const Json& args) {
        return ToJson(a.SaveAllRoomModeCache(stringMapArg(args, 0)));
    };
    b["GetKnownDevices"] = [](App& a, const Json&) { return ToJson(a.GetKnownDevices()); };
    b["SaveKnownDevices"] = [](App& a, const Json& args) {
        return ToJson(a.SaveKnownDevices(knownDevicesArg(args, 0)));
    };
    b["SaveLoginCredentials"] = [](App& a, const Json& args) {
        return ToJson(a.SaveLoginCredentials(LoginCredentialsFromJson(ArgObject(args, 0))));
    };
    b["GetLoginCredentials"] = [](App& a, const Json&) { return Json(ToJson(a.GetLoginCredentials())); };
    b["ClearLoginCredentials"] = [](App& a, const Json&) { return ToJson(a.ClearLoginCredentials()); };
    b["GetOnlineClients"] = [](App& a, const Json&) { return a.GetOnlineClients(); };
    b["GetDebugInfo"] = [](App& a, const Json&) { return Json(a.GetDebugInfo()); };
}

}  // namespace velquon::app
