#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velquon::testing {

// One descriptor of a child, set up in order before its program runs: a file opened with the
// flags, or a descriptor of ours duplicated.
struct ChildFd {
    int target = -1;
    std::string path;
    int flags = 0;
    int from = -1;

    static ChildFd Open(int target, std::string path, int flags) {
        return {target, std::move(path), flags, -1};
    }
    static ChildFd Dup(int target, int from) { return {target, "", 0, from}; }
};

struct ChildOptions {
    std::vector<ChildFd> fds;
    // The child's environment; nothing: ours.
    std::optional<std::vector<std::string>> env;
    // A process group of its own, whose id is the child's: one signal to it reaches the child's own
    // children too.
    bool ownGroup = false;
};

struct StartedChild {
    pid_t pid = -1;
    int error = 0;  // errno of what failed when pid is -1
    explicit operator bool() const { return pid > 0; }
};

// Starts argv[0] (a path; no search) with argv. The child is killed when the thread that started it
// ends, so however a test binary ends (a crash, a kill, a failed assertion that skips its clean-up)
// nothing it started outlives it. Tests start children from their main thread. The answer comes
// once the program runs, or with the error that kept it from running.
StartedChild StartChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

// SIGKILL to the child (and to its group when it has one of its own), then reaps it.
void KillChild(pid_t pid, bool group = false);

// SIGTERM to the child, and SIGKILL when it has not ended within the bound; reaps it either way.
// Answers its exit status, or -1 when it had to be killed or ended by a signal.
int StopChild(pid_t pid, std::chrono::milliseconds bound);

}  // namespace velquon::testing
