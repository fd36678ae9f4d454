/*
 * Starts test child processes with fork and execve, setting their descriptors, environment and
 * process group, and stops or kills and reaps them. The parent builds every argv, envp and path
 * string before forking, so the child only makes async-signal-safe calls. A close-on-exec pipe
 * tells the parent how the start went. It reads end-of-file when exec closes the write end, or an
 * errno the child wrote before exiting with 127.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/wait.h"

extern char** environ;

namespace velquon::testing {

using namespace std::chrono_literals;

namespace {

// Tells the parent why the child could not run its program, and ends the child.
[[noreturn]] void failChild(int report) {
    // Saved first, since later calls could change errno; the write's result is ignored because the
    // child exits either way.
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
}

// Between fork and exec only async-signal-safe calls: everything the child needs is built first.
[[noreturn]] void runChild(char* const* argv, char* const* envp, const std::vector<ChildFd>& fds,
                           const std::vector<const char*>& paths, bool ownGroup, pid_t parent, int report) {
    auto fail = [report] { failChild(report); };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    // The parent may have ended before the line above: then no signal would ever come.
    if (::getppid() != parent) ::_exit(127);
    if (ownGroup && ::setpgid(0, 0) != 0) fail();
    // A blocked signal mask is kept across fork and exec, so the mask is emptied for the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Entries are applied in order, so a later entry may replace a descriptor an earlier one set.
    for (std::size_t i = 0; i < fds.size(); i++) {
        const ChildFd& f = fds[i];
        if (paths[i]) {
            // O_CLOEXEC keeps the temporary descriptor out of the program. When open already
            // returns target, the flag is cleared instead, because dup2 onto the same number
            // leaves the flag set.
            int fd = ::open(paths[i], f.flags | O_CLOEXEC, 0600);
            if (fd < 0) fail();
            if (fd != f.target) {
                if (::dup2(fd, f.target) < 0) fail();
                ::close(fd);
            } else if (::fcntl(fd, F_SETFD, 0) != 0) {
                fail();
            }
        } else if (f.from == f.target) {
            if (::fcntl(f.target, F_SETFD, 0) != 0) fail();
        } else if (::dup2(f.from, f.target) < 0) {
            fail();
        }
    }
    ::execve(argv[0], argv, envp);
    // execve returns only when it fails.
    failChild(report);
}

}  // namespace

StartedChild StartChild(const std::vector<std::string>& argv, const ChildOptions& options) {
    StartedChild started;
    if (argv.empty()) {
        started.error = EINVAL;
        return started;
    }
    // Copies give the mutable char buffers that execve's char* arrays need. They outlive the
    // child's use, since the parent returns only after the child has exec'd or failed.
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env = options.env.value_or(std::vector<std::string>{});
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // Without options.env the child gets this process's environment through environ.
    char* const* envp = options.env ? cenv.data() : environ;
    std::vector<const char*> paths;
    for (const auto& f : options.fds) paths.push_back(f.path.empty() ? nullptr : f.path.c_str());

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        started.error = errno;
        return started;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    // runChild never returns, so only the parent goes on past this line.
    if (pid == 0) runChild(cargv.data(), envp, options.fds, paths, options.ownGroup, parent, report[1]);
    ::close(report[1]);
    if (pid < 0) {
        started.error = errno;
        ::close(report[0]);
        return started;
    }
    // So that a signal to the group right after this call finds it, whoever of us runs first.
    if (options.ownGroup) ::setpgid(pid, pid);
    int childError = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // Any bytes mean the child failed before exec and has exited, so it is reaped here. A zero
    // errno becomes ECHILD, so error is never 0 on failure.
    if (n > 0) {
        ::waitpid(pid, nullptr, 0);
        started.error = childError != 0 ? childError : ECHILD;
        return started;
    }
    started.pid = pid;
    return started;
}

// Polls waitpid every 10 ms up to the bound. A child still running then gets SIGKILL to its pid
// only, not to its group.
int StopChild(pid_t pid, std::chrono::milliseconds bound) {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    int status = 0;
    const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound, 10ms);
    if (!ended) {
        KillChild(pid);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void KillChild(pid_t pid, bool group) {
    if (pid <= 0) return;
    ::kill(group ? -pid : pid, SIGKILL);
    // Retries only when interrupted; any other failure ends the loop.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace velquon::testing
