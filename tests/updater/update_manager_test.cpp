/*
 * Tests the Updater's download, check and apply flow against a local HTTP server, a raw socket
 * server that cuts its body short and a StreamServer, with FakeProcess recording spawns and exits
 * instead of performing them. The UpdateManagerTest fixture points TMPDIR at a fresh TempFolder,
 * captures log lines through a test sink and sends every status callback to StatusRecorder. A test
 * starts a download with StartUpdate, blocks on WaitForEnds until a Ready or Error report arrives,
 * then checks GetStatus, the error text, the files left in the private folder and the log.
 * ApplyUpdate is only expected to succeed after a Ready download, and Cleanup and
 * RemoveLeftoverFolders decide which private folders remain.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "files.h"
#include "logger/logger.h"
#include "peers/http_server.h"
#include "peers/stream_server.h"
#include "platform/process.h"
#include "updater/carried_updater.h"
#include "updater/updater.h"
#include "util/digest.h"
#include "util/json.h"

namespace velquon::updater {
namespace {

using namespace std::chrono_literals;
using testfiles::Exists;
using testfiles::Lines;
using testfiles::ModeOf;
using testfiles::ReadFile;
using testfiles::TempFolder;
using testfiles::WaitUntil;
using testfiles::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// kBody is the payload the local server hands out; kSha256 and kMd5 are the two digest forms the
// tests expect it to match, and kHandedOver is the refusal expected once the updater has been
// started.
constexpr char kBody[] = "abc";
constexpr char kSha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kMd5[] = "900150983cd24fb0d6963f7d28e17f72";
constexpr char kHandedOver[] = "更新器已启动，程序即将退出";
// Records its arguments, one a line, beside itself.
constexpr char kStandInUpdater[] =
    "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\n";

std::string upper(std::string s) {
    // The unsigned char cast keeps toupper defined for bytes above 127; only hex letters change in
    // a digest.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string sha256(const std::string& bytes) {
    util::Hasher h(util::DigestAlgorithm::Sha256);
    h.Update(bytes);
    return h.HexDigest();
}

std::string patterned(std::size_t size) {
    std::string out(size, '\0');
    // Byte i is the low 8 bits of i*7 + i/251; for i = 300 that is 2100 + 1 = 2101, stored as 53.
    // Tests hash the same body with sha256() to build a matching offer.
    for (std::size_t i = 0; i < size; i++) out[i] = static_cast<char>(i * 7 + i / 251);
    return out;
}

// One status callback; version is empty when the callback carried no info.
struct Report {
    UpdateStatus status;
    double progress;
    std::string version;
};

class StatusRecorder {
public:
    // Callbacks arrive while the test thread waits or reads, so every access to reports_ takes
    // mu_, and each append wakes WaitForEnds.
    void operator()(UpdateStatus status, double progress, const std::optional<UpdateInfo>& info) {
        std::lock_guard lock(mu_);
        reports_.push_back({status, progress, info ? info->version : ""});
        cv_.notify_all();
    }
    void Clear() {
        std::lock_guard lock(mu_);
        reports_.clear();
    }
    std::vector<Report> reports() const {
        std::lock_guard lock(mu_);
        return reports_;
    }
    // Waits until n downloads have ended (ready or error).
    bool WaitForEnds(std::size_t n = 1) {
        // Counts every Ready or Error since the last Clear, so a test that runs several downloads
        // without clearing passes 2, then 3. Returns false after 20 seconds.
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 20s, [&] {
            std::size_t ends = 0;
            for (const auto& r : reports_) {
                if (r.status == UpdateStatus::Ready || r.status == UpdateStatus::Error) ends++;
            }
            return ends >= n;
        });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Report> reports_;
};

// The system's process, with faults on demand; ending the process is only recorded.
class FakeProcess : public platform::Process {
public:
    // A non-empty message makes the matching call fail with that text; empty strings pass the call
    // to SystemProcess.
    std::string exeError;
    std::string resolveError;
    std::string spawnError;
    // Set only by the death test, so ExitAfter really ends the process there.
    bool realExit = false;

    util::Result<std::string> ExecutablePath() override {
        if (!exeError.empty()) return util::Error::Failed(exeError);
        return platform::SystemProcess().ExecutablePath();
    }
    util::Result<std::string> ResolveLinks(const std::string& path) override {
        if (!resolveError.empty()) return util::Error::Failed(resolveError);
        return platform::SystemProcess().ResolveLinks(path);
    }
    int64_t CurrentPid() override { return platform::SystemProcess().CurrentPid(); }
    // Every attempt is recorded, including ones that then fail, so an empty list proves no spawn
    // was tried.
    util::Result<int64_t> SpawnDetached(const std::vector<std::string>& argv) override {
        {
            std::lock_guard lock(mu_);
            spawns_.push_back(argv);
        }
        if (!spawnError.empty()) return util::Error::Failed(spawnError);
        return platform::SystemProcess().SpawnDetached(argv);
    }
    // By default only the delay and status are stored, which the apply test reads back as 300 ms
    // and 0.
    void ExitAfter(std::chrono::milliseconds delay, int status) override {
        if (realExit) return platform::SystemProcess().ExitAfter(delay, status);
        std::lock_guard lock(mu_);
        exits_.push_back({delay, status});
    }

    std::vector<std::pair<std::chrono::milliseconds, int>> exits() {
        std::lock_guard lock(mu_);
        return exits_;
    }
    std::vector<std::vector<std::string>> spawns() {
        std::lock_guard lock(mu_);
        return spawns_;
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::chrono::milliseconds, int>> exits_;
    std::vector<std::vector<std::string>> spawns_;
};

// Answers one request with a content length it does not keep: part of the body, then closes.
class PartialBodyServer {
public:
    PartialBodyServer() {
        // Port 0 in the zeroed address lets the kernel pick a free loopback port, read back by
        // getsockname.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The one connection gets a header promising 100000 bytes but only 40000 of them before
        // the close, so a client reaches 40 percent and then sees a short body.
        thread_ = std::thread([this] {
            int conn = ::accept(fd_, nullptr, nullptr);
            // accept also returns an error when the destructor shuts the listening socket down
            // before any client came, letting the thread end.
            if (conn < 0) return;
            char buf[4096];
            (void)::read(conn, buf, sizeof buf);
            std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(40000, 'x');
            (void)::write(conn, answer.data(), answer.size());
            ::close(conn);
        });
    }
    ~PartialBodyServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/partial"; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

class UpdateManagerTest : public ::testing::Test {
protected:
    // TMPDIR is set before any Updater exists, so every private folder it makes lands inside tmp_,
    // where UpdateFolders looks and where the destructor removes it.
    void SetUp() override {
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
        server_.Start();
        // Lines can come from a thread other than the test's, hence the lock around log_.
        logger::SetSinkForTest([this](std::string_view line) {
            std::lock_guard lock(logMu_);
            log_ += line;
        });
    }
    void TearDown() override {
        // The Updater goes before the sink is unset and before the members it was given, so a late
        // log line or callback still finds them.
        updater_.reset();
        logger::SetSinkForTest({});
    }

    Updater& MakeUpdater(std::optional<std::string_view> carried = std::string_view(kStandInUpdater),
                         int64_t maxDownloadBytes = kMaxDownloadBytes) {
        // Each call replaces updater_ with a new Updater wired to the fake process and the
        // recorder; carried is the updater program it writes out, and an empty view stands for
        // having none.
        UpdaterOptions options;
        options.process = &process_;
        options.carriedUpdater = carried;
        options.maxDownloadBytes = maxDownloadBytes;
        updater_ = std::make_unique<Updater>(options);
        updater_->SetStatusCallback(std::ref(recorder_));
        return *updater_;
    }

    UpdateInfo Offer(const std::string& path, std::string hash = kSha256, int64_t size = 3,
                     std::string version = "1.2.0") {
        // Defaults describe kBody: three bytes with the SHA-256 form. A size of 0 means the offer
        // announces none, which the progress and bound tests rely on.
        UpdateInfo info;
        info.version = std::move(version);
        info.versionCode = 10200;
        info.downloadUrl = server_.BaseUrl() + path;
        info.changelog = "fixes";
        info.fileSize = size;
        info.fileHash = std::move(hash);
        return info;
    }

    // Downloads kBody and waits for the manager to be ready.
    Updater& Ready() {
        // EXPECT instead of ASSERT because a fatal assertion can only return from a void function;
        // on failure the updater is still returned.
        server_.AddFile("/new.exe", kBody);
        auto& u = MakeUpdater();
        EXPECT_TRUE(u.StartUpdate(Offer("/new.exe")).ok());
        EXPECT_TRUE(recorder_.WaitForEnds());
        EXPECT_EQ(u.GetStatus().status, UpdateStatus::Ready);
        return u;
    }

    std::string Log() {
        std::lock_guard lock(logMu_);
        return log_;
    }
    std::vector<std::string> LogLinesWith(const std::string& text) {
        std::vector<std::string> out;
        for (const auto& line : Lines(Log())) {
            if (line.find(text) != std::string::npos) out.push_back(line);
        }
        return out;
    }
    // The manager's own folder under the temporary one.
    std::string Folder() {
        // Before any Updater exists this path never exists, so removing it does nothing.
        if (!updater_) return tmp_ / "no-manager-yet";
        // Asked each time because the folder can change, as AFolderNoLongerPrivateIsReplaced
        // shows.
        auto folder = updater_->PrivateFolder();
        EXPECT_TRUE(folder.ok()) << folder.message();
        return folder.ok() ? *folder : std::string();
    }
    std::string DownloadPath(const std::string& version = "1.2.0") {
        return Folder() + "/" + DownloadFileName(version);
    }
    // The private folders in the temporary folder, made by any manager.
    std::vector<std::string> UpdateFolders() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
            std::string name = e.path().filename();
            // rfind at position 0 is a prefix test: velquon-update-Ab12Cd matches,
            // x-velquon-update-1 does not.
            if (name.rfind("velquon-update-", 0) == 0) out.push_back(name);
        }
        return out;
    }
    // Where the download used to be made, predictable to every local user.
    std::string SharedPath(const std::string& version = "1.2.0") { return tmp_ / DownloadFileName(version); }

    // Declared first so it is destroyed last, after the server, process and Updater that use paths
    // inside it.
    TempFolder tmp_;
    peers::HttpServer server_;
    FakeProcess process_;
    StatusRecorder recorder_;
    std::mutex logMu_;
    std::string log_;
    std::unique_ptr<Updater> updater_;
};

TEST(DownloadFileNameTest, KeepsOnlySafeCharacters) {
    // Each byte outside the kept set turns into one underscore; slashes and backslashes become _,
    // while dots stay, so "../../evil" keeps no separator.
    struct Case {
        std::string version;
        std::string name;
    } cases[] = {
        {"1.2.3-beta_4", "velquon-update-1.2.3-beta_4.exe"},
        {"../../evil", "velquon-update-.._.._evil.exe"},
        {"a\\b/c", "velquon-update-a_b_c.exe"},
        {"v 2", "velquon-update-v_2.exe"},
        {"版本2", "velquon-update-__2.exe"},        // one underscore per character
        {"x\xff\xc3y", "velquon-update-x__y.exe"},  // and per byte that starts no character
        {"", "velquon-update-.exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(DownloadFileName(c.version), c.name) << c.version;
}

TEST_F(UpdateManagerTest, DownloadIsReadyWhenEitherDigestFormMatches) {
    struct Case {
        const char* name;
        std::string hash;
        int64_t size;
    } cases[] = {
        {"sha256", kSha256, 3},
        {"SHA256 upper case", upper(kSha256), 0},
        {"md5", kMd5, 3},
        {"MD5 upper case", upper(kMd5), 0},
    };
    // One served file for all four cases, each with a new Updater; the upper-case cases also offer
    // size 0, so no announced size is needed.
    server_.AddFile("/new.exe", kBody);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_.Clear();
        auto& u = MakeUpdater();
        ASSERT_TRUE(u.StartUpdate(Offer("/new.exe", c.hash, c.size)).ok());
        ASSERT_TRUE(recorder_.WaitForEnds());

        auto state = u.GetStatus();
        EXPECT_EQ(state.status, UpdateStatus::Ready);
        EXPECT_EQ(state.progress, 100);
        EXPECT_EQ(state.error, "");
        ASSERT_TRUE(state.info.has_value());
        EXPECT_EQ(state.info->version, "1.2.0");
        EXPECT_EQ(ReadFile(DownloadPath()), kBody);
        auto reports = recorder_.reports();
        ASSERT_GE(reports.size(), 2u);
        EXPECT_EQ(reports.front().status, UpdateStatus::Downloading);
        EXPECT_EQ(reports.front().progress, 0);
        EXPECT_EQ(reports.back().status, UpdateStatus::Ready);
        EXPECT_EQ(reports.back().progress, 100);
    }
    // Four successful runs give four lines; the last one carries DownloadPath() of the last
    // Updater, since each Updater has its own folder.
    auto done = LogLinesWith("更新下载完成");
    ASSERT_EQ(done.size(), 4u);
    EXPECT_THAT(done[0], HasSubstr("[SUCCESS]"));
    EXPECT_THAT(done[0], HasSubstr("\"fileSize\":3"));
    EXPECT_THAT(done[3], HasSubstr("\"filePath\":\"" + DownloadPath() + "\""));
    EXPECT_EQ(LogLinesWith("开始下载更新").size(), 4u);
}

TEST_F(UpdateManagerTest, FailedDownloadsEndInError) {
    struct Case {
        const char* name;
        std::function<void(peers::HttpServer&)> serve;
        std::string url;  // a path on the server, or a whole address
        std::string hash;
        int64_t size;
        std::string error;
        bool prefixOnly;
    } cases[] = {
        {"not found", nullptr, "/missing.exe", kSha256, 3, "下载失败: HTTP 404", false},
        {"server error",
         [](peers::HttpServer& s) {
             s.Route("GET", "/broken.exe", [](const peers::HttpRequest&) {
                 peers::HttpResponse r;
                 r.status = 500;
                 r.body = "oops";
                 return r;
             });
         },
         "/broken.exe", kSha256, 3, "下载失败: HTTP 500", false},
        {"wrong digest", nullptr, "/new.exe", sha256("other"), 3, "下载文件校验失败: 文件摘要不符", false},
        {"no digest", nullptr, "/new.exe", "", 3, "下载文件校验失败: 缺少有效的文件摘要", false},
        {"digest of another form", nullptr, "/new.exe", "a9993e364706816aba3e25717850c26c9cd0d89d", 3,
         "下载文件校验失败: 缺少有效的文件摘要", false},
        {"not hex", nullptr, "/new.exe", std::string(64, 'g'), 3, "下载文件校验失败: 缺少有效的文件摘要",
         false},
        {"size differs from the offer", nullptr, "/new.exe", kSha256, 4,
         "下载文件校验失败: 文件大小不符 (期望 4, 实际 3)", false},
        {"connection refused", nullptr, "http://127.0.0.1:1/new.exe", kSha256, 3, "下载失败: ", true},
        {"dropped without answer",
         [](peers::HttpServer& s) {
             s.Route("GET", "/drop.exe", [](const peers::HttpRequest&) {
                 peers::HttpResponse r;
                 r.drop = true;
                 return r;
             });
         },
         "/drop.exe", kSha256, 3, "下载失败: ", true},
        {"file address", nullptr, "file:///etc/hostname", kSha256, 3, "下载失败: ", true},
        {"redirect to a file address",
         [](peers::HttpServer& s) {
             s.Route("GET", "/to-file.exe", [](const peers::HttpRequest&) {
                 peers::HttpResponse r;
                 r.status = 302;
                 r.headers["Location"] = "file:///etc/hostname";
                 return r;
             });
         },
         "/to-file.exe", kSha256, 3, "下载失败: ", true},
        {"endless redirects",
         [](peers::HttpServer& s) {
             s.Route("GET", "/loop.exe", [](const peers::HttpRequest&) {
                 peers::HttpResponse r;
                 r.status = 302;
                 r.headers["Location"] = "/loop.exe";
                 return r;
             });
         },
         "/loop.exe", kSha256, 3, "下载失败: ", true},
    };
    server_.AddFile("/new.exe", kBody);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Routes added by earlier cases stay on the server; each case uses its own path, so they
        // do not interfere.
        if (c.serve) c.serve(server_);
        {
            std::lock_guard lock(logMu_);
            log_.clear();
        }
        recorder_.Clear();
        auto& u = MakeUpdater();
        auto offer = Offer("", c.hash, c.size);
        // A path starting with a slash goes to the local server; whole addresses such as port 1 or
        // a file URL are used as given.
        offer.downloadUrl = c.url.front() == '/' ? server_.BaseUrl() + c.url : c.url;
        ASSERT_TRUE(u.StartUpdate(offer).ok());
        ASSERT_TRUE(recorder_.WaitForEnds());

        auto state = u.GetStatus();
        EXPECT_EQ(state.status, UpdateStatus::Error);
        // Transport failures fix only the prefix, and the text must run past it, so some detail
        // follows the colon.
        if (c.prefixOnly) {
            EXPECT_THAT(state.error, StartsWith(c.error));
            EXPECT_GT(state.error.size(), c.error.size());
        } else {
            EXPECT_EQ(state.error, c.error);
        }
        ASSERT_TRUE(state.info.has_value());
        auto failures = LogLinesWith("更新失败");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_THAT(failures[0], HasSubstr("[ERROR]"));
        // The error must appear in the log exactly as util::Dump writes it, escaping included.
        EXPECT_THAT(failures[0], HasSubstr(util::Dump(util::Json{{"error", state.error}})));
        // After a failed download nothing is pending: apply refuses and no spawn is attempted.
        EXPECT_EQ(u.ApplyUpdate().message(), "没有待安装的更新");
        EXPECT_TRUE(process_.spawns().empty());
        // Nothing of a refused download stays, nor the folder that held it.
        EXPECT_THAT(UpdateFolders(), ::testing::IsEmpty());
    }
}

TEST_F(UpdateManagerTest, BodyCutShortIsAnInterruptedDownload) {
    PartialBodyServer partial;
    auto& u = MakeUpdater();
    // The offered size equals the announced 100000, so only the missing 60000 bytes make this
    // fail; 40000 of 100000 leaves progress at 40.
    auto offer = Offer("", kSha256, 100000);
    offer.downloadUrl = partial.Url();
    ASSERT_TRUE(u.StartUpdate(offer).ok());
    ASSERT_TRUE(recorder_.WaitForEnds());

    auto state = u.GetStatus();
    EXPECT_EQ(state.status, UpdateStatus::Error);
    EXPECT_THAT(state.error, StartsWith("下载中断: "));
    // The progress reached stays; the partial file goes at once, with its folder.
    EXPECT_DOUBLE_EQ(state.progress, 40.0);
    EXPECT_THAT(UpdateFolders(), ::testing::IsEmpty());
}

// A body may bring no more than the offer announced, or than any program when it announced
// nothing: the download stops as soon as it passes, an answer announcing more is refused before
// its body, and nothing is left behind.
TEST_F(UpdateManagerTest, DownloadsStopAtTheirBound) {
    constexpr int64_t kMax = 100000;
    struct Case {
        const char* name;
        peers::StreamServer::Options serve;
        int64_t offered;
        std::string error;
    } cases[] = {
        {"endless body, size offered", {}, 1000, "下载文件校验失败: 文件大小不符 (期望 1000, 实际超过 1000)"},
        {"endless body, no size offered",
         {},
         0,
         "下载文件校验失败: 文件大小超过上限 (上限 100000, 实际超过 100000)"},
        {"announced length other than offered",
         {.contentLength = 314572800},
         1000,
         "下载文件校验失败: 文件大小不符 (期望 1000, 实际 314572800)"},
        {"announced length past the bound",
         {.contentLength = kMax + 1},
         0,
         "下载文件校验失败: 文件大小超过上限 (上限 100000, 实际 100001)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Per the case names, default options give a body without end, and contentLength makes the
        // server announce a length. With an offered size that size is the bound; with 0 the bound
        // is kMax, so an endless body reports "over 100000".
        peers::StreamServer stream(c.serve);
        recorder_.Clear();
        auto& u = MakeUpdater(std::string_view(kStandInUpdater), kMax);
        auto offer = Offer("", kSha256, c.offered);
        offer.downloadUrl = stream.Url();
        ASSERT_TRUE(u.StartUpdate(offer).ok());
        ASSERT_TRUE(recorder_.WaitForEnds());

        auto state = u.GetStatus();
        EXPECT_EQ(state.status, UpdateStatus::Error);
        EXPECT_EQ(state.error, c.error);
        // Even a body without end must never push progress past 100.
        for (const auto& r : recorder_.reports()) EXPECT_LE(r.progress, 100) << c.name;
        EXPECT_THAT(UpdateFolders(), ::testing::IsEmpty());
        // The server sees the download hang up.
        EXPECT_TRUE(WaitUntil([&] { return stream.Ended() == 1; }));
    }
}

TEST_F(UpdateManagerTest, AnOfferLargerThanAnyProgramIsRefused) {
    auto& u = MakeUpdater(std::string_view(kStandInUpdater), 100000);
    server_.AddFile("/new.exe", kBody);
    // The offer is refused inside StartUpdate itself: no report, no request, status still Idle.
    auto result = u.StartUpdate(Offer("/new.exe", kSha256, 100001));
    EXPECT_EQ(result.message(), "更新文件过大 (100001 字节, 上限 100000 字节)");
    EXPECT_EQ(u.GetStatus().status, UpdateStatus::Idle);
    EXPECT_TRUE(recorder_.reports().empty());
    EXPECT_TRUE(server_.Requests().empty());
    auto refused = LogLinesWith("拒绝下载更新：文件过大");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_THAT(refused[0], HasSubstr("[WARN]"));
    EXPECT_THAT(refused[0], HasSubstr("\"fileSize\":100001"));
    // The program's own bound is a few hundred megabytes.
    EXPECT_GE(kMaxDownloadBytes, int64_t{256} << 20);
    EXPECT_LE(kMaxDownloadBytes, int64_t{1} << 30);
}

TEST_F(UpdateManagerTest, FollowsRedirectsWithinHttp) {
    server_.AddFile("/new.exe", kBody);
    server_.Route("GET", "/latest.exe", [](const peers::HttpRequest&) {
        peers::HttpResponse r;
        r.status = 302;
        r.headers["Location"] = "/new.exe";
        return r;
    });
    auto& u = MakeUpdater();
    ASSERT_TRUE(u.StartUpdate(Offer("/latest.exe")).ok());
    ASSERT_TRUE(recorder_.WaitForEnds());
    EXPECT_EQ(u.GetStatus().status, UpdateStatus::Ready);
}

TEST_F(UpdateManagerTest, ReportsProgressAfterEveryReadOfAKnownSize) {
    const std::size_t size = 100000;
    std::string body = patterned(size);
    server_.AddFile("/big.exe", body);
    auto& u = MakeUpdater();
    // Offer size 0, so the total must come from the server's announced length.
    ASSERT_TRUE(u.StartUpdate(Offer("/big.exe", sha256(body), 0)).ok());
    ASSERT_TRUE(recorder_.WaitForEnds());
    ASSERT_EQ(u.GetStatus().status, UpdateStatus::Ready);

    auto reports = recorder_.reports();
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.back().status, UpdateStatus::Ready);
    std::vector<double> progress;
    // Skips the first report (Downloading at 0) and the last (Ready); those between are the
    // per-read updates.
    for (std::size_t i = 1; i + 1 < reports.size(); i++) {
        EXPECT_EQ(reports[i].status, UpdateStatus::Downloading);
        progress.push_back(reports[i].progress);
    }
    // At least ceil(100000 / 32768) reads, none of more than 32768 bytes.
    ASSERT_GE(progress.size(), 4u);
    // One read of at most 32768 bytes moves progress by at most 32768 / 100000 * 100 = 32.768
    // points; 1e-9 absorbs rounding.
    const double maxStep = 32768.0 / size * 100 + 1e-9;
    double previous = 0;
    for (double p : progress) {
        EXPECT_GT(p, previous);
        EXPECT_LE(p - previous, maxStep);
        previous = p;
    }
    EXPECT_DOUBLE_EQ(progress.back(), 100);
}

TEST_F(UpdateManagerTest, ProgressWithoutContentLength) {
    struct Case {
        const char* name;
        std::size_t bodySize;
        int64_t offeredSize;
        bool progressReported;
        UpdateStatus end;
        std::string error;
    } cases[] = {
        {"size unknown: nothing until the end", 70000, 0, false, UpdateStatus::Ready, ""},
        {"the offer's size counts", 70000, 70000, true, UpdateStatus::Ready, ""},
        {"a longer body stops where it passes the size", 70000, 40000, true, UpdateStatus::Error,
         "下载文件校验失败: 文件大小不符 (期望 40000, 实际超过 40000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = patterned(c.bodySize);
        // A chunked answer carries no Content-Length, so only the offer can give a total; the
        // route is registered again each case with that case's body.
        server_.Route("GET", "/chunked.exe", [body](const peers::HttpRequest&) {
            peers::HttpResponse r;
            r.contentType = "application/octet-stream";
            r.body = body;
            r.chunked = true;
            return r;
        });
        recorder_.Clear();
        auto& u = MakeUpdater();
        ASSERT_TRUE(u.StartUpdate(Offer("/chunked.exe", sha256(body), c.offeredSize)).ok());
        ASSERT_TRUE(recorder_.WaitForEnds());

        auto reports = recorder_.reports();
        auto state = u.GetStatus();
        EXPECT_EQ(state.status, c.end);
        EXPECT_EQ(state.error, c.error);
        if (!c.progressReported) {
            ASSERT_EQ(reports.size(), 2u);
            EXPECT_EQ(reports[0].progress, 0);
            EXPECT_EQ(reports[1].status, UpdateStatus::Ready);
            EXPECT_EQ(reports[1].progress, 100);
            continue;
        }
        ASSERT_GE(reports.size(), 4u);
        // The report before the final one holds the last progress. With 70000 offered and 70000
        // read it is 70000 / 70000 * 100 = 100; with 40000 offered the download stops below 100
        // and the Error state keeps that value.
        double last = reports[reports.size() - 2].progress;
        if (c.end == UpdateStatus::Error) {
            EXPECT_LT(last, 100);
            EXPECT_DOUBLE_EQ(state.progress, last);
        } else {
            EXPECT_DOUBLE_EQ(last,
                             static_cast<double>(c.bodySize) / static_cast<double>(c.offeredSize) * 100);
        }
    }
}

TEST_F(UpdateManagerTest, SecondStartWhileDownloadingIsRefused) {
    server_.Route("GET", "/slow.exe", [](const peers::HttpRequest&) {
        peers::HttpResponse r;
        r.contentType = "application/octet-stream";
        r.body = kBody;
        // Long enough that the download still runs at the next step, even on a loaded machine.
        r.delayMs = 2000;
        return r;
    });
    auto& u = MakeUpdater();
    ASSERT_TRUE(u.StartUpdate(Offer("/slow.exe")).ok());
    auto second = u.StartUpdate(Offer("/slow.exe", kSha256, 3, "9.9.9"));
    EXPECT_EQ(second.message(), "已在下载中");
    ASSERT_TRUE(recorder_.WaitForEnds());

    auto state = u.GetStatus();
    EXPECT_EQ(state.status, UpdateStatus::Ready);
    EXPECT_EQ(state.info->version, "1.2.0");
    EXPECT_FALSE(Exists(DownloadPath("9.9.9")));
    // A single request shows the refused offer never reached the server.
    EXPECT_EQ(server_.Requests().size(), 1u);

    // Once ready, a new download may start; it replaces the one it follows.
    const std::string first = DownloadPath();
    ASSERT_TRUE(u.StartUpdate(Offer("/slow.exe", kSha256, 3, "1.2.1")).ok());
    EXPECT_EQ(u.GetStatus().status, UpdateStatus::Downloading);
    // Waits for two ends because the first Ready is still in the recorder.
    ASSERT_TRUE(recorder_.WaitForEnds(2));
    EXPECT_EQ(u.GetStatus().status, UpdateStatus::Ready);
    EXPECT_FALSE(Exists(first));
    EXPECT_EQ(ReadFile(DownloadPath("1.2.1")), kBody);

    // One that then fails leaves nothing at all.
    ASSERT_TRUE(u.StartUpdate(Offer("/slow.exe", sha256("other"), 3, "1.2.2")).ok());
    ASSERT_TRUE(recorder_.WaitForEnds(3));
    EXPECT_EQ(u.GetStatus().status, UpdateStatus::Error);
    EXPECT_THAT(UpdateFolders(), ::testing::IsEmpty());
}

TEST_F(UpdateManagerTest, VersionWithPathCharactersStaysInThePrivateFolder) {
    TempFolder outside;
    // Built so that, taken as a path, the version would climb out of the private folder and into
    // outside; the test expects only the sanitized file name inside and outside still empty.
    std::string version = "../" + std::filesystem::path(outside.path()).filename().string() + "/..\\x";
    server_.AddFile("/new.exe", kBody);
    auto& u = MakeUpdater();
    ASSERT_TRUE(u.StartUpdate(Offer("/new.exe", kSha256, 3, version)).ok());
    ASSERT_TRUE(recorder_.WaitForEnds());
    ASSERT_EQ(u.GetStatus().status, UpdateStatus::Ready);

    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(Folder())) files.push_back(e.path().filename());
    EXPECT_THAT(files, ::testing::ElementsAre(DownloadFileName(version)));
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

TEST_F(UpdateManagerTest, DownloadIsPrivateAndIgnoresWhatOthersPlanted) {
    // Another user's file and link at the predictable shared names.
    TempFolder elsewhere;
    std::string victim = elsewhere / "victim";
    WriteFile(victim, "precious");
    // A file and a link to victim sit at the fixed names directly in the temporary folder; the
    // manager is expected to leave both alone and use its own 0700 folder with a 0600 file.
    WriteFile(SharedPath(), "planted");
    std::filesystem::create_symlink(victim, tmp_ / kUpdaterFileName);
    server_.AddFile("/new.exe", kBody);
    auto& u = MakeUpdater();
    ASSERT_TRUE(u.StartUpdate(Offer("/new.exe")).ok());
    ASSERT_TRUE(recorder_.WaitForEnds());
    ASSERT_EQ(u.GetStatus().status, UpdateStatus::Ready);

    EXPECT_EQ(std::filesystem::path(Folder()).parent_path(), tmp_.path());
    EXPECT_EQ(ModeOf(Folder()), 0700u);
    EXPECT_EQ(ReadFile(DownloadPath()), kBody);
    EXPECT_EQ(ModeOf(DownloadPath()), 0600u);
    ASSERT_TRUE(u.ApplyUpdate().ok());
    EXPECT_EQ(ReadFile(SharedPath()), "planted");
    EXPECT_EQ(ReadFile(victim), "precious");
    ASSERT_EQ(process_.spawns().size(), 1u);
}

TEST_F(UpdateManagerTest, AFolderNoLongerPrivateIsReplaced) {
    auto& u = MakeUpdater();
    auto first = u.PrivateFolder();
    ASSERT_TRUE(first.ok());
    // Opening the folder to everyone makes it no longer private, so the next call is expected to
    // make another with mode 0700.
    ASSERT_EQ(::chmod(first->c_str(), 0777), 0);
    auto second = u.PrivateFolder();
    ASSERT_TRUE(second.ok());
    EXPECT_NE(*second, *first);
    EXPECT_EQ(ModeOf(*second), 0700u);
}

TEST_F(UpdateManagerTest, ApplyStartsTheUpdaterAndEndsTheProcess) {
    auto& u = Ready();
    // Whatever lies at the updater's path is replaced, never written through.
    TempFolder elsewhere;
    std::string victim = elsewhere / "victim";
    WriteFile(victim, "precious");
    std::string updaterPath = Folder() + "/" + kUpdaterFileName;
    // The link points at victim; the check below expects the updater file replaced, victim
    // unchanged.
    std::filesystem::create_symlink(victim, updaterPath);

    ASSERT_TRUE(u.ApplyUpdate().ok());

    ASSERT_TRUE(WaitUntil([&] { return Exists(updaterPath + ".args"); }));
    std::string ownExe = std::filesystem::canonical("/proc/self/exe").string();
    // The updater is expected to get, in order, this process's pid, the downloaded file and the
    // running executable.
    EXPECT_THAT(Lines(ReadFile(updaterPath + ".args")),
                ::testing::ElementsAre(std::to_string(::getpid()), DownloadPath(), ownExe));
    EXPECT_EQ(ReadFile(updaterPath), kStandInUpdater);
    EXPECT_EQ(ModeOf(updaterPath), 0700u);
    EXPECT_EQ(ReadFile(victim), "precious");

    auto exits = process_.exits();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].first, 300ms);
    EXPECT_EQ(exits[0].second, 0);
    auto prepared = LogLinesWith("准备应用更新");
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_THAT(prepared[0], HasSubstr("\"currentExe\":\"" + ownExe + "\""));
    EXPECT_THAT(prepared[0], HasSubstr("\"downloadedExe\":\"" + DownloadPath() + "\""));
    EXPECT_EQ(LogLinesWith("更新器已启动，程序即将退出").size(), 1u);

    // The updater is copying the download now: nothing may touch it any more.
    EXPECT_EQ(u.StartUpdate(Offer("/new.exe")).message(), kHandedOver);
    EXPECT_EQ(u.ApplyUpdate().message(), kHandedOver);
    EXPECT_EQ(u.GetStatus().status, UpdateStatus::Ready);
    EXPECT_EQ(process_.spawns().size(), 1u);
}

TEST_F(UpdateManagerTest, FailedApplyLeavesTheUpdateReady) {
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::optional<std::string_view> carried;
        std::string error;
        bool prefixOnly;
    } cases[] = {
        {"own path unknown", [this] { process_.exeError = "boom"; }, {}, "获取程序路径失败: boom", false},
        {"own path unresolved",
         [this] { process_.resolveError = "boom"; },
         {},
         "解析程序路径失败: boom",
         false},
        {"no carried updater", nullptr, std::string_view(),
         "解压更新器失败: 嵌入的更新器为空，请先编译 updater.exe", false},
        {"updater cannot be written",
         [this] {
             // With the private folder gone and TMPDIR pointing at a missing folder, making a new
             // folder fails in mkdtemp.
             std::filesystem::remove_all(Folder());
             ::setenv("TMPDIR", (tmp_ / "missing").c_str(), 1);
         },
         {},
         "解压更新器失败: 解压更新器失败: mkdtemp ",
         true},
        {"download changed since",
         [this] { WriteFile(DownloadPath(), "abd"); },
         {},
         "下载文件校验失败: 文件摘要不符",
         false},
        {"download grown since",
         [this] { WriteFile(DownloadPath(), "abcd"); },
         {},
         "下载文件校验失败: 文件大小不符 (期望 3, 实际 4)",
         false},
        {"download replaced by a link",
         [this] {
             std::string moved = tmp_ / "moved";
             std::filesystem::rename(DownloadPath(), moved);
             std::filesystem::create_symlink(moved, DownloadPath());
         },
         {},
         "下载文件校验失败: open ",
         true},
        {"download writable by others",
         [this] { ::chmod(DownloadPath().c_str(), 0666); },
         {},
         "下载文件校验失败: 文件不属于本程序或可被他人修改",
         false},
        {"download owned by another user",
         [this] { ASSERT_EQ(::chown(DownloadPath().c_str(), 65534, 65534), 0); },
         {},
         "下载文件校验失败: 文件不属于本程序或可被他人修改",
         false},
        {"updater cannot start", [this] { process_.spawnError = "boom"; }, {}, "启动更新器失败: boom", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
        std::filesystem::remove(DownloadPath());
        process_.exeError = process_.resolveError = process_.spawnError = "";
        server_.AddFile("/new.exe", kBody);
        recorder_.Clear();
        auto& u = MakeUpdater(c.carried ? c.carried : std::string_view(kStandInUpdater));
        ASSERT_TRUE(u.StartUpdate(Offer("/new.exe")).ok());
        ASSERT_TRUE(recorder_.WaitForEnds());
        ASSERT_EQ(u.GetStatus().status, UpdateStatus::Ready);
        if (c.fault) c.fault();

        // A second try meets the same fault, not a refusal.
        for (int attempt = 0; attempt < 2; attempt++) {
            auto result = u.ApplyUpdate();
            if (c.prefixOnly) {
                EXPECT_THAT(result.message(), StartsWith(c.error));
            } else {
                EXPECT_EQ(result.message(), c.error);
            }
        }
        EXPECT_EQ(u.GetStatus().status, UpdateStatus::Ready);
        EXPECT_TRUE(process_.exits().empty());
    }
}

TEST_F(UpdateManagerTest, ApplyWithoutADownloadIsRefused) {
    auto& u = MakeUpdater();
    EXPECT_EQ(u.ApplyUpdate().message(), "没有待安装的更新");
    EXPECT_EQ(u.GetStatus().status, UpdateStatus::Idle);
    EXPECT_TRUE(recorder_.reports().empty());
    EXPECT_TRUE(process_.spawns().empty());
}

TEST_F(UpdateManagerTest, StopAbortsARunningDownloadWithoutReportingItAndStaysUsable) {
    server_.Route("GET", "/stalled.exe", [](const peers::HttpRequest&) {
        peers::HttpResponse r;
        r.body = kBody;
        r.delayMs = 60000;
        return r;
    });
    auto& u = MakeUpdater();
    ASSERT_TRUE(u.StartUpdate(Offer("/stalled.exe")).ok());
    // Waits until the request reached the server, so Stop meets a download in flight.
    ASSERT_TRUE(WaitUntil([&] { return server_.Requests().size() == 1; }));
    u.Stop();
    EXPECT_EQ(u.GetStatus().status, UpdateStatus::Idle);
    // Only the initial Downloading report exists; Stop itself reports nothing.
    EXPECT_EQ(recorder_.reports().size(), 1u);

    // A stop is not for good: the next offer downloads normally.
    server_.AddFile("/new.exe", kBody);
    ASSERT_TRUE(u.StartUpdate(Offer("/new.exe")).ok());
    ASSERT_TRUE(recorder_.WaitForEnds());
    EXPECT_EQ(u.GetStatus().status, UpdateStatus::Ready);
    u.Stop();
    EXPECT_EQ(u.GetStatus().status, UpdateStatus::Ready);  // nothing ran, nothing changed
}

// At shutdown the private folder goes with everything in it, unless the updater was started on it.
TEST_F(UpdateManagerTest, CleanupRemovesTheFolderUnlessTheUpdaterRuns) {
    {
        SCOPED_TRACE("ready");
        auto& u = Ready();
        ASSERT_THAT(UpdateFolders(), ::testing::SizeIs(1));
        u.Cleanup();
        EXPECT_THAT(UpdateFolders(), ::testing::IsEmpty());
    }
    {
        SCOPED_TRACE("downloading");
        peers::StreamServer::Options paced;
        // 1024-byte blocks every 5 ms take about 1024 * 5 ms = 5.12 s to reach the offered 1 MiB,
        // leaving time to clean up mid-download once progress is above 0.
        paced.block = 1024;
        paced.pause = 5ms;
        peers::StreamServer stream(paced);
        auto& u = MakeUpdater();
        auto offer = Offer("", kSha256, 1 << 20);
        offer.downloadUrl = stream.Url();
        ASSERT_TRUE(u.StartUpdate(offer).ok());
        ASSERT_TRUE(WaitUntil([&] { return u.GetStatus().progress > 0; }));
        u.Cleanup();
        EXPECT_EQ(u.GetStatus().status, UpdateStatus::Idle);
        EXPECT_THAT(UpdateFolders(), ::testing::IsEmpty());
    }
    {
        SCOPED_TRACE("handed over");
        recorder_.Clear();
        auto& u = Ready();
        ASSERT_TRUE(u.ApplyUpdate().ok());
        // After ApplyUpdate the folder holds the download and the updater, and Cleanup is expected
        // to leave both.
        const std::string folder = Folder();
        u.Cleanup();
        EXPECT_EQ(ReadFile(folder + "/" + DownloadFileName("1.2.0")), kBody);
        EXPECT_TRUE(Exists(folder + "/" + kUpdaterFileName));
    }
}

// What ended or failed updates left is removed; nothing else is, however it looks.
TEST_F(UpdateManagerTest, LeftoverFoldersOfOursAloneAreRemoved) {
    TempFolder elsewhere;
    const std::string victim = elsewhere / "victim";
    WriteFile(victim, "precious");
    auto folder = [&](const std::string& name, mode_t mode = 0700) {
        const std::string path = tmp_ / name;
        std::filesystem::create_directory(path);
        ::chmod(path.c_str(), mode);
        WriteFile(path + "/velquon-update-1.0.exe", "old download");
        return path;
    };
    // A 0700 folder with a six-character name as mkdtemp makes, holding old files and a link to
    // victim; it is expected to go without victim being touched.
    const std::string stale = folder("velquon-update-Ab12Cd");
    WriteFile(stale + "/" + kUpdaterFileName, "old updater");
    std::filesystem::create_symlink(victim, stale + "/link");
    const std::string empty = tmp_ / "velquon-update-000000";
    std::filesystem::create_directory(empty);
    ::chmod(empty.c_str(), 0700);

    struct Kept {
        const char* name;
        std::string path;
    };
    // Each entry breaks exactly one condition, named by its text, under which a folder would be
    // removed.
    std::vector<Kept> kept = {
        {"open to others", folder("velquon-update-Open01", 0755)},
        {"another name", folder("velquon-update-toolong1")},
        {"a name mkdtemp never makes", folder("velquon-update-ab.cde")},
        {"holding a folder", folder("velquon-update-Nest01")},
        {"in use by an updater", folder("velquon-update-Held01")},
    };
    std::filesystem::create_directory(kept[3].path + "/inner");
    // A shared flock stands in for a running updater holding the folder; the folder stays until
    // close releases the lock.
    const int held = ::open(kept[4].path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    const std::string link = tmp_ / "velquon-update-Link01";
    std::filesystem::create_symlink(elsewhere.path(), link);
    const std::string topFile = tmp_ / "velquon-update-File01";
    WriteFile(topFile, "a file", 0600);
    // Only root can give a folder to another user, so this case is added only then.
    if (::geteuid() == 0) {
        kept.push_back({"another user's", folder("velquon-update-Other1")});
        ASSERT_EQ(::chown(kept.back().path.c_str(), 65534, 65534), 0);
    }
    // A live manager's folder is in use while it lives.
    auto& u = Ready();
    const std::string live = Folder();

    // Exactly stale and empty are removed, hence 2.
    EXPECT_EQ(RemoveLeftoverFolders(), 2);
    EXPECT_FALSE(Exists(stale));
    EXPECT_FALSE(Exists(empty));
    EXPECT_EQ(ReadFile(victim), "precious");
    for (const auto& k : kept) EXPECT_TRUE(Exists(k.path + "/velquon-update-1.0.exe")) << k.name;
    EXPECT_TRUE(Exists(link));
    EXPECT_EQ(ReadFile(topFile), "a file");
    EXPECT_EQ(ReadFile(live + "/" + DownloadFileName("1.2.0")), kBody);
    EXPECT_EQ(LogLinesWith("已清理更新留下的临时文件夹").size(), 1u);

    // Once the updater has gone, its folder goes at the next clean-up.
    ::close(held);
    // With the lock gone, Held01 is the one removable folder, hence 1; the live manager is
    // unaffected.
    EXPECT_EQ(RemoveLeftoverFolders(), 1);
    EXPECT_FALSE(Exists(kept[4].path));
    EXPECT_EQ(u.GetStatus().status, UpdateStatus::Ready);
}

using UpdateManagerDeathTest = UpdateManagerTest;

TEST_F(UpdateManagerDeathTest, ProcessEndsWithStatusZeroAfterTheHandover) {
    // The threadsafe style re-runs the test binary up to this statement in the child, so the
    // Updater and its threads exist there. realExit makes ExitAfter really exit, the loop waits
    // for it, and _Exit(3) turns a failed apply into a wrong exit code.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto& u = Ready();
    process_.realExit = true;
    EXPECT_EXIT(
        {
            if (!u.ApplyUpdate().ok()) std::_Exit(3);
            for (;;) std::this_thread::sleep_for(1s);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CarriedUpdaterTest, IsTheBuiltUpdaterWrittenOutExecutable) {
    TempFolder tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // The program the build placed in BinDir; the carried copy must equal it byte for byte.
    std::string built = ReadFile(testfiles::BinDir() + "/updater");
    ASSERT_FALSE(built.empty());
    EXPECT_TRUE(CarriedUpdater() == built);

    Updater u;
    auto path = u.ExtractUpdater();
    ASSERT_TRUE(path.ok()) << path.message();
    // ExtractUpdater is expected to write the program into the private folder under
    // kUpdaterFileName with mode 0700, and again on a second call.
    EXPECT_EQ(*path, *u.PrivateFolder() + "/" + kUpdaterFileName);
    EXPECT_TRUE(ReadFile(*path) == built);
    EXPECT_EQ(ModeOf(*path), 0700u);
    // A second write replaces the first.
    ASSERT_TRUE(u.ExtractUpdater().ok());
    EXPECT_EQ(ModeOf(*path), 0700u);
}

}  // namespace
}  // namespace velquon::updater
