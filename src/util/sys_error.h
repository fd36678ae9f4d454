#pragma once

#include <string>
#include <string_view>

namespace velquon::util {

// The system's text for an errno value (thread-safe).
std::string ErrnoText(int err);

// "<op> <path>: <errno text>", the form of every file error the program reports.
std::string SysErrorText(std::string_view op, std::string_view path, int err);

}  // namespace velquon::util
