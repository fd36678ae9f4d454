#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace velquon::platform {

// What the program needs of its own process and of the children it hands over to.
class Process {
public:
    virtual ~Process() = default;

    // The running program's executable as the system names it.
    virtual util::Result<std::string> ExecutablePath() = 0;
    // The path with every symbolic link in it resolved.
    virtual util::Result<std::string> ResolveLinks(const std::string& path) = 0;
    virtual int64_t CurrentPid() = 0;
    // Starts argv[0] with argv (no shell, no search path) and does not wait for it: a new
    // session, standard streams on /dev/null, no inherited descriptors, default signal handling.
    // Answers the child's process id.
    virtual util::Result<int64_t> SpawnDetached(const std::vector<std::string>& argv) = 0;
    // Returns at once; after the delay a thread of its own ends the process with the status,
    // without running destructors (other threads may still be live).
    virtual void ExitAfter(std::chrono::milliseconds delay, int status) = 0;
};

// The system's implementation, process-wide.
Process& SystemProcess();

}  // namespace velquon::platform
