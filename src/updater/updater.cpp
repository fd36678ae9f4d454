/*
 * Downloads an update program, checks it, and hands over to a bundled updater process that
 * replaces the running executable. StartUpdate marks the state Downloading under mu_ and posts
 * downloadUpdate to a thread pool. downloadUpdate streams the body through libcurl callbacks into
 * a fresh file in a private temp folder, and verifyDownload checks its size and digest before the
 * state becomes Ready. ApplyUpdate rechecks the file through a newly opened descriptor, writes the
 * carried updater beside it, starts it, and schedules this process's exit. Stop raises a
 * generation counter that running downloads compare against. The private folder is held open under
 * a shared flock, so RemoveLeftoverFolders, which needs an exclusive lock, only removes folders
 * nobody holds.
 */
#include "updater/updater.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "updater/carried_updater.h"
#include "util/digest.h"
#include "util/http.h"
#include "util/sys_error.h"
#include "util/text.h"

namespace velquon::updater {

namespace {

// 32 KiB serves as curl's buffer size, as the block size passed to takeBlock, and as the read
// buffer for hashing.
constexpr std::size_t kReadBlock = 32768;
constexpr auto kStopWait = std::chrono::seconds(10);
// Once the updater runs, a new download would truncate the file it is copying.
constexpr char kHandedOverText[] = "更新器已启动，程序即将退出";
// Begins every verification failure message, whether the size or the digest failed.
constexpr char kCheckFailedPrefix[] = "下载文件校验失败: ";
// Shared by the folder pattern in PrivateFolder and by isFolderName; DownloadFileName writes the
// same text into file names.
constexpr char kFolderPrefix[] = "velquon-update-";
// mkdtemp's part of the folder name.
constexpr std::size_t kFolderSuffixLength = 6;

util::Error failed(std::string text) { return util::Error::Failed(std::move(text)); }

// ASCII letters, digits, '.', '-' and '_' are copied into file names as they are; every other
// character becomes '_'.
bool isAsciiKept(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// Length of the valid UTF-8 sequence at the start of text, or 1 for a byte that starts none.
std::size_t utf8Length(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char c = byte(0);
    std::size_t len = 1;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // Leads C2–DF start two bytes; E0–EF start three; F0–F4 start four. C0, C1, F5–FF and
    // continuation bytes used as leads fall through as single bytes. E0 and F0 raise the lowest
    // allowed second byte, and ED and F4 lower the highest. Example: C3 A9 gives 2.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    // A sequence cut off by the end of the text counts as one byte, so the caller moves forward
    // one byte at a time.
    if (text.size() < len) return 1;
    if (byte(1) < lo || byte(1) > hi) return 1;
    for (std::size_t i = 2; i < len; i++) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 1;
    }
    return len;
}

// Every character must be a hex digit; then 64 characters choose SHA-256 and 32 choose MD5, and
// any other length gives nullopt.
std::optional<util::DigestAlgorithm> digestAlgorithmOf(std::string_view hex) {
    for (char c : hex) {
        bool isHex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!isHex) return std::nullopt;
    }
    if (hex.size() == 64) return util::DigestAlgorithm::Sha256;
    if (hex.size() == 32) return util::DigestAlgorithm::Md5;
    return std::nullopt;
}

// Keeps writing until every byte is out, because write may take only part. It retries after EINTR
// and leaves errno set for the caller on other errors.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// actual: "实际 N", or "实际超过 N" for a body stopped when it passed N bytes.
std::string sizeMismatch(int64_t expected, const std::string& actual) {
    return std::string(kCheckFailedPrefix) + "文件大小不符 (期望 " + util::FormatNumber(expected) + ", " +
           actual + ")";
}

// Used when the limit comes from the program's own maximum, not from the offered size.
std::string overLimit(int64_t limit, const std::string& actual) {
    return std::string(kCheckFailedPrefix) + "文件大小超过上限 (上限 " + util::FormatNumber(limit) + ", " +
           actual + ")";
}

std::string actualSize(int64_t size) { return "实际 " + util::FormatNumber(size); }

// The name mkdtemp gives a private folder: the prefix and six letters or digits.
bool isFolderName(std::string_view name) {
    const std::string_view prefix = kFolderPrefix;
    if (name.size() != prefix.size() + kFolderSuffixLength || name.substr(0, prefix.size()) != prefix)
        return false;
    // The prefix is 15 characters, so a valid name is 21 characters whose last six are ASCII
    // letters or digits.
    for (char c : name.substr(prefix.size())) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// Same device and inode means both stats describe the same file-system object, whatever name
// reaches it.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the files and links directly in the open folder (a link is removed, never followed);
// a folder holding anything else is not ours to empty and stays as it is.
bool removeEntries(int dirFd) {
    // A duplicate descriptor is used because closedir closes the one handed to fdopendir; dirFd
    // stays open for the caller.
    int listFd = ::dup(dirFd);
    if (listFd < 0) return false;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return false;
    }
    std::vector<std::string> names;
    bool plain = true;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // An entry that vanished or cannot be stat'ed is skipped and neither checked nor removed.
        if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        plain = plain && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
        names.emplace_back(name);
    }
    ::closedir(dir);
    // Nothing is unlinked unless every entry was a file or a link. The results of unlinkat are not
    // checked; a leftover entry makes the later folder removal fail.
    if (!plain) return false;
    for (const auto& name : names) ::unlinkat(dirFd, name.c_str(), 0);
    return true;
}

// Empties and removes the folder parentFd/name opened as dirFd, when the name still names it.
bool removeFolderAt(int parentFd, const std::string& name, int dirFd) {
    // The folder's identity is taken before it is emptied and compared after. If the name now
    // leads elsewhere, nothing at that name is removed.
    struct stat opened {};
    if (::fstat(dirFd, &opened) != 0 || !removeEntries(dirFd)) return false;
    struct stat now {};
    if (::fstatat(parentFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, opened))
        return false;
    return ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0;
}

// "/tmp/x" gives {"/tmp","x"}, "/x" gives {"/","x"}, and a bare "x" gives {".","x"}.
std::pair<std::string, std::string> splitPath(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// Returns how many folders were removed; 0 when the temp folder cannot be opened.
int RemoveLeftoverFolders() {
    const std::string temp = platform::TempDir();
    int tempFd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tempFd < 0) return 0;
    std::vector<std::string> candidates;
    // The listing runs on a duplicate descriptor so tempFd stays open for the openat and fstatat
    // calls below.
    if (int listFd = ::dup(tempFd); listFd >= 0) {
        if (DIR* dir = ::fdopendir(listFd)) {
            while (dirent* e = ::readdir(dir)) {
                if (isFolderName(e->d_name)) candidates.emplace_back(e->d_name);
            }
            ::closedir(dir);
        } else {
            ::close(listFd);
        }
    }
    int removed = 0;
    for (const auto& name : candidates) {
        struct stat st {};
        if (::fstatat(tempFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Ours alone: a folder (not a link) of the running user that no one else may enter.
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) continue;
        // O_NOFOLLOW, together with the identity compare against the earlier stat, keeps a name
        // that was swapped in between the two calls from being acted on.
        int fd = ::openat(tempFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {};
        // A manager or an updater that still uses the folder holds it shared.
        if (::fstat(fd, &opened) == 0 && sameFile(opened, st) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            removeFolderAt(tempFd, name, fd))
            removed++;
        ::close(fd);
    }
    ::close(tempFd);
    if (removed > 0) logger::Info("已清理更新留下的临时文件夹", util::Json{{"count", removed}});
    return removed;
}

// An out-of-range enum value falls out of the switch and reads as "idle".
std::string_view ToString(UpdateStatus status) {
    switch (status) {
        case UpdateStatus::Idle:
            return "idle";
        case UpdateStatus::Downloading:
            return "downloading";
        case UpdateStatus::Ready:
            return "ready";
        case UpdateStatus::Error:
            return "error";
    }
    return "idle";
}

// Example: "v1.0-é" gives "velquon-update-v1.0-_.exe", because the two-byte é becomes a single
// '_'. A '/' also becomes '_', so the name cannot leave the folder.
std::string DownloadFileName(std::string_view version) {
    std::string name = "velquon-update-";
    for (std::size_t i = 0; i < version.size();) {
        auto c = static_cast<unsigned char>(version[i]);
        if (isAsciiKept(c)) {
            name += static_cast<char>(c);
            i++;
        } else {
            name += '_';
            i += utf8Length(version.substr(i));
        }
    }
    name += ".exe";
    return name;
}

// Per-download state kept on the worker's stack; the destructor closes whatever file and curl
// handle are still open. info refers to the copy of UpdateInfo held by the posted task, which
// outlives this object.
struct Updater::Download {
    const UpdateInfo& info;
    std::string path;
    CURL* curl = nullptr;
    int fd = -1;
    // Set when the first body bytes arrive, or after an empty body; only then is the file at path
    // unlinked on discard.
    bool began = false;
    int64_t limit = 0;  // no more bytes than these are taken
    // -1 while the size is unknown; progress is reported only when it is positive.
    int64_t expected = -1;
    // The number of bytes written to fd so far.
    int64_t count = 0;
    // Set by a callback before it makes curl stop, so the real reason wins over curl's generic
    // write error.
    std::string failure;

    Download(const UpdateInfo& i, std::string p) : info(i), path(std::move(p)) {}
    ~Download() {
        if (fd >= 0) ::close(fd);
        if (curl) curl_easy_cleanup(curl);
    }
};

Updater::Updater() : Updater(UpdaterOptions{}) {}

// Missing options fall back to the system process, the carried updater bytes and, below, a pool
// owned by this object.
Updater::Updater(UpdaterOptions options)
    : pool_(options.workPool),
      process_(options.process ? options.process : &platform::SystemProcess()),
      carried_(options.carriedUpdater ? *options.carriedUpdater : CarriedUpdater()),
      downloadTimeout_(options.downloadTimeout),
      exitDelay_(options.exitDelay),
      maxDownload_(options.maxDownloadBytes) {
    // curl's set-up starts OpenSSL, whose clean-up at exit frees only the exiting thread's state.
    // Started before the download thread, that clean-up runs after this manager's destructor has
    // joined the thread, whose OpenSSL state is then freed as the thread ends.
    util::EnsureCurlInit();
    if (!pool_) {
        // Without a given pool, this object owns a one-thread pool named "updater" and points
        // pool_ at it.
        ownedPool_ = std::make_unique<util::ThreadPool>(1, "updater");
        pool_ = ownedPool_.get();
    }
}

Updater::~Updater() {
    // Stop comes first so no download is still running when the owned pool shuts down and the
    // folder descriptor is closed.
    Stop();
    if (ownedPool_) ownedPool_->Shutdown();
    if (folderFd_ >= 0) ::close(folderFd_);
}

void Updater::Stop() {
    // Ends the downloads started so far; one started after this runs normally.
    stopGeneration_++;
    tasks_.WaitFor(kStopWait);
}

// True once any Stop has run since the generation was read in StartUpdate.
bool Updater::stopped(uint64_t generation) const { return stopGeneration_.load() != generation; }

void Updater::abandon() {
    util::WriterLock lock(mu_);
    // Only a download still in progress goes back to Idle; no status callback is made here.
    if (status_ != UpdateStatus::Downloading) return;
    status_ = UpdateStatus::Idle;
    progress_ = 0;
    currentInfo_.reset();
}

void Updater::discard(Download& d) {
    if (d.fd >= 0) {
        ::close(d.fd);
        d.fd = -1;
    }
    // The file exists only if beginBody got that far; afterwards the whole private folder goes,
    // including any extracted updater.
    if (d.began) ::unlink(d.path.c_str());
    removeFolder();
}

void Updater::discardReady() {
    std::string previous;
    {
        util::WriterLock lock(mu_);
        previous.swap(downloadedPath_);
        downloadedSize_ = 0;
    }
    if (!previous.empty()) ::unlink(previous.c_str());
}

void Updater::Cleanup() {
    Stop();
    {
        util::ReaderLock lock(mu_);
        // After a handover the spawned updater is using the downloaded file and the folder, so
        // they are left in place.
        if (handover_ != Handover::None) return;
    }
    discardReady();
    removeFolder();
}

void Updater::removeFolder() {
    // The descriptor is closed and the name cleared even when removal fails, so the next
    // PrivateFolder call makes a new folder.
    util::MutexLock lock(folderMu_);
    if (folderFd_ < 0) return;
    auto [parent, name] = splitPath(folder_);
    if (int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); parentFd >= 0) {
        removeFolderAt(parentFd, name, folderFd_);
        ::close(parentFd);
    }
    ::close(folderFd_);
    folderFd_ = -1;
    folder_.clear();
}

void Updater::SetStatusCallback(StatusCallback callback) {
    util::WriterLock lock(mu_);
    onStatusChange_ = std::move(callback);
}

UpdateState Updater::GetStatus() const {
    util::ReaderLock lock(mu_);
    return UpdateState{status_, progress_, currentInfo_, errorMsg_};
}

void Updater::notifyStatusChange() {
    UpdateStatus status;
    double progress;
    std::optional<UpdateInfo> info;
    StatusCallback callback;
    {
        util::ReaderLock lock(mu_);
        status = status_;
        progress = progress_;
        info = currentInfo_;
        callback = onStatusChange_;
    }
    if (!callback) return;
    try {
        callback(status, progress, info);
    } catch (const std::exception& e) {
        logger::Error("更新状态回调异常", util::Json{{"error", e.what()}});
    } catch (...) {
        logger::Error("更新状态回调异常");
    }
}

void Updater::setError(const std::string& text) {
    {
        // Only the status and message change; progress and the current info keep their last
        // values.
        util::WriterLock lock(mu_);
        status_ = UpdateStatus::Error;
        errorMsg_ = text;
    }
    logger::Error("更新失败", util::Json{{"error", text}});
    notifyStatusChange();
}

void Updater::setProgress(double progress) {
    {
        util::WriterLock lock(mu_);
        progress_ = progress;
    }
    notifyStatusChange();
}

util::Status Updater::StartUpdate(const UpdateInfo& info) {
    // The offered size is checked before any state change; a size of 0 or less passes here, and
    // the download limit then falls back to maxDownload_.
    if (info.fileSize > maxDownload_) {
        logger::Warn(
            "拒绝下载更新：文件过大",
            util::Json{{"version", info.version}, {"fileSize", info.fileSize}, {"limit", maxDownload_}});
        return failed("更新文件过大 (" + util::FormatNumber(info.fileSize) + " 字节, 上限 " +
                      util::FormatNumber(maxDownload_) + " 字节)");
    }
    {
        util::WriterLock lock(mu_);
        // Downloading and any handover state refuse a new start under the same lock that sets
        // Downloading.
        if (status_ == UpdateStatus::Downloading) return failed("已在下载中");
        if (handover_ != Handover::None) return failed(kHandedOverText);
        status_ = UpdateStatus::Downloading;
        progress_ = 0;
        currentInfo_ = info;
        errorMsg_.clear();
    }
    notifyStatusChange();
    // Add comes before Post so Stop waits for this task; Done's destructor calls Done even if
    // downloadUpdate throws.
    tasks_.Add();
    // Read after the state change; a Stop between here and the task's start makes the task abandon
    // without downloading.
    const uint64_t generation = stopGeneration_.load();
    bool posted = pool_->Post([this, info, generation] {
        struct Done {
            util::WaitGroup& wg;
            ~Done() { wg.Done(); }
        } done{tasks_};
        downloadUpdate(info, generation);
    });
    // A refused post balances the Add and reports the failure through the status, while
    // StartUpdate still returns Ok.
    if (!posted) {
        tasks_.Done();
        setError("下载失败: 下载任务无法启动");
    }
    return util::Status::Ok();
}

// Runs once, at the first body bytes or after an empty body. Only HTTP 200 is accepted. An
// announced length must equal a positive offered size and must not pass the limit. The announced
// length, or else the offered size, becomes expected. Example: header 1000, offer 1000, limit 1000
// gives expected 1000.
bool Updater::beginBody(Download& d) {
    d.began = true;
    long code = 0;
    curl_easy_getinfo(d.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
        d.failure = "下载失败: HTTP " + std::to_string(code);
        return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(d.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // An announced length the offer cannot match is refused before any byte is written.
    if (length > 0 && d.info.fileSize > 0 && static_cast<int64_t>(length) != d.info.fileSize) {
        d.failure = sizeMismatch(d.info.fileSize, actualSize(static_cast<int64_t>(length)));
        return false;
    }
    if (length > 0 && static_cast<int64_t>(length) > d.limit) {
        d.failure = overLimit(d.limit, actualSize(static_cast<int64_t>(length)));
        return false;
    }
    if (length > 0) {
        d.expected = static_cast<int64_t>(length);
    } else if (d.info.fileSize > 0) {
        d.expected = d.info.fileSize;
    }
    // A fresh file of ours alone in our own folder: a file left from an earlier download of the
    // same version is removed first, never written through.
    if (::unlink(d.path.c_str()) != 0 && errno != ENOENT) {
        d.failure = "创建文件失败: " + util::SysErrorText("remove", d.path, errno);
        return false;
    }
    // O_EXCL and O_NOFOLLOW make open fail on any name that reappeared after the unlink; 0600
    // keeps the file private to this user.
    d.fd = ::open(d.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (d.fd < 0) {
        d.failure = "创建文件失败: " + util::SysErrorText("open", d.path, errno);
        return false;
    }
    return true;
}

bool Updater::takeBlock(Download& d, const char* data, std::size_t size) {
    // A body that goes on past the offer's size (or past any program's) is stopped at once.
    if (static_cast<int64_t>(size) > d.limit - d.count) {
        const std::string actual = "实际超过 " + util::FormatNumber(d.limit);
        d.failure = d.info.fileSize > 0 ? sizeMismatch(d.info.fileSize, actual) : overLimit(d.limit, actual);
        return false;
    }
    if (!writeAll(d.fd, data, size)) {
        d.failure = "写入文件失败: " + util::SysErrorText("write", d.path, errno);
        return false;
    }
    d.count += static_cast<int64_t>(size);
    // The percent is count/expected×100; 500 of 1000 bytes reports 50.
    if (d.expected > 0) setProgress(static_cast<double>(d.count) / static_cast<double>(d.expected) * 100);
    return true;
}

void Updater::downloadUpdate(const UpdateInfo& info, uint64_t generation) {
    if (stopped(generation)) {
        abandon();
        return;
    }
    logger::Info("开始下载更新", util::Json{{"version", info.version}, {"url", info.downloadUrl}});
    // A finished earlier download is deleted before the new one starts, so at most one ready file
    // exists.
    discardReady();
    auto folder = PrivateFolder();
    if (!folder) {
        setError("创建文件失败: " + folder.message());
        return;
    }
    Download d(info, platform::JoinPath(*folder, DownloadFileName(info.version)));
    // The smaller of the offered size and maxDownload_ when a size is offered, otherwise
    // maxDownload_; an offer of 5 MB against a 200 MB maximum gives 5 MB.
    d.limit = info.fileSize > 0 ? std::min(info.fileSize, maxDownload_) : maxDownload_;

    util::EnsureCurlInit();
    d.curl = curl_easy_init();
    if (!d.curl) {
        setError("下载失败: curl_easy_init failed");
        return;
    }
    // Passed as the user pointer to both callbacks; it lives on this stack through
    // curl_easy_perform.
    struct Context {
        Updater* self;
        Download* d;
        uint64_t generation;
    } ctx{this, &d, generation};
    // The unary + turns the capture-less lambda into the plain function pointer curl's C interface
    // needs. Returning 0 instead of size makes curl end the transfer with a write error.
    // Exceptions are caught so none crosses curl's C frames.
    auto onBody = +[](char* data, size_t, size_t size, void* user) -> size_t {
        auto& c = *static_cast<Context*>(user);
        try {
            if (!c.d->began && !c.self->beginBody(*c.d)) return 0;
            // libcurl may hand over more than one read's worth; each block counts as one read.
            for (std::size_t off = 0; off < size; off += kReadBlock) {
                std::size_t n = std::min(kReadBlock, size - off);
                if (!c.self->takeBlock(*c.d, data + off, n)) return 0;
            }
            return size;
        } catch (const std::exception& e) {
            c.d->failure = std::string("下载中断: ") + e.what();
            return 0;
        }
    };
    // A non-zero return aborts the transfer, which is how Stop interrupts a download that is
    // running.
    auto onProgress = +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
        auto& c = *static_cast<Context*>(user);
        return c.self->stopped(c.generation) ? 1 : 0;
    };
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(d.curl, CURLOPT_URL, info.downloadUrl.c_str());
    util::RestrictCurlProtocols(d.curl);
    curl_easy_setopt(d.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(downloadTimeout_.count()));
    // Keeps curl from using signals, which matters because this runs on a pool thread.
    curl_easy_setopt(d.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(d.curl, CURLOPT_BUFFERSIZE, static_cast<long>(kReadBlock));
    curl_easy_setopt(d.curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(d.curl, CURLOPT_WRITEDATA, &ctx);
    curl_easy_setopt(d.curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(d.curl, CURLOPT_XFERINFODATA, &ctx);
    // Progress callbacks are off by default and must be switched on for the stop check to run.
    curl_easy_setopt(d.curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(d.curl, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(d.curl);
    // Checked before any failure, so a stopped download always ends as Idle rather than Error.
    if (stopped(generation)) {
        discard(d);
        abandon();
        return;
    }
    auto fail = [&](const std::string& text) {
        discard(d);
        setError(text);
    };
    if (!d.failure.empty()) return fail(d.failure);
    if (rc != CURLE_OK) {
        std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        // A transfer that failed before any body arrived reads as a failed download; one that
        // failed after reads as interrupted.
        return fail((d.began ? "下载中断: " : "下载失败: ") + why);
    }
    // An empty body never reached the write function.
    if (!d.began && !beginBody(d)) return fail(d.failure);
    // Verification reads through the descriptor still open for reading and writing, not through
    // the path.
    if (auto check = verifyDownload(d.fd, d.count, info); !check.ok()) return fail(check.message());
    {
        util::WriterLock lock(mu_);
        status_ = UpdateStatus::Ready;
        progress_ = 100;
        // Only the path and size are kept; Download's destructor closes the descriptor after this.
        downloadedPath_ = d.path;
        downloadedSize_ = d.count;
    }
    logger::Success("更新下载完成",
                    util::Json{{"version", info.version}, {"filePath", d.path}, {"fileSize", d.count}});
    notifyStatusChange();
}

util::Status Updater::verifyDownload(int fd, int64_t byteCount, const UpdateInfo& info) const {
    // The size is compared only when the offer gives one; a valid digest is always required and
    // compared ignoring case.
    if (info.fileSize > 0 && byteCount != info.fileSize) {
        return failed(sizeMismatch(info.fileSize, actualSize(byteCount)));
    }
    auto algorithm = digestAlgorithmOf(info.fileHash);
    if (!algorithm) return failed(std::string(kCheckFailedPrefix) + "缺少有效的文件摘要");
    util::Hasher hasher(*algorithm);
    char buf[kReadBlock];
    for (off_t offset = 0;;) {
        // pread reads from explicit offsets and leaves the descriptor's file position alone; EINTR
        // retries the same offset.
        ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(std::string(kCheckFailedPrefix) + util::ErrnoText(errno));
        }
        if (n == 0) break;
        hasher.Update(buf, static_cast<std::size_t>(n));
        offset += n;
    }
    if (!util::EqualsIgnoreCase(hasher.HexDigest(), info.fileHash)) {
        return failed(std::string(kCheckFailedPrefix) + "文件摘要不符");
    }
    return util::Status::Ok();
}

util::Status Updater::recheckDownload(const std::string& path, int64_t byteCount,
                                      const UpdateInfo& info) const {
    // The file is opened once without following links, and every later check runs on that
    // descriptor.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failed(std::string(kCheckFailedPrefix) + util::SysErrorText("open", path, errno));
    struct stat st {};
    util::Status result;
    if (::fstat(fd, &st) != 0) {
        result = failed(std::string(kCheckFailedPrefix) + util::SysErrorText("stat", path, errno));
    } else if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        // Someone else's file, or one others may rewrite, is never handed over to run as us.
        result = failed(std::string(kCheckFailedPrefix) + "文件不属于本程序或可被他人修改");
    } else if (!S_ISREG(st.st_mode) || st.st_size != byteCount) {
        // A file that is not regular, or whose size changed since the download, fails before its
        // digest is computed.
        result = failed(sizeMismatch(byteCount, actualSize(static_cast<int64_t>(st.st_size))));
    } else {
        result = verifyDownload(fd, byteCount, info);
    }
    ::close(fd);
    return result;
}

util::Status Updater::ApplyUpdate() {
    std::string downloaded;
    int64_t downloadedSize = 0;
    UpdateInfo info;
    {
        // Setting Starting under the lock blocks a second ApplyUpdate and a new StartUpdate until
        // the outcome is known.
        util::WriterLock lock(mu_);
        if (handover_ != Handover::None) return failed(kHandedOverText);
        if (status_ != UpdateStatus::Ready) return failed("没有待安装的更新");
        if (downloadedPath_.empty()) return failed("下载文件路径为空");
        downloaded = downloadedPath_;
        downloadedSize = downloadedSize_;
        // With no stored info an empty UpdateInfo is used, which fails the digest check.
        info = currentInfo_.value_or(UpdateInfo{});
        handover_ = Handover::Starting;
    }
    auto result = [&]() -> util::Status {
        auto exe = process_->ExecutablePath();
        if (!exe) return failed("获取程序路径失败: " + exe.message());
        auto resolved = process_->ResolveLinks(*exe);
        if (!resolved) return failed("解析程序路径失败: " + resolved.message());
        logger::Info("准备应用更新", util::Json{{"currentExe", *resolved}, {"downloadedExe", downloaded}});

        int64_t pid = process_->CurrentPid();
        auto updaterPath = ExtractUpdater();
        if (!updaterPath) return failed("解压更新器失败: " + updaterPath.message());
        // It must still be what was verified, checked through the descriptor that is opened.
        if (auto check = recheckDownload(downloaded, downloadedSize, info); !check.ok()) return check;

        // The updater gets this process's pid, the downloaded file and the resolved path of the
        // running executable, in that order.
        auto child = process_->SpawnDetached({*updaterPath, std::to_string(pid), downloaded, *resolved});
        if (!child) return failed("启动更新器失败: " + child.message());
        logger::Info("更新器已启动，程序即将退出", util::Json{{"updaterPid", *child}});
        return util::Status::Ok();
    }();
    {
        util::WriterLock lock(mu_);
        // Success leaves the state as Started for good; failure goes back to None so a later
        // ApplyUpdate can retry.
        handover_ = result.ok() ? Handover::Started : Handover::None;
    }
    // The exit is scheduled after exitDelay_ with code 0.
    if (result.ok()) process_->ExitAfter(exitDelay_, 0);
    return result;
}

util::Result<std::string> Updater::ExtractUpdater() {
    if (carried_.empty()) return failed("嵌入的更新器为空，请先编译 updater.exe");
    const std::string prefix = "解压更新器失败: ";
    auto folder = PrivateFolder();
    if (!folder) return failed(prefix + folder.message());
    std::string path = platform::JoinPath(*folder, kUpdaterFileName);
    // A fresh file: never one planted beforehand, nor a link to elsewhere.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return failed(prefix + util::SysErrorText("remove", path, errno));
    // O_EXCL and O_NOFOLLOW make sure a fresh file is created, not an existing file or link
    // opened.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return failed(prefix + util::SysErrorText("open", path, errno));
    std::string err;
    if (!writeAll(fd, carried_.data(), carried_.size())) {
        err = util::SysErrorText("write", path, errno);
    } else if (::fchmod(fd, 0700) != 0) {
        err = util::SysErrorText("chmod", path, errno);
    }
    // A close error counts only if nothing failed earlier; on any error the partial file is
    // unlinked.
    if (::close(fd) != 0 && err.empty()) err = util::SysErrorText("close", path, errno);
    if (!err.empty()) {
        ::unlink(path.c_str());
        return failed(prefix + err);
    }
    return path;
}

util::Result<std::string> Updater::PrivateFolder() {
    // A held folder is reused only if its path still names the same directory, owned by this user
    // with no group or other bits. Otherwise it is dropped and a new one made. mkdtemp creates the
    // folder with mode 0700. A shared flock marks it as in use, so a cleaner's non-blocking
    // exclusive lock fails. Up to three attempts are made, and an mkdtemp failure returns at once.
    util::MutexLock lock(folderMu_);
    if (folderFd_ >= 0) {
        struct stat st {};
        struct stat held {};
        if (::lstat(folder_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0 && ::fstat(folderFd_, &held) == 0 && sameFile(st, held))
            return folder_;
        ::close(folderFd_);
        folderFd_ = -1;
        folder_.clear();
    }
    // A cleaner may take a folder in the moment between its making and its mark: then it is gone
    // once the mark is held, and another is made.
    std::string error;
    for (int attempt = 0; attempt < 3; attempt++) {
        std::string pattern = platform::JoinPath(platform::TempDir(), std::string(kFolderPrefix) + "XXXXXX");
        if (!::mkdtemp(pattern.data())) return failed(util::SysErrorText("mkdtemp", pattern, errno));
        int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            error = util::SysErrorText("open", pattern, errno);
            continue;
        }
        int rc;
        // flock is retried while it is interrupted by a signal.
        while ((rc = ::flock(fd, LOCK_SH)) != 0 && errno == EINTR) {
        }
        struct stat st {};
        struct stat held {};
        // After the lock is held the name must still lead to the opened folder; otherwise a
        // cleaner removed it and the loop makes another.
        if (rc == 0 && ::lstat(pattern.c_str(), &st) == 0 && ::fstat(fd, &held) == 0 && sameFile(st, held)) {
            folder_ = pattern;
            folderFd_ = fd;
            return folder_;
        }
        error = rc != 0 ? util::SysErrorText("flock", pattern, errno) : "folder removed: " + pattern;
        ::close(fd);
    }
    return failed(error);
}

}  // namespace velquon::updater
