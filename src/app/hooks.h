#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/json.h"

namespace velquon::scanner {
class Scanner;
}

namespace velquon::app {

// Raises an event in the page; a no-op while no window is shown.
using EmitEvent = std::function<void(const std::string& event, const util::Json& payload)>;

// The presence scanner the application runs now; null while none runs.
using ScannerSource = std::function<std::shared_ptr<scanner::Scanner>()>;

}  // namespace velquon::app
