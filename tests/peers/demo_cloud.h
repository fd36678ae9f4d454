#pragma once

#include <optional>
#include <string>

#include "peers/cafe_fixture.h"
#include "util/json.h"

namespace velquon::peers {

// The fixture cafe as a living cafe: its units and switches change when they are commanded, or when
// someone uses a unit's own remote or a wall panel, and report the new state as a real unit would.

// Applies one `control` or `light_control` message to the cafe. Answers the entity object the unit
// then reports (the `data` of a `state_update`), or nothing when no known unit takes the command.
std::optional<util::Json> ApplyCommand(CafeFixture& cafe, const util::Json& message);

// A change made at the unit itself: an object with `entity_id` and any of `state`, `hvac_mode`,
// `temperature`, `fan_mode` (a switch takes `state` "on" or "off"). Answers the reported entity
// object, or nothing with the reason in `error`.
std::optional<util::Json> ApplyRemoteChange(CafeFixture& cafe, const util::Json& change, std::string& error);

}  // namespace velquon::peers
