#pragma once

#include <string>

#include "util/json.h"

namespace velquon::app {

// AC_STATUS_PUSH for a room from a state report.
util::Json buildAcStatusPush(const std::string& roomNo, const util::Json& device);

}  // namespace velquon::app
