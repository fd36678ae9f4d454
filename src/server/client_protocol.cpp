/*
 * Turns client-PC message text into a WSCommand and builds the JSON the controller pushes back.
 * DecodeCommand first tries a hand-written reader for flat objects of plain texts and nulls, and
 * hands anything else to DecodeCommandTree, which walks the parsed tree through the same
 * key-to-member table. ClientTexts caches serialized light settings, the machine-to-room map and a
 * bindings map behind one mutex, and rebuilds an entry only when the model object, its version or
 * the bindings pointer changes. LightRoomLookup finds a PC's light room from its seat first and
 * from its computer-name binding second.
 */
#include "server/client_protocol.h"

#include <limits>
#include <mutex>

#include "config/config.h"
#include "config/user_data.h"
#include "logger/logger.h"
#include "util/thread_annotations.h"

namespace velquon::server {

using util::Json;

namespace {

// Pairs a JSON key with the WSCommand member it fills; the pointer-to-member lets both decoders
// share one table.
struct TextMember {
    const char* key;
    std::optional<std::string> WSCommand::*field;
};

// Every text member of WSCommand; step is the only numeric member, and both decoders handle it
// apart from this table. Adding a text member here is enough for both decoders to read it.
constexpr TextMember kTextMembers[] = {
    {"cmd", &WSCommand::cmd},
    {"clientId", &WSCommand::clientId},
    {"machineNo", &WSCommand::machineNo},
    {"seatNo", &WSCommand::seatNo},
    {"computerName", &WSCommand::computerName},
    {"ip", &WSCommand::ip},
    {"roomNo", &WSCommand::roomNo},
    {"requestId", &WSCommand::requestId},
    {"direction", &WSCommand::direction},
    {"power", &WSCommand::power},
    {"mode", &WSCommand::mode},
    {"fanSpeed", &WSCommand::fanSpeed},
    {"entityId", &WSCommand::entityId},
    {"action", &WSCommand::action},
};

Json colJson(const config::ColSettings& c) {
    return Json{{"autoOnSwitches", c.AutoOnSwitches},
                {"autoOffSwitches", c.AutoOffSwitches},
                {"visibleSwitches", c.VisibleSwitches},
                {"controllableSwitches", c.ControllableSwitches}};
}

// For each layout size from 1 to kSwitchLayouts, maps every key of that layout to its configured
// name. A layout with fewer names than keys gets empty texts for the rest, and names beyond the
// key count are ignored.
Json switchNamesJson(const config::SwitchNames& n) {
    Json out = Json::object();
    for (std::size_t size = 1; size <= config::kSwitchLayouts; ++size) {
        const auto& keys = config::SwitchLayouts()[size].Keys;
        Json col = Json::object();
        for (std::size_t i = 0; i < keys.size(); ++i) col[keys[i]] = i < n[size].size() ? n[size][i] : "";
        out["col" + std::to_string(size)] = std::move(col);
    }
    return out;
}

}  // namespace

namespace {

// Linear search of the table; returns null for any key not in it, so the caller skips unknown
// keys.
std::optional<std::string> WSCommand::*textMember(std::string_view key) {
    for (const TextMember& m : kTextMembers) {
        if (key == m.key) return m.field;
    }
    return nullptr;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads `{"key":"text" or null, ...}` with texts that need no unescaping (their bytes are their
// value). Answers false at the first thing outside that form; the tree decoder then reads the whole
// message, so answers and errors stay its own. Duplicate keys: the last one counts, as in the tree.
bool decodeFlat(std::string_view text, WSCommand& c) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < n && isJsonSpace(text[i])) i++;
    };
    // Accepts a quoted text only if its closing quote comes before any backslash. A backslash
    // means an escape, so the whole message falls back to the tree decoder; for example "a\"b"
    // stops at the backslash and fails. The view points into the input, so nothing is copied until
    // emplace.
    auto plainText = [&](std::string_view& out) {
        if (i >= n || text[i] != '"') return false;
        const std::size_t start = i + 1;
        const std::size_t end = text.find_first_of("\"\\", start);
        if (end == std::string_view::npos || text[end] != '"') return false;
        out = text.substr(start, end - start);
        if (!util::IsPlainJsonText(out)) return false;
        i = end + 1;
        return true;
    };
    skipSpace();
    if (i >= n || text[i] != '{') return false;
    i++;
    skipSpace();
    // An empty object decodes to a command with every member missing.
    if (i < n && text[i] == '}') {
        i++;
    } else {
        for (;;) {
            std::string_view key;
            std::string_view value;
            if (!plainText(key)) return false;
            skipSpace();
            if (i >= n || text[i] != ':') return false;
            i++;
            skipSpace();
            bool isNull = false;
            // null is matched by its four bytes alone; anything glued to it, such as nullx, fails
            // at the separator check below.
            if (text.substr(i, 4) == "null") {
                isNull = true;
                i += 4;
            } else if (!plainText(value)) {
                return false;
            }
            // The flat form carries no numbers, so a step that is not null is left to the tree
            // decoder, which reads numbers and reports type errors itself.
            if (key == "step") {
                if (!isNull) return false;
                c.step.reset();
            } else if (auto field = textMember(key)) {
                if (isNull) {
                    (c.*field).reset();
                } else {
                    (c.*field).emplace(value);
                }
            }
            skipSpace();
            if (i < n && text[i] == ',') {
                i++;
                skipSpace();
                continue;
            }
            if (i < n && text[i] == '}') {
                i++;
                break;
            }
            // Anything other than a comma or a closing brace after a value sends the message to
            // the tree decoder.
            return false;
        }
    }
    skipSpace();
    // Any bytes after the closing brace other than whitespace fail the fast path.
    return i == n;
}

}  // namespace

std::optional<WSCommand> DecodeCommand(std::string_view text, std::string& error) {
    WSCommand c;
    // On failure the partly filled c is dropped and the tree decoder starts from an empty command,
    // so the fast path leaves no trace in the result.
    if (decodeFlat(text, c)) return c;
    return DecodeCommandTree(text, error);
}

std::optional<WSCommand> DecodeCommandTree(std::string_view text, std::string& error) {
    std::size_t offset = 0;
    auto parsed = util::ParseJson(text, offset);
    if (!parsed) {
        error = "invalid JSON at offset " + std::to_string(offset);
        return std::nullopt;
    }
    WSCommand c;
    // A bare JSON null decodes to an empty command rather than an error.
    if (parsed->is_null()) return c;
    if (!parsed->is_object()) {
        error = "message is not a JSON object";
        return std::nullopt;
    }
    for (const TextMember& m : kTextMembers) {
        const Json* v = util::GetMember(*parsed, m.key);
        // Missing and null members stay unset. Any other non-text value rejects the message, and
        // the error names only the key.
        if (!v || v->is_null()) continue;
        if (!v->is_string()) {
            error = std::string(m.key) + " is not a text";
            return std::nullopt;
        }
        c.*m.field = v->get<std::string>();
    }
    if (const Json* step = util::GetMember(*parsed, "step"); step && !step->is_null()) {
        // Unsigned integers above the int64 maximum, such as 9223372036854775808, are refused
        // here, because the cast below would turn them negative.
        if (step->is_number_unsigned()) {
            if (step->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                error = "step is out of range";
                return std::nullopt;
            }
            c.step = static_cast<int64_t>(step->get<uint64_t>());
        } else if (step->is_number_integer()) {
            c.step = step->get<int64_t>();
        } else {
            // A fraction such as 1.5 and a non-number such as a text get different error messages.
            error = step->is_number() ? "step is not a whole number" : "step is not a number";
            return std::nullopt;
        }
    }
    return c;
}

std::string getModeText(const std::string& mode) {
    static const std::map<std::string, std::string> texts = {
        {"cool", "制冷"}, {"heat", "制热"}, {"auto", "自动"}, {"dry", "除湿"}, {"fan_only", "送风"}};
    auto it = texts.find(mode);
    // An unknown mode is shown as a fixed prefix followed by the raw mode text, while an unknown
    // fan speed below is shown unchanged.
    return it != texts.end() ? it->second : "模式" + mode;
}

std::string getFanSpeedText(const std::string& speed) {
    static const std::map<std::string, std::string> texts = {
        {"low", "低速"}, {"medium", "中速"}, {"high", "高速"}, {"auto", "自动"}};
    auto it = texts.find(speed);
    return it != texts.end() ? it->second : speed;
}

void AddLightSettingsMembers(Json& out, const config::LightSettings& settings) {
    out["switchNames"] = switchNamesJson(settings.SwitchNames);
    for (std::size_t size = 1; size <= config::kSwitchLayouts; ++size) {
        // Each column's settings go under col1, col2 and so on, the same keys switchNamesJson uses
        // for the layout sizes.
        out["col" + std::to_string(size)] = colJson(settings.Cols[size]);
    }
}

namespace {

// Copies the map into a JSON object and renders it in the logger's format.
std::string machineMapText(const std::map<std::string, std::string>& map) {
    Json j = Json::object();
    for (const auto& [k, v] : map) j[k] = v;
    return logger::FormatData(j);
}

}  // namespace

// Reads the cached entry under the lock and builds outside it, so building does not block other
// connections. A hit needs the same model object and an unchanged LightSettingsVersion. Two
// callers that miss together each build, and whichever stores last stays cached.
std::shared_ptr<const LightSettingsText> ClientTexts::LightSettings(const config::LightModel& light) {
    std::shared_ptr<const LightSettingsText> current;
    {
        util::MutexLock lock(mu_);
        current = lightSettings_;
    }
    if (current && current->model == &light && current->version == light.LightSettingsVersion())
        return current;
    auto built = std::make_shared<LightSettingsText>();
    built->model = &light;
    // built->version is passed along with the read, and later calls compare it with
    // LightSettingsVersion().
    const auto settings = light.GetLightSettings(built->version);
    Json members = Json::object();
    AddLightSettingsMembers(members, *settings);
    // Joins the six column members into one comma-separated fragment, such as
    // "col1":{...},"col2":{...}, which a registration reply can take as ready-made text.
    for (const char* col : {"col1", "col2", "col3", "col4", "col5", "col6"}) {
        if (!built->cols.empty()) built->cols += ',';
        built->cols += '"';
        built->cols += col;
        built->cols += "\":";
        built->cols += util::Dump(members[col]);
    }
    built->switchNames = util::Dump(members["switchNames"]);
    util::MutexLock lock(mu_);
    lightSettings_ = built;
    return built;
}

std::shared_ptr<const std::string> ClientTexts::LightMachineMap(const config::LightModel& light) {
    std::shared_ptr<const MachineMapText> current;
    {
        util::MutexLock lock(mu_);
        current = machineMap_;
    }
    // Same rebuild rule as LightSettings, keyed on the model object and its layout version.
    if (!current || current->model != &light || current->layout != light.LightLayoutVersion()) {
        auto built = std::make_shared<MachineMapText>();
        built->model = &light;
        built->text = machineMapText(*light.GetLightMachineToRoom(built->layout));
        util::MutexLock lock(mu_);
        machineMap_ = built;
        current = std::move(built);
    }
    // The aliasing constructor points at the text while sharing ownership of the whole cached
    // entry, so a later rebuild cannot free the text under a caller.
    return std::shared_ptr<const std::string>(current, &current->text);
}

std::shared_ptr<const std::string> ClientTexts::Bindings(
    const std::shared_ptr<const std::map<std::string, std::string>>& bindings) {
    std::shared_ptr<const BindingsText> current;
    {
        util::MutexLock lock(mu_);
        current = bindings_;
    }
    // Compared by pointer, not by content: a new map object with equal content still causes one
    // rebuild. A null pointer is rendered as an empty object.
    if (!current || current->bindings != bindings) {
        auto built = std::make_shared<BindingsText>();
        built->bindings = bindings;
        built->text = bindings ? machineMapText(*bindings) : machineMapText({});
        util::MutexLock lock(mu_);
        bindings_ = built;
        current = std::move(built);
    }
    return std::shared_ptr<const std::string>(current, &current->text);
}

Json BuildAcSettingsUpdate(config::Store& config) {
    // Without a stored configuration the limits fall back to 16 and 30, and the five mode flags
    // are left out.
    const bool haveAc = config.Exists();
    const config::ConfigPtr cfgSnapshot = config.Get();
    const config::Config& cfg = *cfgSnapshot;
    const config::AcSettings& s = cfg.AcSettings;
    // roomName and clientDisplayText carry the same value.
    Json m{{"cmd", "AC_SETTINGS_UPDATE"},
           {"minTemp", haveAc ? s.ClientMinTemp : int64_t{16}},
           {"maxTemp", haveAc ? s.ClientMaxTemp : int64_t{30}},
           {"roomName", cfg.ClientDisplayText},
           {"clientDisplayText", cfg.ClientDisplayText}};
    if (haveAc) {
        m["heatModeDisabled"] = s.HeatModeDisabled;
        m["fanOnlyDisabled"] = s.FanOnlyDisabled;
        m["autoModeDisabled"] = s.AutoModeDisabled;
        m["dryModeDisabled"] = s.DryModeDisabled;
        m["coolModeDisabled"] = s.CoolModeDisabled;
    }
    return m;
}

Json BuildLightSettingsUpdate(config::LightModel& light) {
    Json m{{"cmd", "LIGHT_SETTINGS_UPDATE"}};
    AddLightSettingsMembers(m, *light.GetLightSettings());
    return m;
}

Json BuildMappingChanged(const std::string& action) {
    // Any action other than config_loaded, including added and removed, gets the second text.
    const char* msg = action == "config_loaded" ? "配置已加载，请重新注册" : "机器映射已变更，请重新注册";
    return Json{{"cmd", "MAPPING_CHANGED"}, {"action", action}, {"msg", msg}};
}

// Delegates with no bindings, so RoomOf reads them only when a computer name is needed.
LightRoomLookup::LightRoomLookup(config::LightModel& light) : LightRoomLookup(light, nullptr) {}

LightRoomLookup::LightRoomLookup(config::LightModel& light, Bindings bindings)
    : machineToRoom_(light.GetLightMachineToRoom()), bindings_(std::move(bindings)) {
    const auto rooms = light.GetLightRooms();
    for (const auto& r : *rooms) roomNos_.insert(r.RoomNo);
}

// The seat's room counts only if it is one of the current light rooms. Otherwise the computer-name
// binding decides. The bindings are read on the first call that gets this far with a non-empty
// name, and later calls reuse them. An empty binding, or one naming a room outside the light
// rooms, yields empty.
std::string LightRoomLookup::RoomOf(const client::ClientInfo& info) {
    if (auto it = machineToRoom_->find(info.SeatNo);
        it != machineToRoom_->end() && roomNos_.count(it->second)) {
        return it->second;
    }
    if (info.ComputerName.empty()) return "";
    if (!bindings_) bindings_ = config::LightComputerBindings();
    auto it = bindings_->find(info.ComputerName);
    if (it == bindings_->end() || it->second.empty() || !roomNos_.count(it->second)) return "";
    return it->second;
}

// Empty fields never match, even when identifiers contains the empty text.
bool MatchesIdentifiers(const client::ClientInfo& info, const std::set<std::string>& identifiers) {
    return (!info.SeatNo.empty() && identifiers.count(info.SeatNo)) ||
           (!info.ComputerName.empty() && identifiers.count(info.ComputerName));
}

}  // namespace velquon::server
