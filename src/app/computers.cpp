/*
 * Serves the page's computer operations. Each public method runs its work inside guardOperation,
 * with a fallback built from a failure text, and the private helpers take a BindingKind so AC and
 * light bindings share one path. Bindings are read from storage by kind name and joined by
 * computer name with the known computers' addresses. Binding and unbinding write the config and
 * notify the WebSocket server. When the scanner is running they then reload its mappings before
 * checking presence and calling the room hooks. addComputerOperations registers every operation
 * under its page name.
 */
#include "app/computers.h"

#include <set>

#include "app/app.h"
#include "app/operation_edge.h"
#include "app/page_operations.h"
#include "backend/client.h"
#include "config/user_data.h"
#include "logger/logger.h"
#include "scanner/scanner.h"
#include "server/ws_server.h"
#include "storage/shared_tables.h"

namespace velquon::app {

using util::Json;

namespace {

// Kind name used as the storage key for bindings: true gives "light", false gives "ac".
const char* kindName(bool light) { return light ? "light" : "ac"; }

// Computer name to room for one kind; a failed read yields an empty map, so callers treat a
// storage error like having no bindings.
std::map<std::string, std::string> bindingsOf(const char* kind) {
    auto r = storage::ListComputerBindings(kind);
    return r ? std::move(r.value()) : std::map<std::string, std::string>{};
}

// Computer name to IP from the known computers; emplace keeps the first IP if a name appears
// twice.
std::map<std::string, std::string> knownAddresses() {
    std::map<std::string, std::string> out;
    for (const auto& k : config::GetKnownComputers()) out.emplace(k.ComputerName, k.IP);
    return out;
}

// A missing key reads as "", so an unknown or unbound computer gives an empty IP or room instead
// of an error.
std::string lookup(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

}  // namespace

Computers::Computers(config::Store& config, config::LightModel& light, backend::Client* link,
                     server::WSServer* wsServer, ScannerSource scanner, PresenceHook handleIPOnline,
                     PresenceHook handleIPOfflineAC, PresenceHook handleIPOfflineLight,
                     RoomHook turnOnLightRoom)
    : config_(config),
      light_(light),
      link_(link),
      wsServer_(wsServer),
      scanner_(std::move(scanner)),
      handleIPOnline_(std::move(handleIPOnline)),
      handleIPOfflineAC_(std::move(handleIPOfflineAC)),
      handleIPOfflineLight_(std::move(handleIPOfflineLight)),
      turnOnLightRoom_(std::move(turnOnLightRoom)) {}

// One record per known computer, with its room under "boundLightRoom" or "boundRoom" by kind, or
// "" when unbound. A failed listing returns the same empty array as an empty table.
Json Computers::knownComputersWith(BindingKind kind) {
    const bool light = kind == BindingKind::Light;
    Json out = Json::array();
    auto computers = storage::ListKnownComputers();
    if (!computers) return out;
    const auto bindings = bindingsOf(kindName(light));
    for (const auto& k : computers.value()) {
        out.push_back(Json{{"computerName", k.ComputerName},
                           {"ip", k.IP},
                           {"lastSeen", k.LastSeen},
                           {light ? "boundLightRoom" : "boundRoom", lookup(bindings, k.ComputerName)}});
    }
    return out;
}

// On failure the page gets an empty array, not an error.
Json Computers::GetKnownComputers() {
    return guardOperation(
        "GetKnownComputers", [&] { return knownComputersWith(BindingKind::Ac); },
        [](const std::string&) { return Json::array(); });
}

Json Computers::GetKnownComputersForLight() {
    return guardOperation(
        "GetKnownComputersForLight", [&] { return knownComputersWith(BindingKind::Light); },
        [](const std::string&) { return Json::array(); });
}

// These two return the config's name-to-room maps directly, not the storage bindings that the
// other readers here use.
std::map<std::string, std::string> Computers::GetComputerNameBindings() {
    return guardOperation(
        "GetComputerNameBindings", [] { return config::GetComputerNameToRoom(); },
        [](const std::string&) { return std::map<std::string, std::string>{}; });
}

std::map<std::string, std::string> Computers::GetLightComputerNameBindings() {
    return guardOperation(
        "GetLightComputerNameBindings", [] { return config::GetLightComputerNameToRoom(); },
        [](const std::string&) { return std::map<std::string, std::string>{}; });
}

Json Computers::boundComputers(BindingKind kind, const std::string& roomNo) {
    const auto bindings = bindingsOf(kindName(kind == BindingKind::Light));
    const auto addresses = knownAddresses();
    std::set<std::string> online;
    // The source may give no scanner; then no IP counts as online and every entry reports offline.
    if (auto sc = scanner_()) {
        for (const auto& s : sc->GetOnlineIPs()) online.insert(s.IP);
    }
    Json out = Json::array();
    for (const auto& [name, room] : bindings) {
        if (room != roomNo) continue;
        std::string ip = lookup(addresses, name);
        const bool isOnline = online.count(ip) > 0;
        out.push_back(Json{{"computerName", name}, {"ip", std::move(ip)}, {"online", isOnline}});
    }
    return out;
}

Json Computers::GetBoundComputers(const std::string& roomNo) {
    return guardOperation(
        "GetBoundComputers", [&] { return boundComputers(BindingKind::Ac, roomNo); },
        [](const std::string&) { return Json::array(); });
}

Json Computers::GetBoundLightComputers(const std::string& roomNo) {
    return guardOperation(
        "GetBoundLightComputers", [&] { return boundComputers(BindingKind::Light, roomNo); },
        [](const std::string&) { return Json::array(); });
}

// Stores the binding, announces the machine, and brings the room up at once if the scanner
// confirms the computer's IP. A light binding turns the light room on; an AC binding runs the
// online hook with the IP. A failed store returns Fail with its message and skips the notice and
// the hooks.
SaveResult Computers::bindComputer(BindingKind kind, const std::string& computerName,
                                   const std::string& roomNo) {
    const bool light = kind == BindingKind::Light;
    logger::Info(light ? "绑定计算机到灯光房间" : "绑定计算机到房间",
                 Json{{"computerName", computerName}, {"roomNo", roomNo}});
    auto stored = light ? config::SetLightComputerNameToRoom(computerName, roomNo)
                        : config::SetComputerNameToRoom(computerName, roomNo);
    if (!stored) {
        logger::Error(light ? "灯光绑定失败" : "绑定失败", Json{{"error", stored.message()}});
        return SaveResult::Fail(stored.message());
    }
    // Sent only after the store succeeds, so clients never hear of a binding that was not saved.
    wsServer_->NotifyMachinesAdded({computerName});

    auto sc = scanner_();
    if (sc && sc->IsRunning()) {
        // Reloaded first so the scanner's mappings hold the binding just stored before the IP is
        // checked.
        sc->ReloadMappings();
        auto known = config::GetKnownComputerByName(computerName);
        // A computer with no known entry or an empty IP is not checked, so the binding alone
        // brings no room up.
        if (known && !known->IP.empty() && sc->CheckAndUpdateIP(known->IP, computerName, roomNo)) {
            const Json data{{"computerName", computerName}, {"ip", known->IP}, {"roomNo", roomNo}};
            if (light) {
                logger::Info("灯光绑定计算机，检测到在线，直接开灯", data);
                turnOnLightRoom_(roomNo);
            } else {
                logger::Info("绑定计算机，触发上线处理", data);
                handleIPOnline_(roomNo, known->IP);
            }
        }
    }
    logger::Success(light ? "灯光计算机绑定成功" : "计算机绑定成功");
    return SaveResult::Ok();
}

SaveResult Computers::BindComputerToRoom(const std::string& computerName, const std::string& roomNo) {
    return guardOperation(
        "BindComputerToRoom", [&] { return bindComputer(BindingKind::Ac, computerName, roomNo); },
        failedResult);
}

SaveResult Computers::BindLightComputerToRoom(const std::string& computerName, const std::string& roomNo) {
    return guardOperation(
        "BindLightComputerToRoom", [&] { return bindComputer(BindingKind::Light, computerName, roomNo); },
        failedResult);
}

// Clears the binding by storing an empty room, then takes the former room down through the hooks
// if the scanner is running.
SaveResult Computers::unbindComputer(BindingKind kind, const std::string& computerName) {
    const bool light = kind == BindingKind::Light;
    logger::Info(light ? "解绑灯光计算机" : "解绑计算机", Json{{"computerName", computerName}});
    // Read before the store, because afterwards the binding is "" and the former room can no
    // longer be found.
    const std::string formerRoom = lookup(bindingsOf(kindName(light)), computerName);
    auto known = config::GetKnownComputerByName(computerName);
    const std::string ip = known ? known->IP : "";
    auto stored = light ? config::SetLightComputerNameToRoom(computerName, "")
                        : config::SetComputerNameToRoom(computerName, "");
    if (!stored) return SaveResult::Fail(stored.message());
    wsServer_->NotifyMachinesRemoved({computerName});

    auto sc = scanner_();
    // Without a running scanner the unbinding ends here and no offline hook runs.
    if (!sc || !sc->IsRunning()) return SaveResult::Ok();
    sc->ReloadMappings();
    // With no former room or no known IP there is nothing to take down.
    if (formerRoom.empty() || ip.empty()) return SaveResult::Ok();
    const Json data{{"computerName", computerName}, {"ip", ip}, {"roomNo", formerRoom}};
    if (light) {
        // The light room stays on while the scanner still sees another IP online in it.
        if (sc->IsLightRoomIPOnline(formerRoom)) {
            logger::Info("解绑灯光计算机，房间还有其他在线IP，不关灯", data);
        } else {
            logger::Info("解绑灯光计算机，房间无其他在线IP，触发关灯", data);
            handleIPOfflineLight_(formerRoom, ip);
        }
    } else {
        logger::Info("解绑计算机，触发下线处理", data);
        // An AC unbinding takes the AC room offline, and also the light room the scanner maps this
        // IP to, if there is one.
        handleIPOfflineAC_(formerRoom, ip);
        if (std::string lightRoom = sc->GetLightRoomByIP(ip); !lightRoom.empty()) {
            handleIPOfflineLight_(lightRoom, ip);
        }
    }
    return SaveResult::Ok();
}

SaveResult Computers::UnbindComputer(const std::string& computerName) {
    return guardOperation(
        "UnbindComputer", [&] { return unbindComputer(BindingKind::Ac, computerName); }, failedResult);
}

SaveResult Computers::UnbindLightComputer(const std::string& computerName) {
    return guardOperation(
        "UnbindLightComputer", [&] { return unbindComputer(BindingKind::Light, computerName); },
        failedResult);
}

// Sends every non-empty binding of one kind to the backend in one message, with IPs from the known
// computers ("" when unknown). If the link is down it returns kLinkDown without sending. Example:
// {PC1:"101", PC2:""} sends one entry for PC1 and logs count 1.
SaveResult Computers::syncBindings(BindingKind kind) {
    const bool light = kind == BindingKind::Light;
    if (!link_->IsConnected()) {
        logger::Warn(light ? "同步灯光计算机绑定失败: WebSocket未连接"
                           : "同步计算机绑定失败: WebSocket未连接");
        return SaveResult::Fail(kLinkDown);
    }
    const auto bindings = bindingsOf(kindName(light));
    const auto addresses = knownAddresses();
    Json list = Json::array();
    for (const auto& [name, room] : bindings) {
        // Unbinding stores "", so empty rooms are unbound entries and are left out.
        if (room.empty()) continue;
        list.push_back(Json{{"computerName", name}, {"roomNo", room}, {"ip", lookup(addresses, name)}});
    }
    logger::Info(light ? "同步灯光计算机绑定到后端" : "同步计算机绑定到后端", Json{{"count", list.size()}});
    link_->Send(Json{{"type", light ? "update_light_computer_bindings" : "update_computer_bindings"},
                     {"data", Json{{"bindings", std::move(list)}}}});
    return SaveResult::Ok();
}

SaveResult Computers::SyncComputerBindings() {
    return guardOperation(
        "SyncComputerBindings", [&] { return syncBindings(BindingKind::Ac); }, failedResult);
}

SaveResult Computers::SyncLightComputerBindings() {
    return guardOperation(
        "SyncLightComputerBindings", [&] { return syncBindings(BindingKind::Light); }, failedResult);
}

// imported lives outside the guarded body, so the failure result still reports how many computers
// were added before the error.
ImportComputersResult Computers::ImportComputers(const std::vector<ImportComputersInput>& list) {
    int64_t imported = 0;
    return guardOperation(
        "ImportComputers",
        [&] {
            logger::Info("批量导入计算机", Json{{"count", list.size()}});
            for (const auto& entry : list) {
                // Entries with no name are skipped; entries AddImportedComputer refuses are not
                // counted either.
                if (entry.ComputerName.empty()) continue;
                if (config::AddImportedComputer(entry.ComputerName, entry.IP)) imported++;
            }
            logger::Success("计算机导入完成", Json{{"importedCount", imported}});
            auto sc = scanner_();
            // The scanner reloads only when something was added. A failed reload is logged as a
            // warning while the import still reports success.
            if (imported > 0 && sc && sc->IsRunning()) {
                if (auto s = sc->ReloadMappings(); !s) {
                    logger::Warn("刷新扫描器映射失败", Json{{"error", s.message()}});
                } else {
                    logger::Info("扫描器映射已刷新");
                }
            }
            return ImportComputersResult{true, imported, ""};
        },
        [&](const std::string& text) {
            return ImportComputersResult{false, imported, text};
        });
}

SaveResult Computers::RemoveKnownComputer(const std::string& computerName) {
    return guardOperation(
        "RemoveKnownComputer",
        [&] {
            logger::Info("删除已知计算机", Json{{"computerName", computerName}});
            // A failed removal returns its message, and the scanner reloads only after a
            // successful one.
            if (auto s = config::RemoveKnownComputer(computerName); !s) return SaveResult::Fail(s.message());
            if (auto sc = scanner_(); sc && sc->IsRunning()) sc->ReloadMappings();
            return SaveResult::Ok();
        },
        failedResult);
}

// Shared body of the clearing operations: deletion returns the number of rows removed, and a
// failure is logged and returned with its message. On success the running scanner reloads when
// reloadAlways is set or the count is above zero. Example: clearing unbound AC computers that
// removes 0 rows skips the reload, while ClearAllComputers reloads even at 0.
SaveResult Computers::clearComputers(const char* operation, const char* opening, const char* failure,
                                     const char* success, bool reloadAlways,
                                     const std::function<util::Result<int64_t>()>& deletion) {
    return guardOperation(
        operation,
        [&] {
            logger::Info(opening);
            auto count = deletion();
            if (!count) {
                logger::Error(failure, Json{{"error", count.message()}});
                return SaveResult::Fail(count.message());
            }
            logger::Success(success, Json{{"count", count.value()}});
            auto sc = scanner_();
            if ((reloadAlways || count.value() > 0) && sc && sc->IsRunning()) sc->ReloadMappings();
            return SaveResult::Ok();
        },
        failedResult);
}

SaveResult Computers::ClearAllKnownComputers() {
    return clearComputers("ClearAllKnownComputers", "清空未绑定的计算机", "清空未绑定计算机失败",
                          "未绑定的计算机已清空", false, [] { return config::ClearUnboundComputers(); });
}

SaveResult Computers::ClearUnboundComputersForAC() {
    return clearComputers("ClearUnboundComputersForAC", "清空未绑定到空调房间的计算机", "清空失败",
                          "未绑定空调的计算机已清空", false,
                          [] { return config::ClearUnboundComputersByType("ac"); });
}

SaveResult Computers::ClearUnboundComputersForLight() {
    return clearComputers("ClearUnboundComputersForLight", "清空未绑定到灯光房间的计算机", "清空失败",
                          "未绑定灯光的计算机已清空", false,
                          [] { return config::ClearUnboundComputersByType("light"); });
}

SaveResult Computers::ClearAllComputers() {
    return clearComputers("ClearAllComputers", "清空所有计算机", "清空所有计算机失败", "所有计算机已清空",
                          true, [] { return config::ClearAllComputers(); });
}

SaveResult Computers::CleanupDuplicateIPs() {
    return clearComputers("CleanupDuplicateIPs", "清理重复 IP", "清理重复 IP 失败", "重复 IP 已清理", false,
                          [] { return config::CleanupDuplicateIPs(); });
}

// Arguments are read by position, and a missing one reads as empty. For example,
// BindComputerToRoom called with one argument receives "" as the room.
void addComputerOperations(PageOperationTable& t) {
    t["GetKnownComputers"] = [](App& a, const Json&) { return a.computers().GetKnownComputers(); };
    t["GetKnownComputersForLight"] = [](App& a, const Json&) {
        return a.computers().GetKnownComputersForLight();
    };
    t["GetComputerNameBindings"] = [](App& a, const Json&) {
        return Json(a.computers().GetComputerNameBindings());
    };
    t["GetLightComputerNameBindings"] = [](App& a, const Json&) {
        return Json(a.computers().GetLightComputerNameBindings());
    };
    t["GetBoundComputers"] = [](App& a, const Json& args) {
        return a.computers().GetBoundComputers(ArgString(args, 0));
    };
    t["GetBoundLightComputers"] = [](App& a, const Json& args) {
        return a.computers().GetBoundLightComputers(ArgString(args, 0));
    };
    t["BindComputerToRoom"] = [](App& a, const Json& args) {
        return ToJson(a.computers().BindComputerToRoom(ArgString(args, 0), ArgString(args, 1)));
    };
    t["UnbindComputer"] = [](App& a, const Json& args) {
        return ToJson(a.computers().UnbindComputer(ArgString(args, 0)));
    };
    t["BindLightComputerToRoom"] = [](App& a, const Json& args) {
        return ToJson(a.computers().BindLightComputerToRoom(ArgString(args, 0), ArgString(args, 1)));
    };
    t["UnbindLightComputer"] = [](App& a, const Json& args) {
        return ToJson(a.computers().UnbindLightComputer(ArgString(args, 0)));
    };
    t["SyncComputerBindings"] = [](App& a, const Json&) {
        return ToJson(a.computers().SyncComputerBindings());
    };
    t["SyncLightComputerBindings"] = [](App& a, const Json&) {
        return ToJson(a.computers().SyncLightComputerBindings());
    };
    t["ImportComputers"] = [](App& a, const Json& args) {
        // The first argument is a list of records, each turned into an ImportComputersInput by
        // ImportComputersInputFromJson.
        return Json(
            ToJson(a.computers().ImportComputers(ArgRecordList(args, 0, ImportComputersInputFromJson))));
    };
    t["RemoveKnownComputer"] = [](App& a, const Json& args) {
        return ToJson(a.computers().RemoveKnownComputer(ArgString(args, 0)));
    };
    t["ClearAllKnownComputers"] = [](App& a, const Json&) {
        return ToJson(a.computers().ClearAllKnownComputers());
    };
    t["ClearUnboundComputersForAC"] = [](App& a, const Json&) {
        return ToJson(a.computers().ClearUnboundComputersForAC());
    };
    t["ClearUnboundComputersForLight"] = [](App& a, const Json&) {
        return ToJson(a.computers().ClearUnboundComputersForLight());
    };
    t["ClearAllComputers"] = [](App& a, const Json&) { return ToJson(a.computers().ClearAllComputers()); };
    t["CleanupDuplicateIPs"] = [](App& a, const Json&) {
        return ToJson(a.computers().CleanupDuplicateIPs());
    };
}

}  // namespace velquon::app
