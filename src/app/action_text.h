#pragma once

#include <string>

#include "util/json.h"

namespace velquon::app {

// The operation-log wording of an air-conditioning command: its backend action and value.
std::string getActionText(const std::string& wsAction, const util::Json& value);

}  // namespace velquon::app
