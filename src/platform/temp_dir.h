#pragma once

#include <string>

namespace velquon::platform {

// The system's folder for temporary files: TMPDIR when set and not empty, else /tmp.
std::string TempDir();

// The folder joined with a file name.
std::string JoinPath(const std::string& folder, const std::string& name);

}  // namespace velquon::platform
