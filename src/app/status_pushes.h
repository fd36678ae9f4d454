#pragma once

#include <string>

#include "config/config.h"
#include "util/json.h"

namespace velquon::app {

// AC_STATUS_PUSH for a room from a state report.
util::Json buildAcStatusPush(config::Store& config, const std::string& roomNo, const util::Json& device);

}  // namespace velquon::app
