/*
 * Runs the update path of a started application against a simulated backend and a recording page
 * shell. Offers arrive as version_push or update_available messages, and those newer than the
 * program's own code 10167 are raised to the page as version-push events. StartUpdate downloads
 * only an offer the backend made. Download progress shows up both in GetUpdateStatus and in
 * update-status events, and ApplyUpdate needs a verified download. The fixture points TMPDIR at
 * its own folder and waits until the backend has no open connection before starting the
 * application.
 */
#include <cctype>
#include <cstdlib>

#include "app/backend_session.h"
#include "app/page_operations.h"
#include "app/updates.h"
#include "app_fixture.h"
#include "updater/updater.h"
#include "util/digest.h"

namespace velquon::app::testing {
namespace {

// Gives the hex SHA-256 of the bytes, used as an offer's file_hash so that a download can be
// verified.
std::string sha256(const std::string& bytes) {
    util::Hasher h(util::DigestAlgorithm::Sha256);
    h.Update(bytes);
    return h.HexDigest();
}

// Builds a version_push payload in the backend's snake_case form for version 1.1.68. A null code
// leaves version_code out, and the stale log then reports it as code 0.
Json offer(Json code, Json force = false) {
    Json o{{"version", "1.1.68"}, {"download_url", ""},
           {"changelog", "修复"}, {"force_update", std::move(force)},
           {"file_size", 10},     {"file_hash", "ab"}};
    if (!code.is_null()) o["version_code"] = std::move(code);
    return o;
}

// Downloads land in a temporary folder of the test; the link is up with no automatic answers.
class UpdateOpsTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // The previous TMPDIR is kept so TearDown can restore it, or unset it if there was none.
        if (const char* old = std::getenv("TMPDIR")) oldTmp = old;
        ::setenv("TMPDIR", downloads.path().c_str(), 1);
    }
    void TearDown() override {
        AppTest::TearDown();
        if (oldTmp) {
            ::setenv("TMPDIR", oldTmp->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    // Pushes reach only this program's link: an earlier one has gone first.
    void connect() {
        backend.SetAnswerRequests(false);
        ASSERT_TRUE(
            backend.WaitFor([&] { return backend.OpenConnections() == 0; }, velquon::testing::kWaitBound));
        // Counting auth messages before the start lets the wait below match only this program's
        // own auth, not one from an earlier application.
        const std::size_t auths = backend.MessagesOfType("auth").size();
        start();
        ASSERT_TRUE(app->backendSession().ConnectWithToken({"tok", Json::object()}).Success);
        ASSERT_TRUE(backend.WaitForType("auth", auths + 1));
    }
    void pushOffer(const Json& data) {
        ASSERT_TRUE(backend.Push(Json{{"type", "version_push"}, {"data", data}}));
    }
    // Pushes the offer that StartUpdate's arguments describe and waits until the page has it.
    void offerAndWait(const Json& args) {
        // Events are counted first so the wait needs a new version-push event instead of matching
        // an earlier one. The args follow StartUpdate's order: version, address, changelog, code,
        // size, digest, force flag.
        const std::size_t seen = shell->Events("version-push").size();
        pushOffer(Json{{"version", args[0]},
                       {"download_url", args[1]},
                       {"changelog", args[2]},
                       {"version_code", args[3]},
                       {"file_size", args[4]},
                       {"file_hash", args[5]},
                       {"force_update", args[6]}});
        ASSERT_TRUE(shell->WaitForEvent("version-push", seen + 1));
    }
    std::vector<Json> pushes() {
        std::vector<Json> out;
        for (const auto& e : shell->Events("version-push")) out.push_back(e.payload);
        return out;
    }
    // The status changes before the page hears of it, so wait for both.
    bool waitForStatus(const std::string& status) {
        // Both the status and the last update-status event must show the wanted status, and an
        // empty event list never counts as reached.
        auto reached = [&] {
            auto events = shell->Events("update-status");
            return app->updates().GetUpdateStatus()["status"] == status && !events.empty() &&
                   events.back().payload["status"] == status;
        };
        return velquon::testing::WaitUntil(reached);
    }

    std::optional<std::string> oldTmp;
    TempDir downloads;
};

TEST_F(UpdateOpsTest, OnlyOffersAboveTheOwnCodeReachThePage) {
    connect();
    // Of these five codes, 10167 equals the program's own code and exactly one other is taken as
    // above it. The four refused codes are logged as already up to date.
    pushOffer(offer(10167));
    pushOffer(offer(nullptr));
    pushOffer(offer("10168"));
    pushOffer(offer(-3));
    pushOffer(offer(10168.9));
    ASSERT_TRUE(shell->WaitForEvent("version-push"));
    // The 20000 offer is pushed only after the first event arrives and is awaited as the second
    // event, so the five earlier pushes are done when the count of two is read.
    ASSERT_TRUE(backend.Push(Json{{"type", "version_push"}, {"data", offer(20000)}}));
    ASSERT_TRUE(shell->WaitForEvent("version-push", 2));

    auto got = pushes();
    ASSERT_EQ(got.size(), 2u);
    // The page event carries the offer's fields plus current_version 1.1.67.
    EXPECT_EQ(got[0], (Json{{"version", "1.1.68"},
                            {"version_code", 10168},
                            {"download_url", ""},
                            {"changelog", "修复"},
                            {"force_update", false},
                            {"file_size", 10},
                            {"file_hash", "ab"},
                            {"current_version", "1.1.67"}}));
    EXPECT_EQ(got[1]["version_code"], 20000);
    auto stale = logs.Data("收到版本推送，但已是最新版本");
    ASSERT_EQ(stale.size(), 4u);
    EXPECT_EQ(stale[0], (Json{{"pushVersion", "1.1.68"},
                              {"pushCode", 10167},
                              {"currentVersion", "1.1.67"},
                              {"currentCode", 10167}}));
    EXPECT_EQ(stale[1]["pushCode"], 0);
    EXPECT_EQ(logs.Data("发现新版本")[0], (Json{{"newVersion", "1.1.68"},
                                                {"newCode", 10168},
                                                {"currentVersion", "1.1.67"},
                                                {"currentCode", 10167},
                                                {"forceUpdate", false}}));
}

TEST_F(UpdateOpsTest, TheForceFlagIsTrueOrTheNumberOne) {
    connect();
    // Only true, 1 and 1.0 make an offer forced, while 2, the string "true", 0 and null do not.
    // Each offer still reaches the page, since all have code 10168.
    const Json flags[] = {true, 1, 1.0, 2, "true", 0, nullptr};
    const bool forced[] = {true, true, true, false, false, false, false};
    for (const auto& f : flags) pushOffer(offer(10168, f));
    ASSERT_TRUE(shell->WaitForEvent("version-push", std::size(flags)));
    auto got = pushes();
    for (std::size_t i = 0; i < std::size(flags); i++) {
        EXPECT_EQ(got[i]["force_update"], forced[i]) << flags[i];
    }
    // Forced offers without a download address start nothing.
    EXPECT_FALSE(logs.Has({"强制更新，自动开始下载"}));
    EXPECT_EQ(app->updates().GetUpdateStatus(), (Json{{"status", "idle"}, {"progress", 0}}));
}

// An update_available answer with code 1 uses camelCase fields, and the page receives them renamed
// to a push's snake_case form. Not being forced, the offer leaves the status idle.
TEST_F(UpdateOpsTest, AnAnsweredVersionCheckIsOfferedLikeAPush) {
    connect();
    ASSERT_TRUE(backend.Push(Json{{"type", "update_available"},
                                  {"code", 1},
                                  {"data",
                                   {{"version", "1.1.68"},
                                    {"versionCode", 10168},
                                    {"downloadUrl", "http://127.0.0.1:1/v.exe"},
                                    {"changelog", "c"},
                                    {"forceUpdate", false},
                                    {"fileSize", 12},
                                    {"fileHash", "ab"}}}}));
    ASSERT_TRUE(shell->WaitForEvent("version-push"));
    EXPECT_EQ(pushes()[0], (Json{{"version", "1.1.68"},
                                 {"version_code", 10168},
                                 {"download_url", "http://127.0.0.1:1/v.exe"},
                                 {"changelog", "c"},
                                 {"force_update", false},
                                 {"file_size", 12},
                                 {"file_hash", "ab"},
                                 {"current_version", "1.1.67"}}));
    EXPECT_EQ(app->updates().GetUpdateStatus()["status"], "idle");
}

TEST_F(UpdateOpsTest, AForcedOfferStartsTheDownloadAndASecondOneOnlyRaisesTheEvent) {
    const std::string bytes(100000, 'x');
    peers::HttpResponse slow;
    slow.contentType = "application/octet-stream";
    slow.body = bytes;
    // Long enough that the second offer comes while the first still downloads, even on a loaded machine.
    slow.delayMs = 3000;
    backend.Http().Route("GET", "/v.exe", [slow](const peers::HttpRequest&) { return slow; });
    connect();

    // Both offers are forced (flag 1) and point at the same slow download. Only the first starts
    // it, so the status ends ready with version 1.1.68, not the second offer's 1.1.69.
    Json first = offer(10168, 1);
    first["download_url"] = backend.HttpBaseUrl() + "/v.exe";
    first["file_size"] = bytes.size();
    first["file_hash"] = sha256(bytes);
    Json second = first;
    second["version"] = "1.1.69";
    second["version_code"] = 10169;
    pushOffer(first);
    pushOffer(second);
    ASSERT_TRUE(shell->WaitForEvent("version-push", 2));
    ASSERT_TRUE(waitForStatus("ready"));

    // Each forced offer logs its auto-start message, but the download-start log appears only once.
    EXPECT_EQ(logs.Data("强制更新，自动开始下载").size(), 2u);
    EXPECT_EQ(logs.Count("开始下载更新"), 1u);
    EXPECT_EQ(app->updates().GetUpdateStatus(),
              (Json{{"status", "ready"}, {"progress", 100}, {"version", "1.1.68"}}));
    auto statuses = shell->Events("update-status");
    ASSERT_FALSE(statuses.empty());
    // The first status event is downloading at progress 0, with the offer's version and changelog.
    EXPECT_EQ(
        statuses.front().payload,
        (Json{{"status", "downloading"}, {"progress", 0}, {"version", "1.1.68"}, {"changelog", "修复"}}));
    EXPECT_EQ(statuses.back().payload["status"], "ready");
    EXPECT_FALSE(statuses.back().payload.contains("error"));
}

TEST_F(UpdateOpsTest, AShutdownEndsADownloadButLeavesTheManagerUsable) {
    peers::HttpResponse stalled;
    stalled.body = "x";
    stalled.delayMs = 60000;
    backend.Http().Route("GET", "/stalled.exe", [stalled](const peers::HttpRequest&) { return stalled; });
    connect();
    // The 60-second stall keeps this download running when the application is reset below.
    Json args = Json::array(
        {"1.1.70", backend.HttpBaseUrl() + "/stalled.exe", "log", 10170, 1, std::string(64, '0'), false});
    offerAndWait(args);
    ASSERT_EQ(Invoke(*app, "StartUpdate", args), (Json{{"success", true}}));
    app.reset();  // shutdown aborts the download

    const std::string bytes = "new program";
    // A new shell and a new connection give the second application the same setup the first one
    // had. The download it starts must reach ready even after the aborted one.
    shell = std::make_shared<RecordingShell>();
    connect();
    args = Json::array({"1.1.71", backend.AddDownload("/new.exe", bytes), "log", 10171,
                        static_cast<int64_t>(bytes.size()), sha256(bytes), false});
    offerAndWait(args);
    ASSERT_EQ(Invoke(*app, "StartUpdate", args), (Json{{"success", true}}));
    EXPECT_TRUE(waitForStatus("ready"));
}

TEST_F(UpdateOpsTest, StartUpdateRefusesWhileDownloadingAndApplyRefusesWithoutAVerifiedDownload) {
    const std::string bytes(5000, 'y');
    peers::HttpResponse slow;
    slow.body = bytes;
    // Long enough that the download still runs at the next steps, even on a loaded machine.
    slow.delayMs = 2000;
    backend.Http().Route("GET", "/bad.exe", [slow](const peers::HttpRequest&) { return slow; });
    connect();
    // With nothing downloaded yet, ApplyUpdate is refused.
    EXPECT_EQ(app->updates().ApplyUpdate(), (Json{{"success", false}, {"msg", "没有待安装的更新"}}));

    const std::string url = backend.HttpBaseUrl() + "/bad.exe";
    const std::string wrongHash(64, '0');
    // wrongHash is not the digest of the served bytes, so the download ends in error rather than
    // ready.
    Json args = Json::array({"1.1.70", url, "log", 10170, 5000, wrongHash, false});
    offerAndWait(args);
    EXPECT_EQ(Invoke(*app, "StartUpdate", args), (Json{{"success", true}}));
    // While the first download runs, a second StartUpdate is refused with 已在下载中 and the status
    // stays downloading for 1.1.70.
    EXPECT_EQ(Invoke(*app, "StartUpdate", args), (Json{{"success", false}, {"msg", "已在下载中"}}));
    auto status = app->updates().GetUpdateStatus();
    EXPECT_EQ(status["status"], "downloading");
    EXPECT_EQ(status["version"], "1.1.70");

    ASSERT_TRUE(waitForStatus("error"));
    status = app->updates().GetUpdateStatus();
    ASSERT_TRUE(status.contains("error"));
    EXPECT_FALSE(status["error"].get<std::string>().empty());
    // The failed download reports progress 100 with its version and changelog. The final event
    // carries no error member, although GetUpdateStatus does.
    EXPECT_EQ(shell->Events("update-status").back().payload,
              (Json{{"status", "error"}, {"progress", 100}, {"version", "1.1.70"}, {"changelog", "log"}}));
    EXPECT_EQ(app->updates().ApplyUpdate(), (Json{{"success", false}, {"msg", "没有待安装的更新"}}));
}

TEST_F(UpdateOpsTest, StartUpdateTakesOnlyAnOfferTheBackendMade) {
    const std::string pushedBytes = "pushed program", checkedBytes = "checked program";
    const std::string pushedUrl = backend.AddDownload("/pushed.exe", pushedBytes);
    const std::string checkedUrl = backend.AddDownload("/checked.exe", checkedBytes);
    const std::string outsideUrl = backend.AddDownload("/outside.exe", "outside program");
    const auto pushedSize = static_cast<int64_t>(pushedBytes.size());
    const auto checkedSize = static_cast<int64_t>(checkedBytes.size());
    connect();
    // Page arguments always carry code 1 and the changelog 页面的说明. Neither decides acceptance, as
    // the final accepted calls show, so only version, address, size and digest count.
    auto args = [](const std::string& version, const std::string& url, int64_t size,
                   const std::string& hash) {
        return Json::array({version, url, "页面的说明", 1, size, hash, false});
    };
    const Json refused{{"success", false}, {"msg", "更新信息与服务器提供的版本不符，未下载"}};
    auto downloads = [&] {
        std::vector<std::string> paths;
        for (const auto& r : backend.Http().Requests()) {
            if (r.path.ends_with(".exe")) paths.push_back(r.path);
        }
        return paths;
    };

    // Before any offer, the backend's own download is refused as well.
    EXPECT_EQ(Invoke(*app, "StartUpdate", args("1.1.68", pushedUrl, pushedSize, sha256(pushedBytes))),
              refused);

    Json pushed = offer(10168);
    pushed["download_url"] = pushedUrl;
    pushed["file_size"] = pushedSize;
    pushed["file_hash"] = sha256(pushedBytes);
    // The stale push has code 10167, not above the program's own, so it is never offered and its
    // outside address stays refused.
    Json stale = offer(10167);
    stale["version"] = "1.1.60";
    stale["download_url"] = outsideUrl;
    pushOffer(pushed);
    pushOffer(stale);
    // The checked offer comes as an update_available answer, so both sources hold an offer at
    // once.
    ASSERT_TRUE(backend.Push(Json{{"type", "update_available"},
                                  {"code", 1},
                                  {"data",
                                   {{"version", "1.1.69"},
                                    {"versionCode", 10169},
                                    {"downloadUrl", checkedUrl},
                                    {"changelog", "检查"},
                                    {"fileSize", checkedSize},
                                    {"fileHash", sha256(checkedBytes)}}}}));
    ASSERT_TRUE(shell->WaitForEvent("version-push", 2));

    struct Case {
        const char* what;
        Json args;
    };
    const Case cases[] = {
        {"another version", args("1.1.70", pushedUrl, pushedSize, sha256(pushedBytes))},
        {"another address", args("1.1.68", outsideUrl, pushedSize, sha256(pushedBytes))},
        {"another size", args("1.1.68", pushedUrl, pushedSize + 1, sha256(pushedBytes))},
        {"no size", args("1.1.68", pushedUrl, 0, sha256(pushedBytes))},
        {"another digest", args("1.1.68", pushedUrl, pushedSize, sha256("outside program"))},
        {"no digest", args("1.1.68", pushedUrl, pushedSize, "")},
        {"the pushed version with the checked address",
         args("1.1.68", checkedUrl, pushedSize, sha256(pushedBytes))},
        {"an offer not newer than the program", args("1.1.60", outsideUrl, 10, "ab")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Invoke(*app, "StartUpdate", c.args), refused);
    }
    // None of the refusals reached the download server, started a status or raised an
    // update-status event. The refusal log counts the cases plus the one refusal made before any
    // offer.
    EXPECT_TRUE(downloads().empty()) << "nothing was downloaded";
    EXPECT_EQ(app->updates().GetUpdateStatus(), (Json{{"status", "idle"}, {"progress", 0}}));
    EXPECT_TRUE(shell->Events("update-status").empty());
    EXPECT_EQ(logs.Count("拒绝启动更新：不是服务器提供的版本"), std::size(cases) + 1);

    // Either offer downloads, its digest in either case, and what is handled is the backend's offer
    // (its changelog), not the page's description of it.
    std::string upper = sha256(pushedBytes);
    // The digest is sent in upper case to show that the comparison ignores case.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(Invoke(*app, "StartUpdate", args("1.1.68", pushedUrl, pushedSize, upper)),
              (Json{{"success", true}}));
    ASSERT_TRUE(waitForStatus("ready"));
    // The changelog shown is the pushed offer's 修复, not the page's text, so the recorded offer is
    // what gets downloaded.
    EXPECT_EQ(shell->Events("update-status").front().payload["changelog"], "修复");
    // After the first download is ready, the checked offer still downloads, so recording the push
    // did not drop it.
    EXPECT_EQ(Invoke(*app, "StartUpdate", args("1.1.69", checkedUrl, checkedSize, sha256(checkedBytes))),
              (Json{{"success", true}}));
    ASSERT_TRUE(waitForStatus("ready"));
    EXPECT_EQ(app->updates().GetUpdateStatus()["version"], "1.1.69");
    EXPECT_EQ(downloads(), (std::vector<std::string>{"/pushed.exe", "/checked.exe"}));
}

// Without a connection, CheckLatestVersion fails while GetCurrentVersion still answers 1.1.67 and
// 10167.
TEST_F(UpdateOpsTest, CheckLatestVersionNeedsTheLink) {
    start();
    EXPECT_EQ(app->updates().CheckLatestVersion(), (Json{{"success", false}, {"msg", "未连接到服务器"}}));
    EXPECT_EQ(app->updates().GetCurrentVersion(), (Json{{"version", "1.1.67"}, {"version_code", 10167}}));

    backend.SetAnswerRequests(false);
    ASSERT_TRUE(app->backendSession().ConnectWithToken({"tok", Json::object()}).Success);
    // Once connected, the call succeeds with the current version and sends one check_update
    // carrying the program's own code. The backend's answer is not part of the result.
    EXPECT_EQ(app->updates().CheckLatestVersion(),
              (Json{{"success", true}, {"current_version", "1.1.67"}, {"current_code", 10167}}));
    ASSERT_TRUE(backend.WaitForType("check_update"));
    auto sent = backend.MessagesOfType("check_update");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Json(), (Json{{"type", "check_update"}, {"data", {{"versionCode", 10167}}}}));
    EXPECT_EQ(logs.Data("发送版本检查请求")[0], (Json{{"version", "1.1.67"}, {"versionCode", 10167}}));
}

}  // namespace
}  // namespace velquon::app::testing
