#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "acceptance/acceptance_fixture.h"
#include "peers/stream_server.h"
#include "util/digest.h"

namespace velquon::acceptance {
namespace {

namespace fs = std::filesystem;

// The host's temporary folder is the test's own, so that what its updates leave can be seen.
class UpdateDownloadTest : public AcceptanceTest {
protected:
    void SetUp() override {
        AcceptanceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::create_directories(tmp());
        hostEnv.push_back("TMPDIR=" + tmp().string());
    }

    fs::path tmp() const { return logs.path() / "tmp"; }

    // The update folders in the host's temporary folder.
    std::vector<std::string> updateFolders() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp())) {
            std::string name = e.path().filename();
            if (name.rfind("velquon-update-", 0) == 0) out.push_back(name);
        }
        return out;
    }

    void offer(const std::string& url, int64_t size, const std::string& hash) {
        backendPush(Json{{"type", "version_push"},
                         {"data",
                          {{"version", "9.9.9"},
                           {"version_code", 99999},
                           {"download_url", url},
                           {"changelog", "新版本"},
                           {"force_update", true},
                           {"file_size", size},
                           {"file_hash", hash}}}});
    }

    Json updateStatus() {
        auto answer = page->Call("GetUpdateStatus");
        return answer ? (*answer)["result"] : Json();
    }
};

// A forced offer whose address streams without end is stopped where it passes the size it
// announced: the host says so, hangs up on the server and keeps no file or folder of it.
TEST_F(UpdateDownloadTest, AnEndlessDownloadStopsAtTheOfferedSizeAndLeavesNothing) {
    peers::StreamServer endless;
    startHost();
    login();
    offer(endless.Url(), 1000, std::string(64, 'a'));

    auto failed = page->WaitEvent("update-status", testing::kWaitBound,
                                  [](const Json& d) { return d["status"] == "error"; });
    ASSERT_TRUE(failed) << "the download did not end; the server sent " << endless.BytesSent() << " bytes";
    EXPECT_EQ(updateStatus()["error"], "下载文件校验失败: 文件大小不符 (期望 1000, 实际超过 1000)");
    EXPECT_TRUE(testing::WaitUntil([&] { return endless.Ended() == 1; }));
    // What the kernel's buffers took in before the host hung up, nothing like the endless stream.
    EXPECT_LT(endless.BytesSent(), int64_t{32} << 20);
    EXPECT_THAT(updateFolders(), ::testing::IsEmpty());
    EXPECT_TRUE(waitHostLog("更新失败"));
}

// What updates leave in the temporary folder goes: at the start what ended or failed updates of
// this user left, at shutdown the folder of the download that was never applied. Nothing else
// there is touched, however much it looks like one of them.
TEST_F(UpdateDownloadTest, UpdateFoldersGoAtTheNextStartAndAtShutdown) {
    auto folder = [&](const std::string& name, mode_t mode = 0700) {
        const fs::path path = tmp() / name;
        fs::create_directory(path);
        ::chmod(path.c_str(), mode);
        std::ofstream(path / "velquon-update-1.0.exe") << "old download";
        return path;
    };
    const fs::path stale = folder("velquon-update-Ab12Cd");
    std::ofstream(stale / "velquon-updater.exe") << "old updater";
    const fs::path victim = logs.path() / "victim";
    fs::create_directory(victim);
    std::ofstream(victim / "precious") << "precious";
    fs::create_symlink(victim / "precious", stale / "link");
    std::vector<fs::path> kept = {folder("velquon-update-Open01", 0755), folder("velquon-update-Held01"),
                                  folder("velquon-update-Other1")};
    ASSERT_EQ(::chown(kept.back().c_str(), 65534, 65534), 0);
    const int held = ::open(kept[1].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    fs::create_directory_symlink(victim, tmp() / "velquon-update-Link01");

    startHost();
    EXPECT_TRUE(testing::WaitUntil([&] { return !fs::exists(fs::symlink_status(stale)); }));
    EXPECT_TRUE(waitHostLog("已清理更新留下的临时文件夹 {\"count\":1}"));
    for (const auto& k : kept) EXPECT_TRUE(fs::exists(k / "velquon-update-1.0.exe")) << k;
    EXPECT_TRUE(fs::is_symlink(tmp() / "velquon-update-Link01"));
    EXPECT_TRUE(fs::exists(victim / "precious"));

    // A verified download waits to be applied, then the program ends without applying it.
    const std::string program(5000, 'n');
    util::Hasher hasher(util::DigestAlgorithm::Sha256);
    hasher.Update(program);
    peers::StreamServer::Options serve;
    serve.bytes = std::string(1, 'n');
    serve.total = static_cast<int64_t>(program.size());
    serve.contentLength = static_cast<int64_t>(program.size());
    peers::StreamServer files(serve);
    login();
    offer(files.Url(), static_cast<int64_t>(program.size()), hasher.HexDigest());
    ASSERT_TRUE(page->WaitEvent("update-status", testing::kWaitBound,
                                [](const Json& d) { return d["status"] == "ready"; }));
    EXPECT_EQ(updateFolders().size(), 5u);  // its own among the four kept
    stopHost();
    EXPECT_EQ(updateFolders().size(), 4u);
    for (const auto& k : kept) EXPECT_TRUE(fs::exists(k / "velquon-update-1.0.exe")) << k;
    ::close(held);
}

}  // namespace
}  // namespace velquon::acceptance
