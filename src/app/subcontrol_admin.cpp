/*
 * Manages the sub-control server from the page: its on/off switch, its list of allowed client IPs,
 * its connected clients, and the sub-control accounts with their room permissions. Settings are
 * stored twice, installation-wide and per user, and loadSubControlConfig reads them back
 * preferring the installation-wide copy. Account changes go to the account store first and reach
 * the live server only on success, where the account's clients are notified, refreshed or
 * disconnected. The page operation table at the end maps each call name to its argument unpacking.
 */
#include "app/subcontrol_admin.h"

#include <algorithm>

#include "app/app.h"
#include "app/names.h"
#include "app/page_operations.h"
#include "backend/client.h"
#include "client/manager.h"
#include "config/config.h"
#include "config/light.h"
#include "logger/logger.h"
#include "server/subcontrol.h"
#include "storage/shared_tables.h"
#include "storage/user_tables.h"
#include "subcontrol/account.h"
#include "util/text.h"

namespace velquon::app {

namespace {

constexpr const char* kEnabledKey = "subcontrol_enabled";
constexpr const char* kAllowedKey = "subcontrol_allowed_ips";

// Trims each entry and drops those left empty: [" a ", "", " "] gives ["a"].
std::vector<std::string> trimmedAll(const std::vector<std::string>& in) {
    std::vector<std::string> out;
    for (const auto& s : in) {
        auto t = util::TrimSpace(s);
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

// The stored setting: the installation-wide copy first, then the current user's, else none.
std::optional<std::string> storedSetting(const std::string& key) {
    if (auto g = storage::GetGlobalSetting(key)) return g.value();
    // An empty per-user value counts as absent, whereas an empty installation-wide value is
    // returned as it is.
    if (auto u = storage::GetUISetting(key); u && !u->empty()) return u.value();
    return std::nullopt;
}

util::Json accountJson(const subcontrol::Account& a) { return util::Json(subcontrol::ToJson(a)); }

}  // namespace

SubControlAdmin::SubControlAdmin(server::SubControlServer* subServer) : subServer_(subServer) {}

SaveResult SubControlAdmin::storeSubControlSetting(const std::string& key, const std::string& value) {
    // The installation-wide copy is what start-up reads before anyone has logged in.
    auto global = storage::SaveGlobalSetting(key, value);
    auto user = storage::SaveUISetting(key, value);
    // Both saves are attempted before either result is checked, and a per-user failure is reported
    // ahead of an installation-wide one.
    if (!user) return SaveResult::Fail(user.message());
    if (!global) return SaveResult::Fail(global.message());
    return SaveResult::Ok();
}

void SubControlAdmin::loadSubControlConfig() {
    auto enabledText = storedSetting(kEnabledKey);
    // Enabled unless the stored text is exactly "false": no setting, "true" and "0" all enable the
    // server.
    bool enabled = !(enabledText && *enabledText == "false");
    subServer_->SetEnabled(enabled);
    if (auto list = storedSetting(kAllowedKey)) {
        // Malformed JSON, a non-array, or any non-text entry leaves the server's current allowed
        // list untouched rather than applying part of it.
        if (auto j = util::ParseJson(*list); j && j->is_array()) {
            std::vector<std::string> ips;
            bool texts = true;
            for (const auto& el : *j) {
                if (!el.is_string()) {
                    texts = false;
                    break;
                }
                ips.push_back(el.get<std::string>());
            }
            // Entries are trimmed and blanks dropped before the list replaces the server's.
            if (texts) subServer_->SetAllowedIPs(trimmedAll(ips));
        }
    }
    // The log shows the server's list, which is still the previous one when the stored list was
    // rejected.
    logger::Info("副中控配置已加载",
                 util::Json{{"enabled", enabled}, {"allowedIPs", subServer_->GetAllowedIPs()}});
}

SaveResult SubControlAdmin::saveSubControlIPs() {
    // The server's list after the change is stored as JSON array text, the form
    // loadSubControlConfig parses back.
    return storeSubControlSetting(kAllowedKey, util::Dump(util::Json(subServer_->GetAllowedIPs())));
}

util::Json SubControlAdmin::GetSubControlConfig() {
    // The port is the server's fixed default constant, not a stored setting.
    return util::Json{{"enabled", subServer_->IsEnabled()},
                      {"port", server::SubControlServer::kDefaultPort},
                      {"allowedIPs", subServer_->GetAllowedIPs()},
                      {"connectedCount", subServer_->GetConnectedCount()}};
}

SaveResult SubControlAdmin::SetSubControlEnabled(bool enabled) {
    // The live server switches first, so if storing then fails, the running server keeps the new
    // state while the stored one stays old.
    subServer_->SetEnabled(enabled);
    return storeSubControlSetting(kEnabledKey, enabled ? "true" : "false");
}

SaveResult SubControlAdmin::AddSubControlIP(const std::string& ip) {
    std::string trimmed(util::TrimSpace(ip));
    if (trimmed.empty()) return SaveResult::Fail("IP不能为空");
    // The IP is not checked beyond being non-blank, and the stored list is whatever the server
    // holds after adding it.
    subServer_->AddAllowedIP(trimmed);
    return saveSubControlIPs();
}

SaveResult SubControlAdmin::RemoveSubControlIP(const std::string& ip) {
    // A blank or unknown IP is still passed on, and the list is saved again either way.
    subServer_->RemoveAllowedIP(std::string(util::TrimSpace(ip)));
    return saveSubControlIPs();
}

util::Json SubControlAdmin::GetSubControlClients() {
    util::Json out = util::Json::array();
    for (const auto& c : subServer_->GetConnectedClients()) out.push_back(util::Json(server::ToJson(c)));
    return out;
}

SaveResult SubControlAdmin::KickSubControlClient(const std::string& ip) {
    std::string trimmed(util::TrimSpace(ip));
    if (trimmed.empty()) return SaveResult::Fail("IP不能为空");
    // KickClient answering false, meaning no connected client has this IP, gives a failed result.
    if (!subServer_->KickClient(trimmed)) return SaveResult::Fail("未找到该客户端");
    return SaveResult::Ok();
}

util::Json SubControlAdmin::CreateSubControlAccount(const util::Json& p) {
    // Account creation answers with its own object, success plus the new account or an error,
    // instead of a SaveResult.
    auto fail = [](const std::string& error) { return util::Json{{"success", false}, {"error", error}}; };
    // A blank name is no name: the account's own check refuses it as empty.
    auto username = CheckName(NameKind::Username, util::GetString(p, "username").value_or(""));
    if (!username) return fail(username.message());
    auto displayName = CheckName(NameKind::DisplayName, util::GetString(p, "displayName").value_or(""));
    if (!displayName) return fail(displayName.message());
    // An absent password is passed on as empty text, and the account store decides whether to
    // accept it.
    auto r = subcontrol::CreateAccount(*username, util::GetString(p, "password").value_or(""), *displayName);
    if (!r) return fail(r.message());
    return util::Json{{"success", true}, {"account", accountJson(r.value())}};
}

SaveResult SubControlAdmin::UpdateSubControlAccount(const util::Json& p) {
    std::string id = util::GetString(p, "id").value_or("");
    auto checked = CheckName(NameKind::DisplayName, util::GetString(p, "displayName").value_or(""));
    if (!checked) return SaveResult::Fail(checked.message());
    const std::string& name = *checked;
    // An absent enabled member means disabled, so an update that leaves it out disconnects the
    // account's clients.
    bool enabled = util::GetBool(p, "enabled").value_or(false);
    if (auto s = subcontrol::UpdateAccount(id, name, enabled); !s) return SaveResult::Fail(s.message());
    // Runs only after the store accepted the change: an enabled account's clients get the new name
    // pushed, while a disabled account's clients are kicked with a reason.
    if (enabled) {
        subServer_->NotifyAccountUpdate(id, name);
    } else {
        subServer_->KickClientByAccountIDWithReason(id, "账户已被禁用");
    }
    return SaveResult::Ok();
}

SaveResult SubControlAdmin::UpdateSubControlAccountPassword(const util::Json& p) {
    std::string id = util::GetString(p, "id").value_or("");
    if (auto s = subcontrol::UpdatePassword(id, util::GetString(p, "newPassword").value_or("")); !s) {
        return SaveResult::Fail(s.message());
    }
    // Sessions are dropped after a password change, so the clients must log in again with the new
    // password.
    subServer_->KickClientByAccountIDWithReason(id, "密码已修改，请重新登录");
    return SaveResult::Ok();
}

SaveResult SubControlAdmin::DeleteSubControlAccount(const std::string& id) {
    if (auto s = subcontrol::DeleteAccount(id); !s) return SaveResult::Fail(s.message());
    subServer_->KickClientByAccountIDWithReason(id, "账户已被删除");
    return SaveResult::Ok();
}

util::Json SubControlAdmin::ListSubControlAccounts() {
    util::Json out = util::Json::array();
    auto list = subcontrol::ListAccounts();
    // A store failure is logged, and the page sees an empty list, the same as having no accounts.
    if (!list) {
        logger::Error("获取副中控账户列表失败", util::Json{{"error", list.message()}});
        return out;
    }
    for (const auto& a : list.value()) out.push_back(accountJson(a));
    return out;
}

util::Json SubControlAdmin::GetSubControlAccount(const std::string& id) {
    auto a = subcontrol::GetAccount(id);
    if (!a) return util::Json{{"success", false}, {"error", a.message()}};
    // Both the account and its permissions must load; either failure answers success false with
    // that failure's message.
    auto p = subcontrol::GetAccountPermissions(id);
    if (!p) return util::Json{{"success", false}, {"error", p.message()}};
    return util::Json{{"success", true},
                      {"account", accountJson(a.value())},
                      {"permissions", util::Json(storage::ToJson(p.value()))}};
}

SaveResult SubControlAdmin::SetSubControlAccountPermissions(const util::Json& p) {
    std::string id = util::GetString(p, "accountId").value_or("");
    subcontrol::Permissions perms;
    // An empty list means every room: a list whose entries were dropped for being of the wrong
    // kind would open the account to everything, so such a list is refused whole.
    for (auto [key, list] :
         {std::pair{"acRooms", &perms.ACRooms}, std::pair{"lightRooms", &perms.LightRooms},
          std::pair{"acGroups", &perms.ACGroups}, std::pair{"lightGroups", &perms.LightGroups}}) {
        const util::Json* member = util::GetMember(p, key);
        // Leaving out acRooms, or sending it as null, has the same effect as sending an empty
        // list.
        if (!member || member->is_null()) continue;
        if (!member->is_array())
            return SaveResult::Fail(std::string("权限列表格式错误: ") + key + " 不是列表");
        for (const auto& entry : *member) {
            if (!entry.is_string())
                return SaveResult::Fail(std::string("权限列表格式错误: ") + key + " 只能包含文本");
            list->push_back(entry.get<std::string>());
        }
    }
    // Stored before the live clients are refreshed, so a refused save leaves the connected clients
    // as they were.
    if (auto s = subcontrol::SetAccountPermissions(id, perms); !s) return SaveResult::Fail(s.message());
    subServer_->RefreshClientByAccountID(id, perms);
    return SaveResult::Ok();
}

void addSubControlOperations(PageOperationTable& t) {
    t["GetSubControlConfig"] = [](App& a, const util::Json&) {
        return a.subControlAdmin().GetSubControlConfig();
    };
    t["SetSubControlEnabled"] = [](App& a, const util::Json& args) {
        return ToJson(a.subControlAdmin().SetSubControlEnabled(ArgBool(args, 0)));
    };
    t["AddSubControlIP"] = [](App& a, const util::Json& args) {
        return ToJson(a.subControlAdmin().AddSubControlIP(ArgString(args, 0)));
    };
    t["RemoveSubControlIP"] = [](App& a, const util::Json& args) {
        return ToJson(a.subControlAdmin().RemoveSubControlIP(ArgString(args, 0)));
    };
    t["GetSubControlClients"] = [](App& a, const util::Json&) {
        return a.subControlAdmin().GetSubControlClients();
    };
    t["KickSubControlClient"] = [](App& a, const util::Json& args) {
        return ToJson(a.subControlAdmin().KickSubControlClient(ArgString(args, 0)));
    };
    t["CreateSubControlAccount"] = [](App& a, const util::Json& args) {
        return a.subControlAdmin().CreateSubControlAccount(RequiredObject(args, 0));
    };
    t["UpdateSubControlAccount"] = [](App& a, const util::Json& args) {
        return ToJson(a.subControlAdmin().UpdateSubControlAccount(RequiredObject(args, 0)));
    };
    t["UpdateSubControlAccountPassword"] = [](App& a, const util::Json& args) {
        return ToJson(a.subControlAdmin().UpdateSubControlAccountPassword(RequiredObject(args, 0)));
    };
    t["DeleteSubControlAccount"] = [](App& a, const util::Json& args) {
        return ToJson(a.subControlAdmin().DeleteSubControlAccount(ArgString(args, 0)));
    };
    t["ListSubControlAccounts"] = [](App& a, const util::Json&) {
        return a.subControlAdmin().ListSubControlAccounts();
    };
    t["GetSubControlAccount"] = [](App& a, const util::Json& args) {
        return a.subControlAdmin().GetSubControlAccount(ArgString(args, 0));
    };
    t["SetSubControlAccountPermissions"] = [](App& a, const util::Json& args) {
        return ToJson(a.subControlAdmin().SetSubControlAccountPermissions(RequiredObject(args, 0)));
    };
}

}  // namespace velquon::app
