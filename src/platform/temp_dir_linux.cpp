/*
 * Linux versions of the temporary-folder lookup and the path join. TempDir reads TMPDIR, and
 * JoinPath adds a slash only when the folder lacks one.
 */
#include <cstdlib>

#include "platform/temp_dir.h"

namespace velquon::platform {

std::string TempDir() {
    const char* dir = std::getenv("TMPDIR");
    if (dir && *dir) return dir;
    return "/tmp";
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

}  // namespace velquon::platform
