#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/light.h"

namespace velquon::app {

// Seconds of an automatic-on delay text; negative means no automatic switching on.
int64_t parseDelayToSeconds(const std::string& text);

// The switch positions that the presence automation turns on or off in a room of switchCount switches.
std::vector<std::string> getAutoOnSwitchesForLight(const config::LightSettings& settings,
                                                   std::size_t switchCount);
std::vector<std::string> getAutoOffSwitchesForLight(const config::LightSettings& settings,
                                                    std::size_t switchCount);

}  // namespace velquon::app
