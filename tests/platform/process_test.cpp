/*
 * Tests the system process wrapper: its own executable path and pid, resolving symbolic links,
 * spawning a detached child, ending the process after a delay, and reading the temporary folder
 * from TMPDIR. Before spawning, the test leaks a descriptor and changes its own signal state. It
 * then reads the child's descriptors, session and signal masks from /proc through the support
 * helpers, showing none of it was inherited.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/temp_dir.h"
#include "support/proc_stats.h"
#include "support/wait.h"

namespace velquon::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

pid_t sessionOf(pid_t pid) {
    // After the command name: state, parent, process group, session.
    const auto fields = velquon::testing::StatFields(pid);
    // Fields are counted after the command name, so index 3 is the session id. A short list yields
    // 0, which no child pid can equal.
    return fields.size() > 3 ? static_cast<pid_t>(std::atol(fields[3].c_str())) : 0;
}

class TempFolder {
public:
    TempFolder() {
        std::string pattern = "/tmp/velquon-platform-test-XXXXXX";
        // mkdtemp writes the chosen name into the string's buffer in place.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(ProcessTest, OwnExecutablePath) {
    auto& p = SystemProcess();
    auto exe = p.ExecutablePath();
    ASSERT_TRUE(exe.ok()) << exe.message();
    EXPECT_EQ(*exe, std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(p.CurrentPid(), ::getpid());
}

TEST(ProcessTest, ResolveLinks) {
    TempFolder tmp;
    std::string real = tmp.path() + "/real";
    std::string link = tmp.path() + "/link";
    std::ofstream(real) << "x";
    std::filesystem::create_symlink(real, link);

    auto resolved = SystemProcess().ResolveLinks(link);
    ASSERT_TRUE(resolved.ok()) << resolved.message();
    EXPECT_EQ(*resolved, std::filesystem::canonical(real).string());

    auto missing = SystemProcess().ResolveLinks(tmp.path() + "/missing");
    // Errors name the failing call and path, followed by the system's error text.
    EXPECT_EQ(missing.message(), "realpath " + tmp.path() + "/missing: No such file or directory");
}

TEST(ProcessTest, SpawnedChildIsDetachedFromUs) {
    // What a child must not inherit: a descriptor without close-on-exec, an ignored and a blocked signal.
    int leaked = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    auto child = SystemProcess().SpawnDetached({"/bin/sleep", "30"});
    ASSERT_TRUE(child.ok()) << child.message();
    auto pid = static_cast<pid_t>(*child);

    // The child's own loader opens and closes files while it starts, so wait until only what it kept
    // is left; an inherited descriptor never goes away.
    const std::vector<std::string> expected{"0 /dev/null", "1 /dev/null", "2 /dev/null"};
    std::vector<std::string> fds;
    velquon::testing::WaitUntil([&] {
        fds = velquon::testing::Descriptors(pid);
        return fds == expected;
    });
    EXPECT_THAT(fds, ::testing::ElementsAreArray(expected));
    // A child that started its own session has a session id equal to its pid.
    EXPECT_EQ(sessionOf(pid), pid);
    // The C library's own signals past 31 are its business.
    auto standardSignals = [&](const std::string& field) {
        // The masks are hex, with bit n-1 for signal n, so masking with 0x7fffffff keeps signals 1
        // to 31.
        return std::stoull(velquon::testing::StatusField(pid, field), nullptr, 16) & 0x7fffffffULL;
    };
    EXPECT_EQ(standardSignals("SigIgn"), 0u);
    EXPECT_EQ(standardSignals("SigBlk"), 0u);

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(leaked);
}

TEST(ProcessTest, SpawnFailures) {
    // Spawn errors read "spawn <program>: <system error>". An empty argument list has no program
    // to run and must fail.
    EXPECT_EQ(SystemProcess().SpawnDetached({"/nonexistent/program"}).message(),
              "spawn /nonexistent/program: No such file or directory");
    EXPECT_FALSE(SystemProcess().SpawnDetached({}).ok());
}

TEST(ProcessDeathTest, ExitAfterEndsTheProcessWithoutDestructors) {
    // The threadsafe style runs the death test in a freshly started copy of the test binary
    // instead of forking this process as it stands.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Noisy {
        ~Noisy() { std::fputs("destroyed\n", stderr); }
    };
    // ExitAfter must return at once, so "returned" is printed. After 50 ms it must end the process
    // with code 7 without running the static Noisy destructor. The endless sleep leaves ExitAfter
    // as the only way out.
    EXPECT_EXIT(
        {
            static Noisy noisy;
            SystemProcess().ExitAfter(50ms, 7);
            std::fputs("returned\n", stderr);
            for (;;) std::this_thread::sleep_for(1s);
        },
        ::testing::ExitedWithCode(7), ::testing::AllOf(HasSubstr("returned"), Not(HasSubstr("destroyed"))));
}

TEST(TempDirTest, FromTheEnvironment) {
    struct Case {
        const char* tmpdir;  // nullptr: unset
        std::string dir;
    } cases[] = {{nullptr, "/tmp"}, {"", "/tmp"}, {"/var/tmp/x", "/var/tmp/x"}};
    for (const auto& c : cases) {
        if (c.tmpdir) {
            ::setenv("TMPDIR", c.tmpdir, 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        // An unset or empty TMPDIR falls back to /tmp; any other value is used as given.
        EXPECT_EQ(TempDir(), c.dir);
    }
    EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
    // A trailing slash on the base is not doubled.
    EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
}

}  // namespace
}  // namespace velquon::platform
