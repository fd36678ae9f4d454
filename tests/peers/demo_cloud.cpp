/*
 * Edits a CafeFixture's device and light-room JSON in place when a backend command arrives or a
 * change is made at the unit itself. It then returns the entity object as it now stands, or
 * nothing when the input names no known entity or carries no usable change. Both entry points look
 * up the entity by its entity_id among the fixture's devices. They then split on whether that id
 * begins with "switch.". Switches go through setSwitch, which also copies the new state into every
 * light room that lists the switch. Any other entity is treated as a climate unit whose mode,
 * temperature and fan mode live in "attributes".
 */
#include "peers/demo_cloud.h"

namespace velquon::peers {

using Json = util::Json;

namespace {

// rfind from position 0 only tests the prefix, so "switch.lobby" matches and "myswitch.x" does
// not.
bool isSwitch(const std::string& entityId) { return entityId.rfind("switch.", 0) == 0; }

// Returns a pointer into cafe.devices, so writes through it change the fixture. If two entries
// share an id, the first one wins. The result is null when devices is not an array or no entry
// carries this entity_id.
Json* findEntity(CafeFixture& cafe, const std::string& entityId) {
    if (!cafe.devices.is_array()) return nullptr;
    for (Json& e : cafe.devices) {
        if (util::GetString(e, "entity_id") == entityId) return &e;
    }
    return nullptr;
}

// A climate entity reports its mode as its state; "off" is both.
void setMode(Json& entity, const std::string& mode) {
    entity["state"] = mode;
    entity["attributes"]["hvac_mode"] = mode;
}

// Returns a copy of the entity after the change. SetLightFigures is handed only the rooms that
// actually list this switch, once per room, even if the room lists the switch more than once.
Json setSwitch(CafeFixture& cafe, Json& entity, const std::string& state) {
    entity["state"] = state;
    // The light rooms carry each switch's state too, so a later get_light_rooms agrees.
    const std::string id = entity["entity_id"].get<std::string>();
    if (cafe.lightRooms.is_array()) {
        for (Json& room : cafe.lightRooms) {
            // Rooms without a devices array are skipped rather than created.
            if (!room.contains("devices") || !room["devices"].is_array()) continue;
            bool holds = false;
            for (Json& d : room["devices"]) {
                if (util::GetString(d, "entity_id") != id) continue;
                d["state"] = state;
                holds = true;
            }
            if (holds) SetLightFigures(room);
        }
    }
    return entity;
}

// Makes attributes an object before writing into it, so a missing attributes field may be replaced
// by an empty object even when the action is then rejected. An unknown action or a missing
// required parameter returns nullopt.
std::optional<Json> applyClimateAction(Json& entity, const std::string& action, const Json& params) {
    if (!entity["attributes"].is_object()) entity["attributes"] = Json::object();
    if (action == "turn_off") {
        setMode(entity, "off");
    } else if (action == "set_hvac_mode") {
        auto mode = util::GetString(params, "hvac_mode");
        if (!mode || mode->empty()) return std::nullopt;
        setMode(entity, *mode);
        if (auto t = util::GetNumber(params, "temperature"))
            entity["attributes"]["temperature"] = util::Number(*t);
    } else if (action == "set_temperature") {
        auto t = util::GetNumber(params, "temperature");
        if (!t) return std::nullopt;
        entity["attributes"]["temperature"] = util::Number(*t);
    } else if (action == "set_fan_mode") {
        auto fan = util::GetString(params, "fan_mode");
        if (!fan) return std::nullopt;
        entity["attributes"]["fan_mode"] = *fan;
    } else {
        return std::nullopt;
    }
    return entity;
}

}  // namespace

// Expects {type, data:{entity_id, action, params}}. A message without a data object, or naming no
// known entity, returns nullopt before the type is even checked.
std::optional<Json> ApplyCommand(CafeFixture& cafe, const Json& message) {
    const std::string type = util::GetString(message, "type").value_or("");
    const Json* data = util::GetObject(message, "data");
    if (!data) return std::nullopt;
    const std::string id = util::GetString(*data, "entity_id").value_or("");
    const std::string action = util::GetString(*data, "action").value_or("");
    Json* entity = findEntity(cafe, id);
    if (!entity) return std::nullopt;

    // light_control reaches only switches, and only with turn_on or turn_off.
    if (type == "light_control") {
        if (!isSwitch(id)) return std::nullopt;
        if (action == "turn_on") return setSwitch(cafe, *entity, "on");
        if (action == "turn_off") return setSwitch(cafe, *entity, "off");
        return std::nullopt;
    }
    // control reaches only non-switch entities. A missing params object becomes an empty one, so
    // turn_off needs no params.
    if (type != "control" || isSwitch(id)) return std::nullopt;
    const Json* params = util::GetObject(*data, "params");
    return applyClimateAction(*entity, action, params ? *params : Json::object());
}

// error is written only on failure, and the fixture is left untouched in every failure path except
// a climate change.
std::optional<Json> ApplyRemoteChange(CafeFixture& cafe, const Json& change, std::string& error) {
    if (!change.is_object()) {
        error = "change is not an object";
        return std::nullopt;
    }
    const std::string id = util::GetString(change, "entity_id").value_or("");
    Json* entity = findEntity(cafe, id);
    if (!entity) {
        error = "unknown entity: " + id;
        return std::nullopt;
    }
    auto state = util::GetString(change, "state");
    if (isSwitch(id)) {
        // An absent state is rejected too, because an empty optional compares unequal to "on" and
        // to "off".
        if (state != "on" && state != "off") {
            error = "a switch takes state on or off";
            return std::nullopt;
        }
        return setSwitch(cafe, *entity, *state);
    }

    auto mode = util::GetString(change, "hvac_mode");
    auto temperature = util::GetNumber(change, "temperature");
    auto fan = util::GetString(change, "fan_mode");
    // Rejects an empty hvac_mode or state, and a change with none of the four fields. A fan_mode
    // alone is enough, for example {"entity_id":"climate.x","fan_mode":"low"}.
    if ((mode && mode->empty()) || (state && state->empty()) || (!mode && !state && !temperature && !fan)) {
        error = "nothing to change";
        return std::nullopt;
    }
    if (!entity->contains("attributes") || !(*entity)["attributes"].is_object())
        (*entity)["attributes"] = Json::object();
    // hvac_mode takes precedence over state: {"state":"cool","hvac_mode":"heat"} sets both state
    // and hvac_mode to heat.
    if (mode || state) setMode(*entity, mode ? *mode : *state);
    if (temperature) (*entity)["attributes"]["temperature"] = util::Number(*temperature);
    if (fan) (*entity)["attributes"]["fan_mode"] = *fan;
    return *entity;
}

}  // namespace velquon::peers
