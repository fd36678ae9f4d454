/*
 * The running version's name and code. Offers are judged newer by kVersionCode alone.
 */
#pragma once

#include <cstdint>

namespace velquon::app {

inline constexpr const char* kVersion = "1.1.67";
inline constexpr int64_t kVersionCode = 10167;

}  // namespace velquon::app
