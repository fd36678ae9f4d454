#pragma once

#include <string_view>

namespace velquon::updater {

// The bytes of the updater program, built into the controller; empty when none was built.
std::string_view CarriedUpdater();

}  // namespace velquon::updater
