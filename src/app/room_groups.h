#pragma once

#include <string>

namespace velquon::app {

// "group_" and Unix nanoseconds, never repeating within the process.
std::string newRoomGroupID();

}  // namespace velquon::app
