#pragma once

#include <functional>
#include <string>

#include "util/json.h"

namespace velquon::app {

// Raises an event in the page; a no-op while no window is shown.
using EmitEvent = std::function<void(const std::string& event, const util::Json& payload)>;

}  // namespace velquon::app
