// Replaces the controller's executable with a downloaded one once the controller has ended, starts
// it again and removes itself. Plain C++ and libc: it shares nothing with the controller.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

extern char** environ;

namespace {

// Test builds shorten the wait; the program itself waits 30 s.
#ifndef VELQUON_UPDATER_WAIT_MS
#define VELQUON_UPDATER_WAIT_MS 30000
#endif
constexpr int kWaitMs = VELQUON_UPDATER_WAIT_MS;
// How long an ended process is given to disappear.
constexpr int kKilledWaitMs = 1000;
constexpr auto kSettle = std::chrono::milliseconds(500);
constexpr char kUsage[] = "Usage: updater.exe <pid> <new_exe_path> <target_exe_path>\n";
constexpr char kLogName[] = "velquon-updater.log";

int logFd = -1;

void writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string localDateTime() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

void logLine(const std::string& msg) {
    std::string line = "[" + localDateTime() + "] " + msg + "\n";
    writeAll(STDOUT_FILENO, line);
    if (logFd >= 0) writeAll(logFd, line);
}

std::string errorText(const char* op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + std::strerror(err);
}

std::string tempDir() {
    const char* dir = std::getenv("TMPDIR");
    if (dir && *dir) return dir;
    return "/tmp";
}

std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The decimal integer at the start of the text: leading blanks, an optional sign, digits.
// No digits, or a value out of range, reads as 0.
long long parsePid(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') p++;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    if (*p < '0' || *p > '9') return 0;
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        int digit = *p - '0';
        if (value > (LLONG_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

int pollFor(int fd, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (rc >= 0 || errno != EINTR) return rc;
    }
}

// Waits for the process to end, at most the limit, then ends it. A process that cannot be
// opened (already gone) is not waited for; init and this program itself never are.
void waitForProcessExit(long long pid, int limitMs) {
    if (pid <= 1 || pid > INT_MAX || pid == ::getpid()) return;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return;
    if (pollFor(fd, limitMs) == 0) {
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        pollFor(fd, kKilledWaitMs);
    }
    ::close(fd);
}

// Copies source to a fresh file at target with the given permission bits (whatever lay at that
// name is removed first, never written through). The copy counts only when it is on disk and as
// long as the source.
std::string copyFile(const std::string& source, const std::string& target, mode_t mode) {
    int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return errorText("open", source, errno);
    struct stat sourceStat {};
    if (::fstat(in, &sourceStat) != 0) {
        std::string err = errorText("stat", source, errno);
        ::close(in);
        return err;
    }
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
        std::string err = errorText("remove", target, errno);
        ::close(in);
        return err;
    }
    int out = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) {
        std::string err = errorText("open", target, errno);
        ::close(in);
        return err;
    }
    std::string err;
    if (::fchmod(out, mode) != 0) err = errorText("chmod", target, errno);
    long long copied = 0;
    char buf[65536];
    while (err.empty()) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errorText("read", source, errno);
            break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n && err.empty();) {
            ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errorText("write", target, errno);
            } else {
                done += w;
            }
        }
        copied += n;
    }
    if (err.empty() && ::fsync(out) != 0) err = errorText("fsync", target, errno);
    if (err.empty()) {
        struct stat targetStat {};
        if (::fstat(out, &targetStat) != 0) {
            err = errorText("stat", target, errno);
        } else if (copied != sourceStat.st_size || targetStat.st_size != sourceStat.st_size) {
            err = "short copy " + target + ": " + std::to_string(static_cast<long long>(targetStat.st_size)) +
                  " of " + std::to_string(static_cast<long long>(sourceStat.st_size)) + " bytes";
        }
    }
    ::close(out);
    ::close(in);
    return err;
}

// Makes what was renamed in the folder last through a power cut.
void syncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The backup as a second name of the target, which itself stays in place: an earlier backup is
// replaced in one step.
std::string linkBackup(const std::string& target, const std::string& backup) {
    const std::string fresh = backup + ".tmp";
    ::unlink(fresh.c_str());
    if (::link(target.c_str(), fresh.c_str()) != 0) return errorText("link", target, errno);
    if (::rename(fresh.c_str(), backup.c_str()) != 0) {
        std::string err = errorText("rename", fresh, errno);
        ::unlink(fresh.c_str());
        return err;
    }
    return "";
}

// The name mkdtemp gives the controller's private update folder.
bool isUpdateFolderName(const std::string& name) {
    const std::string prefix = "velquon-update-";
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < name.size(); i++) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// Marks the download's folder in use for as long as this program runs, so that a controller
// starting meanwhile leaves it alone. Best effort.
void holdFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) != 0) ::close(fd);
}

// Whether an open log file is one only we may write: a regular file of our user with a single name
// that neither group nor others may write.
bool isOwnLog(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The log in the shared temporary folder, opened for appending. Anything else found under its
// name (a link, another user's file, a file others may write, a second name of another file) was
// planted there to read or forge our lines: it is removed and a fresh log made in its place.
// Answers -1 when there is none to write to.
int openLog(const std::string& path) {
    // Non-blocking, so a planted FIFO cannot hold the update up.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const bool missing = fd < 0 && errno == ENOENT;
    if (fd >= 0 && isOwnLog(fd)) return fd;
    if (fd >= 0) ::close(fd);
    // A folder of that name cannot be removed, and then there is no log.
    if (!missing && ::unlink(path.c_str()) != 0) return -1;
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // Whatever the umask: others may read the log, only we write it.
    if (::fchmod(fd, 0644) != 0 || !isOwnLog(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Starts the program in its own folder and a new session, standard streams on /dev/null, with
// no descriptor of ours and default signal handling.
std::string startDetached(const std::string& program) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    std::string folder = folderOf(program);
    int rc = posix_spawnattr_setflags(
        &attr, static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0) {
        pid_t pid = 0;
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? std::string() : errorText("start", program, rc);
}

// A running program's file can be unlinked; its folder entry goes, the process carries on. The
// controller's private update folder it was written to goes too once empty.
void selfDelete() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return;
    const std::string self(buf, static_cast<std::size_t>(n));
    ::unlink(self.c_str());
    const std::string folder = folderOf(self);
    if (isUpdateFolderName(folder.substr(folder.rfind('/') + 1))) ::rmdir(folder.c_str());
}

int update(const char* pidArg, const std::string& newExe, const std::string& target) {
    logLine(std::string("更新器启动 - PID: ") + pidArg + ", 新文件: " + newExe + ", 目标: " + target);

    holdFolder(folderOf(newExe));

    long long pid = parsePid(pidArg);
    if (pid > 0) {
        logLine("等待进程 " + std::to_string(pid) + " 退出...");
        waitForProcessExit(pid, kWaitMs);
        logLine("主进程已退出");
    }
    std::this_thread::sleep_for(kSettle);

    // Without the execute bit the restart would fail and leave no working program.
    mode_t mode = 0755;
    struct stat targetStat {};
    if (::stat(target.c_str(), &targetStat) == 0 && S_ISREG(targetStat.st_mode))
        mode = targetStat.st_mode & 0777;

    // The target is replaced in one rename by a complete copy beside it, so that whenever the
    // update stops (a kill, a power cut) either the old or the new program is there.
    const std::string backup = target + ".bak";
    const std::string staged = target + ".new";
    std::string err = linkBackup(target, backup);
    const bool backedUp = err.empty();
    if (!backedUp) {
        logLine("备份旧版本失败: " + err + ", 尝试直接删除");
        // The rename below removes the old one; there must be one to remove.
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) {
            logLine("删除旧版本失败: " + errorText("remove", target, errno));
            return 1;
        }
    }

    err = copyFile(newExe, staged, mode);
    if (err.empty() && ::rename(staged.c_str(), target.c_str()) != 0)
        err = errorText("rename", staged, errno);
    if (!err.empty()) {
        logLine("复制新版本失败: " + err + ", 尝试恢复备份");
        ::unlink(staged.c_str());
        // The old program never left its place: its second name is all there is to undo.
        if (backedUp) ::unlink(backup.c_str());
        return 1;
    }
    syncFolder(folderOf(target));
    logLine("新版本已复制");
    ::unlink(backup.c_str());
    ::unlink(newExe.c_str());

    logLine("启动新版本...");
    err = startDetached(target);
    if (!err.empty()) {
        logLine("启动新版本失败: " + err);
        return 1;
    }
    logLine("更新完成!");
    selfDelete();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Losing the standard output or the terminal must not stop an update half-way.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);

    if (argc < 4) {
        writeAll(STDOUT_FILENO, kUsage);
        return 1;
    }
    std::string logPath = joinPath(tempDir(), kLogName);
    logFd = openLog(logPath);

    int rc = update(argv[1], argv[2], argv[3]);
    if (logFd >= 0) ::close(logFd);
    return rc;
}
