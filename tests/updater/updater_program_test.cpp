/*
 * Runs a built updater executable end to end as a child process, with a process id, a downloaded
 * program and a target path, then checks the replaced target, its mode, the log and which files
 * remain. Each test gets a fresh temporary tree whose folders have spaces in their names, and
 * TMPDIR points at its tmp folder, where the log is expected. Prepare puts the old target, the
 * download and a copy of the chosen updater build in place, and looping tests call it again to
 * reset. run() captures the updater's stdout through a pipe, and messages() checks and strips each
 * log line's timestamp. Sleep processes stand in for the process to wait for, and TearDown kills
 * and reaps any not already collected.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "files.h"
#include "support/child_process.h"

namespace velquon::updater {
namespace {

using testfiles::Exists;
using testfiles::Lines;
using testfiles::ModeOf;
using testfiles::ReadFile;
using testfiles::TempFolder;
using testfiles::WaitUntil;
using testfiles::WriteFile;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Compared byte for byte with the updater's stdout when it gets fewer than three arguments.
constexpr char kUsage[] = "Usage: updater.exe <pid> <new_exe_path> <target_exe_path>\n";
// Writes ran-old.txt into its working folder, so a test can tell that the old program is the one
// that ran.
constexpr char kOldProgram[] = "#!/bin/sh\necho old > ran-old.txt\n";
// Records the folder it was started in, in that folder.
constexpr char kNewProgram[] = "#!/bin/sh\npwd -P > started-in.tmp && mv started-in.tmp started-in.txt\n";

// exitCode stays -1 when the child could not start or was ended by a signal, since only a normal
// exit sets it.
struct RunResult {
    int exitCode = -1;
    std::string out;
};

// Runs a program to its end with its standard output captured.
RunResult run(const std::string& program, const std::vector<std::string>& args) {
    int out[2];
    // If the pipe fails, the default result is returned: exit code -1 and no output.
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    velquon::testing::ChildOptions options;
    options.fds = {velquon::testing::ChildFd::Open(0, "/dev/null", O_RDONLY),
                   velquon::testing::ChildFd::Dup(1, out[1])};
    // The parent closes its own write end right after the start; otherwise the read loop below
    // would never see end of file.
    auto started = velquon::testing::StartChild(all, options);
    ::close(out[1]);
    RunResult result;
    if (!started) {
        ::close(out[0]);
        return result;
    }
    const pid_t pid = started.pid;
    char buf[4096];
    // Reads everything before waiting, so a child that writes more than the pipe holds cannot
    // block on a full pipe while the parent waits on it.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        result.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal leaves exitCode at -1.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

// Returns -1 when the start fails; callers check for a positive pid.
pid_t startSleep(const char* seconds) {
    auto started = velquon::testing::StartChild({"/bin/sleep", seconds});
    return started ? started.pid : -1;
}

// Checks only the shape "YYYY-MM-DD HH:MM:SS", not the ranges: "2025-01-01 00:00:00" passes, and
// so does "2025-13-99 99:99:99".
bool isDateTime(const std::string& s) {
    if (s.size() != 19) return false;
    for (std::size_t i = 0; i < s.size(); i++) {
        // '0' here marks a position that takes any digit.
        char expected = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
        if (expected == '0' ? (s[i] < '0' || s[i] > '9') : s[i] != expected) return false;
    }
    return true;
}

// The messages of log lines "[YYYY-MM-DD HH:MM:SS] message"; a line of another form fails the test.
std::vector<std::string> messages(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : Lines(text)) {
        // The prefix is 22 characters: '[', 19 for the date and time, then "] ". A line of exactly
        // 22 characters has an empty message and fails.
        EXPECT_TRUE(line.size() > 22 && line[0] == '[' && isDateTime(line.substr(1, 19)) &&
                    line.substr(20, 2) == "] ")
            << line;
        // A malformed line is kept whole, so a later ElementsAre mismatch shows it.
        out.push_back(line.size() > 22 ? line.substr(22) : line);
    }
    return out;
}

class UpdaterProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(tmp_);
        std::filesystem::create_directories(appDir_);
        std::filesystem::create_directories(selfDir_);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        Prepare();
    }
    // Only unreaped children remain in the list, because EndOf removes reaped ones, so kill cannot
    // reach a reused pid.
    void TearDown() override {
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // The old program in place, the download beside the log, the updater in a folder of its own.
    void Prepare(const std::string& program = "updater") {
        // The target is 0750 and the download 0644; the tests expect 0750 after replacement, so
        // the mode has to come from the old target.
        WriteFile(target_, kOldProgram, 0750);
        WriteFile(newExe_, kNewProgram, 0644);
        // Overwrites because Prepare runs again in loops, where an updater copy may still exist
        // from the last run.
        std::filesystem::copy_file(testfiles::BinDir() + "/" + program, updater_,
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod(updater_.c_str(), 0755);
        // Clears the marker, so StartedIn sees only a marker from the current run.
        std::filesystem::remove(appDir_ + "/started-in.txt");
    }

    // The pid goes in as a string, so tests can pass ids that are not numbers or are padded.
    RunResult Update(const std::string& pid) { return run(updater_, {pid, newExe_, target_}); }

    std::string StartLine(const std::string& pid) {
        return "更新器启动 - PID: " + pid + ", 新文件: " + newExe_ + ", 目标: " + target_;
    }
    std::string LogPath() { return tmp_ + "/velquon-updater.log"; }
    std::string StartedIn() {
        std::string marker = appDir_ + "/started-in.txt";
        // The new program runs after the updater has exited, so this polls for the marker. The mv
        // makes the marker appear only when complete. Returns "" if it never appears.
        if (!WaitUntil([&] { return Exists(marker); })) return "";
        return ReadFile(marker);
    }
    pid_t Child(const char* seconds) {
        pid_t pid = startSleep(seconds);
        if (pid > 0) children_.push_back(pid);
        return pid;
    }
    // How a child ended, once the updater is done with it: -1 while it still runs.
    int EndOf(pid_t pid) {
        int status = 0;
        // WNOHANG: a child that is still running gives -1 at once. Once the child is reaped, it is
        // dropped from children_ so TearDown does not wait on it again.
        if (::waitpid(pid, &status, WNOHANG) != pid) return -1;
        children_.erase(std::find(children_.begin(), children_.end(), pid));
        return status;
    }

    // Declared first because members are initialized in declaration order, and every path below is
    // built from root_.
    TempFolder root_;
    std::string tmp_ = root_ / "tmp";
    std::string appDir_ = root_ / "app dir";
    std::string selfDir_ = root_ / "self dir";
    std::string target_ = appDir_ + "/velquon";
    std::string newExe_ = tmp_ + "/velquon-update-2.0.exe";
    std::string updater_ = selfDir_ + "/velquon updater.exe";
    std::vector<pid_t> children_;
};

TEST_F(UpdaterProgramTest, FewerThanThreeArgumentsPrintUsage) {
    // Zero, one and two arguments.
    std::vector<std::vector<std::string>> cases = {{}, {"1"}, {"1", newExe_}};
    for (const auto& args : cases) {
        auto r = run(updater_, args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kUsage);
    }
    // No log is created, so the argument check comes before the log is opened.
    EXPECT_FALSE(Exists(LogPath()));
    EXPECT_EQ(ReadFile(target_), kOldProgram);
}

TEST_F(UpdaterProgramTest, ReplacesTheTargetStartsItAndRemovesItself) {
    // Ids that are no process to wait for; the update goes on all the same.
    for (std::string pid : {"0", "abc", "-7"}) {
        SCOPED_TRACE(pid);
        // Restores the target and the download, and also the updater, which deleted itself in the
        // previous pass. The log is removed so ElementsAre sees only this run.
        Prepare();
        std::filesystem::remove(LogPath());
        // A stale backup from an earlier update must be gone afterwards.
        WriteFile(target_ + ".bak", "backup of an earlier update");

        auto r = Update(pid);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_THAT(messages(ReadFile(LogPath())),
                    ElementsAre(StartLine(pid), "新版本已复制", "启动新版本...", "更新完成!"));
        // The updater prints the same lines to stdout that it writes to the log.
        EXPECT_EQ(r.out, ReadFile(LogPath()));

        EXPECT_EQ(ReadFile(target_), kNewProgram);
        EXPECT_EQ(ModeOf(target_), 0750u);
        EXPECT_FALSE(Exists(target_ + ".bak"));
        EXPECT_FALSE(Exists(newExe_));
        // canonical because the new program prints pwd -P, which resolves any symlink in the
        // temporary path.
        EXPECT_EQ(StartedIn(), std::filesystem::canonical(appDir_).string() + "\n");
        // On success the updater deletes its own file.
        EXPECT_FALSE(Exists(updater_));
    }
}

TEST_F(UpdaterProgramTest, WaitsForTheProcessToEnd) {
    pid_t child = Child("1");
    ASSERT_GT(child, 0);
    std::string pid = std::to_string(child);

    // The id is padded with a space and a plus sign. The waiting line shows it is still read as
    // the plain number, while the start line echoes it as given.
    auto r = Update(" +" + pid);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    auto lines = messages(ReadFile(LogPath()));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "等待进程 " + pid + " 退出...");
    EXPECT_EQ(lines[2], "主进程已退出");
    EXPECT_EQ(lines.back(), "更新完成!");
    // It had ended by itself before the updater went on.
    int status = EndOf(child);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(UpdaterProgramTest, EndsAProcessThatDoesNotEnd) {
    // The child sleeps for 600 seconds, longer than this build waits, so the child has to end by
    // SIGKILL.
    Prepare("updater-short-wait");
    pid_t child = Child("600");
    ASSERT_GT(child, 0);

    auto r = Update(std::to_string(child));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    auto lines = messages(ReadFile(LogPath()));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], "主进程已退出");
    EXPECT_EQ(lines.back(), "更新完成!");
    int status = EndOf(child);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(ReadFile(target_), kNewProgram);
}

TEST_F(UpdaterProgramTest, FailedCopyRestoresTheBackup) {
    struct Case {
        const char* name;
        std::function<void()> fault;
    } cases[] = {
        {"download missing", [this] { std::filesystem::remove(newExe_); }},
        {"download is a folder",
         [this] {
             std::filesystem::remove(newExe_);
             std::filesystem::create_directory(newExe_);
         }},
        {"download is a link",
         [this] {
             // The link points to a valid program, so the failure comes from the download being a
             // link.
             std::filesystem::rename(newExe_, tmp_ + "/elsewhere");
             std::filesystem::create_symlink(tmp_ + "/elsewhere", newExe_);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all because the folder case leaves a directory at newExe_.
        std::filesystem::remove_all(newExe_);
        std::filesystem::remove(LogPath());
        Prepare();
        c.fault();

        auto r = Update("0");
        EXPECT_EQ(r.exitCode, 1);
        auto lines = messages(ReadFile(LogPath()));
        // Only the start line and the copy failure: the new version is never started.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_THAT(lines[1], StartsWith("复制新版本失败: "));
        EXPECT_THAT(lines[1], EndsWith(", 尝试恢复备份"));
        EXPECT_EQ(ReadFile(target_), kOldProgram);
        EXPECT_EQ(ModeOf(target_), 0750u);
        EXPECT_FALSE(Exists(target_ + ".bak"));
        // The updater removes itself only on success.
        EXPECT_TRUE(Exists(updater_));
        EXPECT_FALSE(Exists(appDir_ + "/started-in.txt"));
    }
}

// However the updater ends while it copies (a kill here, a power cut alike), the target is a whole
// program, old or new, never a part of one; the next run completes the update.
TEST_F(UpdaterProgramTest, KilledWhileCopyingLeavesTheOldOrTheNewProgram) {
    // Scripts with a long tail that never runs, so the copy takes a while.
    auto big = [](const std::string& script, std::size_t size) {
        // The shell stops at "exit 0", and the padding of 'x' follows a '#', so it never runs. For
        // example, 32 << 20 gives 33554432 characters plus the final newline.
        std::string out = script + "exit 0\n#";
        out.resize(size, 'x');
        out += '\n';
        return out;
    };
    const std::string oldProgram = big(kOldProgram, 32 << 20);
    const std::string newProgram = big(kNewProgram, 64 << 20);
    WriteFile(target_, oldProgram, 0750);
    WriteFile(newExe_, newProgram, 0644);

    velquon::testing::ChildOptions options;
    options.fds = {velquon::testing::ChildFd::Open(0, "/dev/null", O_RDONLY),
                   velquon::testing::ChildFd::Open(1, "/dev/null", O_WRONLY)};
    auto started = velquon::testing::StartChild({updater_, "0", newExe_, target_}, options);
    ASSERT_TRUE(started);
    // The moment the copy is under way: its file beside the target, or the old program moved aside.
    bool copying = false;
    const auto deadline = std::chrono::steady_clock::now() + velquon::testing::kWaitBound;
    // A busy poll bounded by kWaitBound, so a copy that never shows a .new or .bak file fails the
    // assert below instead of hanging.
    while (!copying && std::chrono::steady_clock::now() < deadline) {
        copying = Exists(target_ + ".new") || Exists(target_ + ".bak");
    }
    ::kill(started.pid, SIGKILL);
    ::waitpid(started.pid, nullptr, 0);
    // Asserted only after the kill, so a failure here never leaves the updater running.
    ASSERT_TRUE(copying);

    const std::string left = ReadFile(target_);
    EXPECT_TRUE(left == oldProgram || left == newProgram) << "a target of " << left.size() << " bytes";
    // The owner's execute bit must survive, so the target can still be run.
    EXPECT_TRUE(ModeOf(target_) & 0100);
    const bool isOld = left == oldProgram;
    // Running the target shows which whole program is in place: the old one writes ran-old.txt,
    // the new one writes started-in.txt.
    ASSERT_EQ(run("/bin/sh", {"-c", "cd \"" + appDir_ + "\" && ./velquon"}).exitCode, 0);
    EXPECT_TRUE(Exists(appDir_ + (isOld ? "/ran-old.txt" : "/started-in.txt")));

    if (!isOld) return;  // the copy was done before the kill
    // The next run finishes the update and leaves neither the .new nor the .bak file behind.
    auto r = Update("0");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(ReadFile(target_) == newProgram);
    EXPECT_FALSE(Exists(target_ + ".new"));
    EXPECT_FALSE(Exists(target_ + ".bak"));
}

// Started from the controller's private folder, the updater keeps that folder marked in use while it
// works (a controller starting meanwhile leaves it alone) and leaves nothing of it behind.
TEST_F(UpdaterProgramTest, LeavesNoPrivateFolderBehind) {
    const std::string folder = tmp_ + "/velquon-update-Ab12Cd";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    const std::string download = folder + "/velquon-update-2.0.exe";
    const std::string updater = folder + "/velquon-updater.exe";
    std::filesystem::rename(newExe_, download);
    std::filesystem::rename(updater_, updater);

    // The sleep plays the controller that the updater waits for; it stays in children_.
    pid_t controller = Child("600");
    ASSERT_GT(controller, 0);
    velquon::testing::ChildOptions options;
    options.fds = {velquon::testing::ChildFd::Open(0, "/dev/null", O_RDONLY),
                   velquon::testing::ChildFd::Open(1, "/dev/null", O_WRONLY)};
    auto started =
        velquon::testing::StartChild({updater, std::to_string(controller), download, target_}, options);
    ASSERT_TRUE(started);
    // A non-blocking exclusive lock that fails shows that the updater holds a lock on the folder.
    EXPECT_TRUE(WaitUntil([&] {
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }));
    ::kill(controller, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(started.pid, &status, 0), started.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFile(target_), kNewProgram);
    // The folder is gone, together with the download and the updater inside it.
    EXPECT_FALSE(Exists(folder));
}

TEST_F(UpdaterProgramTest, MissingTargetCannotBeReplaced) {
    // Without a target, both the backup and the direct delete fail, so the log has three lines and
    // the download is kept.
    std::filesystem::remove(target_);
    auto r = Update("0");
    EXPECT_EQ(r.exitCode, 1);
    auto lines = messages(ReadFile(LogPath()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[1], StartsWith("备份旧版本失败: "));
    EXPECT_THAT(lines[1], EndsWith(", 尝试直接删除"));
    EXPECT_THAT(lines[2], StartsWith("删除旧版本失败: "));
    EXPECT_FALSE(Exists(target_));
    EXPECT_TRUE(Exists(newExe_));
}

TEST_F(UpdaterProgramTest, NewVersionThatCannotStart) {
    // The content is not a valid program, so starting it fails after the copy. The target is
    // replaced anyway and the download removed, but the updater keeps itself.
    WriteFile(newExe_, "not a program\n");
    auto r = Update("0");
    EXPECT_EQ(r.exitCode, 1);
    auto lines = messages(ReadFile(LogPath()));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "启动新版本...");
    EXPECT_THAT(lines[3], StartsWith("启动新版本失败: "));
    EXPECT_EQ(ReadFile(target_), "not a program\n");
    EXPECT_FALSE(Exists(target_ + ".bak"));
    EXPECT_FALSE(Exists(newExe_));
    EXPECT_TRUE(Exists(updater_));
}

TEST_F(UpdaterProgramTest, LogIsAppendedAcrossRuns) {
    // The seeded line plus four lines from the successful run and two from the failing run make
    // seven.
    WriteFile(LogPath(), "[2025-01-01 00:00:00] earlier run\n");
    EXPECT_EQ(Update("0").exitCode, 0);
    Prepare();
    // Without a download, the second run fails at the copy.
    std::filesystem::remove(newExe_);
    EXPECT_EQ(Update("0").exitCode, 1);

    auto lines = messages(ReadFile(LogPath()));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "earlier run");
    EXPECT_EQ(lines[1], StartLine("0"));
    EXPECT_EQ(lines[4], "更新完成!");
    EXPECT_EQ(lines[5], StartLine("0"));
    EXPECT_THAT(lines[6], StartsWith("复制新版本失败: "));
}

TEST_F(UpdaterProgramTest, GoesOnWithoutItsLogFile) {
    TempFolder elsewhere;
    std::string victim = elsewhere / "victim";
    struct Case {
        const char* name;
        std::function<void()> fault;
    } cases[] = {
        {"temporary folder missing", [this] { ::setenv("TMPDIR", (tmp_ + "/missing").c_str(), 1); }},
        {"log path is a link",
         [&] {
             WriteFile(victim, "precious");
             // A link at the log path: the updater must not write through it, and the victim file
             // stays unchanged.
             std::filesystem::create_symlink(victim, LogPath());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        Prepare();
        c.fault();

        // Without a usable log, the lines still appear on stdout and the update completes.
        auto r = Update("0");
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_THAT(messages(r.out),
                    ElementsAre(StartLine("0"), "新版本已复制", "启动新版本...", "更新完成!"));
        EXPECT_EQ(ReadFile(target_), kNewProgram);
    }
    EXPECT_EQ(ReadFile(victim), "precious");
}

// Whatever another local user left under the log's name, to read the updater's lines or to forge
// some, is not written to: it is replaced by a fresh log of the updater's own, and the update logs
// as always. A file or link elsewhere stays as it was.
TEST_F(UpdaterProgramTest, ALogFilePlantedByOthersIsReplacedByItsOwn) {
    TempFolder elsewhere;
    const std::string victim = elsewhere / "victim";
    struct Case {
        const char* name;
        bool needsRoot;  // hands a file to another user
        std::function<void()> plant;
    };
    auto otherUsers = [&](mode_t mode) {
        WriteFile(LogPath(), "[2025-01-01 00:00:00] forged\n", mode);
        // Handing the file to another user needs root, hence needsRoot.
        ASSERT_EQ(::chown(LogPath().c_str(), 65534, 65534), 0);
    };
    const Case cases[] = {
        {"a link to another file", false, [&] { std::filesystem::create_symlink(victim, LogPath()); }},
        {"a second name of another file", false,
         [&] { std::filesystem::create_hard_link(victim, LogPath()); }},
        {"a file others may write", false,
         [&] { WriteFile(LogPath(), "[2025-01-01 00:00:00] forged\n", 0666); }},
        {"a file its group may write", false,
         [&] { WriteFile(LogPath(), "[2025-01-01 00:00:00] forged\n", 0620); }},
        {"a FIFO", false, [&] { ASSERT_EQ(::mkfifo(LogPath().c_str(), 0666), 0); }},
        {"another user's file", true, [&] { otherUsers(0644); }},
        {"another user's file everyone may write", true, [&] { otherUsers(0666); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that need root are skipped when not running as root.
        if (c.needsRoot && ::geteuid() != 0) continue;
        Prepare();
        std::filesystem::remove(LogPath());
        WriteFile(victim, "precious", 0644);
        c.plant();

        auto r = Update("0");
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_THAT(messages(r.out),
                    ElementsAre(StartLine("0"), "新版本已复制", "启动新版本...", "更新完成!"));
        struct stat st {};
        // lstat inspects the path itself, so a link left in place would show as a link rather than
        // as its target.
        ASSERT_EQ(::lstat(LogPath().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        // One link only, so the log is not a second name of the victim.
        EXPECT_EQ(st.st_nlink, 1u);
        // The new log is created with exactly 0644, whatever mode the planted file had.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(ReadFile(LogPath()), r.out);
        EXPECT_EQ(ReadFile(victim), "precious");
        EXPECT_EQ(ModeOf(victim), 0644u);
    }
}

}  // namespace
}  // namespace velquon::updater
