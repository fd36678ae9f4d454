/*
 * Linux implementation of Process. It reads the executable path from /proc/self/exe, resolves
 * links with realpath, starts detached children with posix_spawn and ends the process later from a
 * detached thread. SpawnSetup owns the spawn attribute and file-action objects for one spawn, so
 * they are destroyed on every return path. SpawnDetached builds a SpawnSetup, calls Prepare and
 * retries posix_spawn while the executable is briefly busy. SystemProcess hands out one
 * function-local instance.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "logger/logger.h"
#include "platform/process.h"
#include "util/sys_error.h"

extern char** environ;

namespace velquon::platform {

namespace {

// A descriptor opened for writing by another thread's fork can make exec of a freshly written
// file fail for a moment.
constexpr int kTextBusyRetries = 10;
constexpr auto kTextBusyPause = std::chrono::milliseconds(50);

class SpawnSetup {
public:
    // Each init here is paired with a destroy in the destructor, so a SpawnSetup never outlives
    // its objects.
    SpawnSetup() {
        posix_spawnattr_init(&attr_);
        posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Asks for a new session, an empty signal mask, default handling of every signal, the three
    // standard streams reopened on /dev/null, and every descriptor from 3 upward closed in the
    // child. It stops at the first nonzero error number and answers it, 0 when all steps succeed.
    int Prepare() {
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        int rc = posix_spawnattr_setflags(
            &attr_, static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
        if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
        if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
        if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
        if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
        if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        return rc;
    }

    posix_spawnattr_t* attr() { return &attr_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }

private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

class LinuxProcess : public Process {
public:
    util::Result<std::string> ExecutablePath() override {
        // readlink neither terminates nor reports truncation, so a result that fills the buffer is
        // read again into a buffer twice the size. For a 300-byte path, the first call fills all
        // 256 bytes, and the second answers 300 into 512.
        std::string buf(256, '\0');
        for (;;) {
            ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
            if (n < 0) return util::Error::Failed(util::SysErrorText("readlink", "/proc/self/exe", errno));
            if (static_cast<std::size_t>(n) < buf.size()) {
                buf.resize(static_cast<std::size_t>(n));
                return buf;
            }
            buf.resize(buf.size() * 2);
        }
    }

    util::Result<std::string> ResolveLinks(const std::string& path) override {
        // With a null buffer realpath allocates the result with malloc, so it is copied out and
        // freed.
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved) return util::Error::Failed(util::SysErrorText("realpath", path, errno));
        std::string out(resolved);
        std::free(resolved);
        return out;
    }

    int64_t CurrentPid() override { return static_cast<int64_t>(::getpid()); }

    util::Result<int64_t> SpawnDetached(const std::vector<std::string>& argv) override {
        if (argv.empty()) return util::Error::Failed("spawn: no program");
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        // posix_spawn takes non-const char pointers; the strings stay owned by argv for the whole
        // call.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);

        SpawnSetup setup;
        int rc = setup.Prepare();
        if (rc != 0) return util::Error::Failed(util::SysErrorText("spawn", argv[0], rc));
        pid_t pid = 0;
        // At most kTextBusyRetries + 1 = 11 calls, with a 50 ms pause only after ETXTBSY, so about
        // 500 ms of waiting at most. Any other result, success or another error, ends the loop at
        // once.
        for (int attempt = 0;; attempt++) {
            // posix_spawn returns its error number instead of setting errno, which is why rc is
            // what gets reported.
            rc = ::posix_spawn(&pid, argv[0].c_str(), setup.actions(), setup.attr(), args.data(), environ);
            if (rc != ETXTBSY || attempt >= kTextBusyRetries) break;
            std::this_thread::sleep_for(kTextBusyPause);
        }
        if (rc != 0) return util::Error::Failed(util::SysErrorText("spawn", argv[0], rc));
        return static_cast<int64_t>(pid);
    }

    void ExitAfter(std::chrono::milliseconds delay, int status) override {
        // _Exit skips destructors, atexit handlers and stdio flushing, so the logger and every C
        // stream are flushed by hand first.
        auto exitLater = [delay, status] {
            std::this_thread::sleep_for(delay);
            logger::Flush();
            std::fflush(nullptr);
            std::_Exit(status);
        };
        // If no thread can be created, the wait and the exit happen on the caller's thread, and
        // the call then blocks instead of returning.
        try {
            std::thread(exitLater).detach();
        } catch (...) {
            exitLater();
        }
    }
};

}  // namespace

Process& SystemProcess() {
    // Built on the first call; the language makes that initialisation thread-safe.
    static LinuxProcess process;
    return process;
}

}  // namespace velquon::platform
