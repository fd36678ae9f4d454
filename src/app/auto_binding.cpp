#include "app/auto_binding.h"

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/bindings.h"
#include "app/operation_edge.h"
#include "config/config.h"
#include "config/light.h"
#include "config/user_data.h"
#include "logger/logger.h"
#include "scanner/scanner.h"
#include "util/text.h"

namespace velquon::app {

using util::Json;

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
// A range adds at most this many numbers.
constexpr int64_t kMaxRangeSpan = 100;
constexpr std::string_view kEmDash = "\xE2\x80\x94";
constexpr std::string_view kEnDash = "\xE2\x80\x93";
constexpr std::string_view kFullwidthComma = "\xEF\xBC\x8C";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::size_t digitsEnd(std::string_view t, std::size_t pos) {
    while (pos < t.size() && isDigit(t[pos])) pos++;
    return pos;
}

std::size_t spacesEnd(std::string_view t, std::size_t pos) {
    while (pos < t.size() && isSpace(t[pos])) pos++;
    return pos;
}

bool digitAt(std::string_view t, std::size_t pos) { return pos < t.size() && isDigit(t[pos]); }

// The byte length of a range separator at pos, 0 when there is none.
std::size_t separatorAt(std::string_view t, std::size_t pos) {
    if (pos >= t.size()) return 0;
    if (t[pos] == '-' || t[pos] == '~') return 1;
    std::string_view rest = t.substr(pos);
    if (rest.starts_with(kEmDash) || rest.starts_with(kEnDash)) return 3;
    return 0;
}

// A run of ASCII digits; nullopt when it does not fit in int64.
std::optional<int64_t> parseDigits(std::string_view digits) {
    int64_t v = 0;
    for (char c : digits) {
        const int d = c - '0';
        if (v > (kMaxInt64 - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

void appendPositive(std::vector<int64_t>& out, std::string_view digits) {
    if (auto n = parseDigits(digits); n && *n > 0) out.push_back(*n);
}

// Every non-overlapping "a <sep> b", left to right. A regular-expression search would try later
// starts inside a digit run too, but those all see the same tail, so trying each run once suffices.
std::vector<int64_t> ranges(std::string_view t) {
    std::vector<int64_t> out;
    std::size_t pos = 0;
    while (pos < t.size()) {
        if (!isDigit(t[pos])) {
            pos++;
            continue;
        }
        const std::size_t aEnd = digitsEnd(t, pos);
        const std::size_t sepAt = spacesEnd(t, aEnd);
        const std::size_t sep = separatorAt(t, sepAt);
        const std::size_t bStart = sep ? spacesEnd(t, sepAt + sep) : 0;
        if (!sep || !digitAt(t, bStart)) {
            pos = aEnd;
            continue;
        }
        const std::size_t bEnd = digitsEnd(t, bStart);
        auto s = parseDigits(t.substr(pos, aEnd - pos));
        auto e = parseDigits(t.substr(bStart, bEnd - bStart));
        if (s && e && *s > 0 && *e >= *s && *e - *s < kMaxRangeSpan) {
            // Counted, so an end at the top of the int64 range cannot overflow a bound.
            const int64_t count = *e - *s + 1;
            for (int64_t i = 0; i < count; i++) out.push_back(*s + i);
        }
        pos = bEnd;
    }
    return out;
}

// The first run of two or more digit groups joined by what `next` accepts; `next` answers where
// the following group starts, or nothing. Only the groups above 0 are kept.
std::vector<int64_t> firstJoined(std::string_view t,
                                 const std::function<std::optional<std::size_t>(std::size_t)>& next) {
    std::size_t pos = 0;
    while (pos < t.size()) {
        if (!isDigit(t[pos])) {
            pos++;
            continue;
        }
        std::vector<std::string_view> groups;
        std::size_t end = digitsEnd(t, pos);
        groups.push_back(t.substr(pos, end - pos));
        while (auto start = next(end)) {
            const std::size_t groupEnd = digitsEnd(t, *start);
            groups.push_back(t.substr(*start, groupEnd - *start));
            end = groupEnd;
        }
        if (groups.size() >= 2) {
            std::vector<int64_t> out;
            for (auto g : groups) appendPositive(out, g);
            return out;
        }
        pos = end;
    }
    return {};
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t at = text.find(from, pos);
        if (at == std::string_view::npos) break;
        out.append(text.substr(pos, at - pos));
        out.append(to);
        pos = at + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

// "%03d".
std::string machineNo(int64_t n) {
    std::string s = util::FormatNumber(n);
    if (s.size() < 3) s.insert(0, 3 - s.size(), '0');
    return s;
}

}  // namespace

int64_t extractNumber(std::string_view text) {
    int64_t v = 0;
    for (char c : text) {
        if (!isDigit(c)) continue;
        const int d = c - '0';
        v = v > (kMaxInt64 - d) / 10 ? kMaxInt64 : v * 10 + d;
    }
    return v;
}

std::vector<int64_t> extractNumberRange(std::string_view text) {
    if (auto r = ranges(text); !r.empty()) return r;

    auto underscores = [text](std::size_t p) -> std::optional<std::size_t> {
        if (p < text.size() && text[p] == '_' && digitAt(text, p + 1)) return p + 1;
        return std::nullopt;
    };
    if (auto r = firstJoined(text, underscores); !r.empty()) return r;

    const std::string commaText = replaceAll(text, kFullwidthComma, ",");
    const std::string_view ct = commaText;
    auto commas = [ct](std::size_t p) -> std::optional<std::size_t> {
        std::size_t q = spacesEnd(ct, p);
        if (q >= ct.size() || ct[q] != ',') return std::nullopt;
        q = spacesEnd(ct, q + 1);
        if (!digitAt(ct, q)) return std::nullopt;
        return q;
    };
    if (auto r = firstJoined(ct, commas); !r.empty()) return r;

    auto blanks = [text](std::size_t p) -> std::optional<std::size_t> {
        std::size_t q = spacesEnd(text, p);
        if (q == p || !digitAt(text, q)) return std::nullopt;
        return q;
    };
    if (auto r = firstJoined(text, blanks); !r.empty()) return r;

    for (std::size_t pos = 0; pos < text.size(); pos++) {
        if (!isDigit(text[pos])) continue;
        std::vector<int64_t> out;
        appendPositive(out, text.substr(pos, digitsEnd(text, pos) - pos));
        return out;
    }
    return {};
}

AutoBindResult App::autoBind(BindingKind kind) {
    const bool light = kind == BindingKind::Light;
    logger::Info(light ? "灯光一键配置开始" : "一键配置导入开始");

    const auto computers = config::GetKnownComputers();
    if (computers.empty()) return AutoBindResult{false, 0, 0, {}, "没有已导入的计算机"};

    struct Target {
        std::string roomNo;
        std::string roomName;
        std::string text;  // what announces the room's numbers
    };
    std::vector<Target> targets;
    if (light) {
        for (const auto& r : config::GetLightRooms()) {
            const bool named = !r.Devices.empty() && !r.Devices.front().DeviceName.empty();
            targets.push_back({r.RoomNo, r.RoomName, named ? r.Devices.front().DeviceName : r.RoomName});
        }
        if (targets.empty()) return AutoBindResult{false, 0, 0, {}, "没有灯光房间配置"};
    } else {
        for (const auto& r : config::Get()->Rooms) targets.push_back({r.RoomNo, r.RoomName, r.RoomName});
        if (targets.empty()) return AutoBindResult{false, 0, 0, {}, "没有房间配置"};
    }

    // Later entries win: of several computers with one number, the one seen least recently.
    std::map<int64_t, std::string> byNumber;
    for (const auto& c : computers) {
        if (int64_t n = extractNumber(c.ComputerName); n > 0) byNumber[n] = c.ComputerName;
    }
    logger::Info("解析计算机号", Json{{"count", byNumber.size()}});

    AutoBindResult result;
    result.Success = true;
    for (const auto& t : targets) {
        const auto numbers = extractNumberRange(t.text);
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
            if (!stored) continue;
            detail.MachineNos.push_back(machineNo(n));
            result.BoundCount++;
        }
        if (!detail.MachineNos.empty()) {
            result.Details.push_back(std::move(detail));
            result.RoomCount++;
        }
    }
    logger::Success(light ? "灯光一键配置完成" : "一键配置导入完成",
                    Json{{"boundCount", result.BoundCount}, {"roomCount", result.RoomCount}});

    syncBindings(kind);

    auto sc = scanner();
    if (sc && sc->IsRunning() && (light || result.BoundCount > 0)) {
        sc->ReloadMappings();
        logger::Info(light ? "灯光一键配置完成，已刷新scanner映射" : "空调一键配置完成，已刷新scanner映射");
    }
    return result;
}

AutoBindResult App::AutoBindMachines() {
    return guardOperation(
        "AutoBindMachines", [&] { return autoBind(BindingKind::Ac); },
        [](const std::string& text) {
            return AutoBindResult{false, 0, 0, {}, text};
        });
}

AutoBindResult App::AutoBindLightMachines() {
    return guardOperation(
        "AutoBindLightMachines", [&] { return autoBind(BindingKind::Light); },
        [](const std::string& text) {
            return AutoBindResult{false, 0, 0, {}, text};
        });
}

void addAutoBindingBindings(BindingTable& b) {
    b["AutoBindMachines"] = [](App& a, const Json&) { return Json(ToJson(a.AutoBindMachines())); };
    b["AutoBindLightMachines"] = [](App& a, const Json&) { return Json(ToJson(a.AutoBindLightMachines())); };
}

}  // namespace velquon::app
