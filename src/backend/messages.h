/*
 * Builds the JSON bodies of the two command messages. The control body always carries a params
 * key, whatever params holds; the light body never has one.
 */
#pragma once

#include <string>

#include "util/json.h"

namespace velquon::backend {

// The two command messages for the backend.
inline util::Json ControlMessage(const std::string& entityId, const std::string& action, util::Json params) {
    return util::Json{{"type", "control"},
                      {"data", {{"entity_id", entityId}, {"action", action}, {"params", std::move(params)}}}};
}

inline util::Json LightControlMessage(const std::string& entityId, const std::string& action) {
    return util::Json{{"type", "light_control"}, {"data", {{"entity_id", entityId}, {"action", action}}}};
}

}  // namespace velquon::backend
