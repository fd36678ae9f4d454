/*
 * Binds imported computers to air-conditioning or light rooms by matching the number in each
 * computer's name against the numbers found in a room's text. autoBind gathers targets from the
 * room configuration or the light model and maps each positive computer number to a name. It
 * stores each match through the config binding setters, then calls syncBindings and refreshes the
 * running scanner's mappings. The two public operations run autoBind through guardOperation with a
 * fallback that turns a failure text into an unsuccessful result, and addAutoBindOperations puts
 * both into the page operation table.
 */
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/computers.h"
#include "app/number_scan.h"
#include "app/operation_edge.h"
#include "app/page_operations.h"
#include "config/config.h"
#include "config/light.h"
#include "config/user_data.h"
#include "logger/logger.h"
#include "scanner/scanner.h"
#include "util/text.h"

namespace velquon::app {

using util::Json;

namespace {

// "%03d".
std::string machineNo(int64_t n) {
    // Pads to at least three digits: 7 gives "007", 42 gives "042", and 1234 stays "1234".
    std::string s = util::FormatNumber(n);
    if (s.size() < 3) s.insert(0, 3 - s.size(), '0');
    return s;
}

}  // namespace

AutoBindResult Computers::autoBind(BindingKind kind) {
    const bool light = kind == BindingKind::Light;
    logger::Info(light ? "灯光一键配置开始" : "一键配置导入开始");

    const auto computers = config::GetKnownComputers();
    // With no known computers the run stops before any room is read, returning Success false and
    // zero counts.
    if (computers.empty()) return AutoBindResult{false, 0, 0, {}, "没有已导入的计算机"};

    struct Target {
        std::string roomNo;
        std::string roomName;
        std::string text;  // what announces the room's numbers
    };
    std::vector<Target> targets;
    if (light) {
        const auto rooms = light_.GetLightRooms();
        for (const auto& r : *rooms) {
            // A light room is matched by its first device's name when that name is non-empty, and
            // otherwise by its room name.
            const bool named = !r.Devices.empty() && !r.Devices.front().DeviceName.empty();
            targets.push_back({r.RoomNo, r.RoomName, named ? r.Devices.front().DeviceName : r.RoomName});
        }
        if (targets.empty()) return AutoBindResult{false, 0, 0, {}, "没有灯光房间配置"};
    } else {
        for (const auto& r : config_.Get()->Rooms) targets.push_back({r.RoomNo, r.RoomName, r.RoomName});
        if (targets.empty()) return AutoBindResult{false, 0, 0, {}, "没有房间配置"};
    }

    // Later entries win: of several computers with one number, the one seen least recently.
    std::map<int64_t, std::string> byNumber;
    for (const auto& c : computers) {
        // Only names whose extracted number is positive take part; a name yielding zero or less is
        // never bound.
        if (int64_t n = extractNumber(c.ComputerName); n > 0) byNumber[n] = c.ComputerName;
    }
    logger::Info("解析计算机号", Json{{"count", byNumber.size()}});

    AutoBindResult result;
    // Success stays true even when nothing gets bound; BoundCount and RoomCount tell how much was
    // actually stored.
    result.Success = true;
    for (const auto& t : targets) {
        const auto numbers = extractNumberRange(t.text);
        // A target whose text yields no numbers adds nothing, not even an empty detail.
        if (numbers.empty()) continue;
        if (light) {
            logger::Debug("灯光房间数字解析", Json{{"roomNo", t.roomNo},
                                                   {"roomName", t.roomName},
                                                   {"nameToParse", t.text},
                                                   {"numbers", numbers}});
        } else {
            logger::Debug("房间数字解析",
                          Json{{"roomNo", t.roomNo}, {"roomName", t.roomName}, {"numbers", numbers}});
        }
        AutoBindDetail detail{t.roomNo, t.text, {}};
        for (int64_t n : numbers) {
            auto it = byNumber.find(n);
            if (it == byNumber.end()) continue;
            auto stored = light ? config::SetLightComputerNameToRoom(it->second, t.roomNo)
                                : config::SetComputerNameToRoom(it->second, t.roomNo);
            // A setter that refuses the binding leaves that number out of both MachineNos and
            // BoundCount.
            if (!stored) continue;
            // Example: a room whose numbers include 5 and 12, with computers numbered 5 and 12,
            // stores both bindings, records "005" and "012", adds 2 to BoundCount and 1 to
            // RoomCount.
            detail.MachineNos.push_back(machineNo(n));
            result.BoundCount++;
        }
        // Rooms with no stored binding are left out of Details and of RoomCount.
        if (!detail.MachineNos.empty()) {
            result.Details.push_back(std::move(detail));
            result.RoomCount++;
        }
    }
    logger::Success(light ? "灯光一键配置完成" : "一键配置导入完成",
                    Json{{"boundCount", result.BoundCount}, {"roomCount", result.RoomCount}});

    // syncBindings runs even when nothing was bound.
    syncBindings(kind);

    auto sc = scanner_();
    // A light run always refreshes a running scanner; an air-conditioning run does so only when at
    // least one binding was stored.
    if (sc && sc->IsRunning() && (light || result.BoundCount > 0)) {
        sc->ReloadMappings();
        logger::Info(light ? "灯光一键配置完成，已刷新scanner映射" : "空调一键配置完成，已刷新scanner映射");
    }
    return result;
}

AutoBindResult Computers::AutoBindMachines() {
    return guardOperation(
        "AutoBindMachines", [&] { return autoBind(BindingKind::Ac); },
        [](const std::string& text) {
            return AutoBindResult{false, 0, 0, {}, text};
        });
}

AutoBindResult Computers::AutoBindLightMachines() {
    return guardOperation(
        "AutoBindLightMachines", [&] { return autoBind(BindingKind::Light); },
        [](const std::string& text) {
            return AutoBindResult{false, 0, 0, {}, text};
        });
}

void addAutoBindOperations(PageOperationTable& t) {
    t["AutoBindMachines"] = [](App& a, const Json&) {
        return Json(ToJson(a.computers().AutoBindMachines()));
    };
    t["AutoBindLightMachines"] = [](App& a, const Json&) {
        return Json(ToJson(a.computers().AutoBindLightMachines()));
    };
}

}  // namespace velquon::app
