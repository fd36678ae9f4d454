#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "util/executor.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace velquon::platform {
class Process;
}

namespace velquon::updater {

// One offered update.
struct UpdateInfo {
    std::string version;
    int64_t versionCode = 0;
    std::string downloadUrl;
    std::string changelog;
    bool forceUpdate = false;
    int64_t fileSize = 0;  // 0 or less: not given
    std::string fileHash;  // hex; 64 characters SHA-256, 32 MD5
};

enum class UpdateStatus { Idle, Downloading, Ready, Error };

// "idle", "downloading", "ready", "error".
std::string_view ToString(UpdateStatus status);

struct UpdateState {
    UpdateStatus status = UpdateStatus::Idle;
    double progress = 0;  // percent
    std::optional<UpdateInfo> info;
    std::string error;
};

// Called without the manager's lock, on the task that made the change.
using StatusCallback =
    std::function<void(UpdateStatus status, double progress, const std::optional<UpdateInfo>& info)>;

// The download's file name for an offered version: every character other than an ASCII letter,
// digit, '.', '-' or '_' becomes '_', so the file always lies in the temporary folder.
std::string DownloadFileName(std::string_view version);

inline constexpr char kUpdaterFileName[] = "velquon-updater.exe";

// The largest program an update may bring: an offer announcing more is refused, and a download
// whose offer gives no size is stopped past it.
inline constexpr int64_t kMaxDownloadBytes = int64_t{512} << 20;

// Removes the private folders (and the files in them) that ended or failed updates of this user
// left in the temporary folder: only folders of our name pattern, of the running user, private, and
// in use by no process (neither a running manager nor an updater still at work). Never follows a
// link. Answers how many were removed.
int RemoveLeftoverFolders();

struct UpdaterOptions {
    // Runs the downloads; the manager owns a one-thread pool when none is given.
    util::ThreadPool* workPool = nullptr;
    // Own path, pid, starting the updater, ending the process; the system's when none is given.
    platform::Process* process = nullptr;
    // The updater program's bytes; the ones built into the controller when not given.
    std::optional<std::string_view> carriedUpdater;
    std::chrono::milliseconds downloadTimeout = std::chrono::seconds(1800);
    std::chrono::milliseconds exitDelay = std::chrono::milliseconds(300);
    int64_t maxDownloadBytes = kMaxDownloadBytes;
};

// Downloads an offered version, verifies it and hands over to the updater program.
class Updater {
public:
    Updater();
    explicit Updater(UpdaterOptions options);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    void SetStatusCallback(StatusCallback callback);
    UpdateState GetStatus() const;
    // Starts the download on the work pool; refused while one runs, once the updater started, and
    // for an offer announcing more than the largest program.
    util::Status StartUpdate(const UpdateInfo& info);
    // Starts the updater on the verified download; on success the process ends shortly after.
    util::Status ApplyUpdate();
    // Writes the carried updater to the manager's private folder; answers its path.
    util::Result<std::string> ExtractUpdater();
    // The folder (0700, under the temporary folder) that holds the download and the updater;
    // made on first use and made anew when it is gone or no longer private. While the manager
    // holds it, it is marked in use, so that RemoveLeftoverFolders leaves it alone.
    util::Result<std::string> PrivateFolder();
    // Stop, then removes the private folder with what it holds, unless the updater was started
    // on it. For the program's shutdown.
    void Cleanup();
    // Aborts a running download without reporting it (the status returns to idle) and waits for
    // its task; the manager stays usable.
    void Stop();

private:
    struct Download;
    enum class Handover { None, Starting, Started };

    void downloadUpdate(const UpdateInfo& info, uint64_t generation);
    bool stopped(uint64_t generation) const;
    // A download ended by Stop leaves no status behind.
    void abandon();
    // Removes the download and the private folder, which a failed or abandoned download no
    // longer needs.
    void discard(Download& d);
    // Removes the previous verified download, which a new download replaces.
    void discardReady();
    void removeFolder();
    bool beginBody(Download& d);
    bool takeBlock(Download& d, const char* data, std::size_t size);
    void setProgress(double progress) EXCLUDES(mu_);
    void setError(const std::string& text) EXCLUDES(mu_);
    // Calls the status callback, so never under the lock.
    void notifyStatusChange() EXCLUDES(mu_);
    util::Status verifyDownload(int fd, int64_t byteCount, const UpdateInfo& info) const;
    util::Status recheckDownload(const std::string& path, int64_t byteCount, const UpdateInfo& info) const;

    util::Mutex folderMu_;
    std::string folder_ GUARDED_BY(folderMu_);
    int folderFd_ GUARDED_BY(folderMu_) = -1;  // holds the folder's in-use mark

    std::unique_ptr<util::ThreadPool> ownedPool_;
    util::ThreadPool* pool_;
    platform::Process* process_;
    std::string_view carried_;
    std::chrono::milliseconds downloadTimeout_;
    std::chrono::milliseconds exitDelay_;
    int64_t maxDownload_;
    std::atomic<uint64_t> stopGeneration_{0};
    util::WaitGroup tasks_;

    mutable util::SharedMutex mu_;
    UpdateStatus status_ GUARDED_BY(mu_) = UpdateStatus::Idle;
    double progress_ GUARDED_BY(mu_) = 0;
    std::optional<UpdateInfo> currentInfo_ GUARDED_BY(mu_);
    std::string downloadedPath_ GUARDED_BY(mu_);
    int64_t downloadedSize_ GUARDED_BY(mu_) = 0;
    std::string errorMsg_ GUARDED_BY(mu_);
    StatusCallback onStatusChange_ GUARDED_BY(mu_);
    Handover handover_ GUARDED_BY(mu_) = Handover::None;
};

}  // namespace velquon::updater
