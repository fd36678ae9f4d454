// The window keeps to the program's own pages, lets only their top frame reach the bridge, and
// outlives the process that runs them; seen through the X server, the program's log and database,
// and servers at the far end.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/desktop_fixture.h"
#include "desktop/xdnd_source.h"
#include "peers/fake_backend.h"
#include "peers/http_server.h"
#include "support/db_fixture.h"
#include "support/wait.h"
#include "util/digest.h"

namespace velquon::testing {
namespace {

using namespace std::chrono_literals;

// More of the test page's spots, and its grey.
constexpr Spot kFrame{1130, 130}, kFrameBox{1100, 275}, kStay{1100, 500};
constexpr Spot kNope{80, 350}, kIndex{230, 350}, kField{550, 342}, kBlank{800, 350};
constexpr Spot kUpdate{1100, 565}, kUpdateBox{1100, 700}, kBlock{980, 130};
constexpr Rgb kGrey{128, 128, 128};

// The page's outside server: fixed, as every test has a network namespace of its own.
constexpr uint16_t kOutsidePort = 18080;
const std::string kOutside = "http://127.0.0.1:18080";

// The processes below pid, by name as the kernel keeps it (at most 15 characters).
std::vector<pid_t> descendantsNamed(pid_t root, const std::string& name) {
    std::map<pid_t, std::vector<pid_t>> children;
    std::map<pid_t, std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string file = entry.path().filename().string();
        if (file.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and the reading.
        int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[1024];
        ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        if (n <= 0) continue;
        std::string stat(buf, static_cast<std::size_t>(n));
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        const pid_t pid = std::atoi(file.c_str());
        names[pid] = stat.substr(open + 1, close - open - 1);
        children[parent].push_back(pid);
    }
    std::vector<pid_t> found, todo{root};
    while (!todo.empty()) {
        pid_t at = todo.back();
        todo.pop_back();
        for (pid_t child : children[at]) {
            if (names[child] == name) found.push_back(child);
            todo.push_back(child);
        }
    }
    return found;
}

class DesktopPageGuard : public DesktopTest {
protected:
    // Starts the test page's program and waits until its page has checked the bridge.
    WindowInfo startProbe(Proc& p, const std::vector<std::string>& env = {}) {
        p = Launch("velquon-probe", true, env);
        WindowInfo w = WaitShown();
        EXPECT_TRUE(WaitColour(w, kChecksBox.x, kChecksBox.y, kCyan, 90s))
            << "the page's own bridge checks did not pass; colour "
            << Pixel(w.x + kChecksBox.x, w.y + kChecksBox.y) << "\n"
            << Read(p.err);
        return w;
    }
    void click(const WindowInfo& w, Spot s) { Click(w, s.x, s.y); }
    Rgb at(const WindowInfo& w, Spot s) { return Pixel(w.x + s.x, w.y + s.y); }

    // Log lines of the program holding every part.
    std::size_t lines(const Proc& p, const std::vector<std::string>& parts) {
        std::istringstream in(Read(p.out));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            bool all = true;
            for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
            n += all;
        }
        return n;
    }

    // The one web process of the program, once there is one other than `not`.
    pid_t webProcess(const Proc& p, pid_t other = -1) {
        std::vector<pid_t> found;
        WaitUntil(
            [&] {
                found = descendantsNamed(p.pid, "WebKitWebProces");
                return found.size() == 1 && found[0] != other;
            },
            20s);
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? -1 : found[0];
    }

    // Kills the web process and waits until the pages are back and have checked the bridge again: a
    // fresh page shows its flow box grey before anything happened on it, so the box must show
    // something else before (the window keeps its last picture until the new page draws).
    pid_t killAndWaitForPages(const Proc& p, const WindowInfo& w, pid_t web) {
        EXPECT_NE(at(w, kFlowBox), kGrey) << "nothing would tell the new page from the old picture";
        EXPECT_EQ(::kill(web, SIGKILL), 0);
        pid_t next = webProcess(p, web);
        EXPECT_TRUE(WaitUntil([&] { return at(w, kFlowBox) == kGrey && at(w, kChecksBox) == kCyan; }, 30s))
            << "the pages did not come back: flow " << at(w, kFlowBox) << ", checks " << at(w, kChecksBox)
            << "\n"
            << Read(p.out);
        return next;
    }

    bool shutDown(const Proc& p) {
        std::string out = Read(p.out);
        auto begin = out.find("应用开始关闭，等待后台任务完成...");
        return begin != std::string::npos && out.find("所有后台任务已完成", begin) != std::string::npos;
    }
};

TEST_F(DesktopPageGuard, NoWayOutLoadsAnythingAndOnlyTheTopFrameReachesTheBridge) {
    peers::HttpServer outside;
    // Were it ever shown, the outside page would try the bridge.
    peers::HttpResponse page;
    page.contentType = "text/html";
    page.body =
        "<script>window.webkit.messageHandlers.velquon.postMessage(JSON.stringify({method:"
        "'CreateSubControlAccount',args:[{username:'outside',password:'outside-pass-1'}]}))</script>";
    for (const char* path : {"/location", "/open", "/link", "/blank", "/iframe"})
        outside.Route("GET", path, [page](const peers::HttpRequest&) { return page; });
    outside.Route("POST", "/form", [page](const peers::HttpRequest&) { return page; });
    ASSERT_EQ(outside.Start(kOutsidePort), kOutsidePort);

    Proc p;
    WindowInfo w = startProbe(p);
    struct Way {
        const char* how;
        Spot button;
        std::string url;
        const char* kind;
    };
    const Way ways[] = {
        {"location change", {80, 130}, kOutside + "/location", "navigation"},
        {"window.open", {230, 130}, kOutside + "/open", "new-window"},
        {"link", {380, 130}, kOutside + "/link", "navigation"},
        {"link to a new window", {530, 130}, kOutside + "/blank", "new-window"},
        {"form post", {680, 130}, kOutside + "/form", "navigation"},
        {"iframe", {830, 130}, kOutside + "/iframe", "navigation"},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        click(w, way.button);
        const std::vector<std::string> refusal = {
            "已拒绝离开程序页面的导航", "\"kind\":\"" + std::string(way.kind), "\"url\":\"" + way.url + "\""};
        EXPECT_TRUE(WaitUntil([&] { return lines(p, refusal) >= 1; }, 30s)) << Read(p.out);
    }
    EXPECT_TRUE(outside.Requests().empty())
        << outside.Requests().size() << " requests, the first for " << outside.Requests().at(0).target;
    EXPECT_EQ(Windows().size(), 1u) << "no second window";
    // Still the same page: a page loaded anew would find the theme its first load stored.
    EXPECT_EQ(at(w, kChecksBox), kCyan);
    EXPECT_EQ(at(w, kThemeBox), kRed);

    // The top page makes an account through the bridge, then shows a page of ours in a sub-frame
    // that tries to make another by every means of its own window.
    click(w, kFrame);
    EXPECT_TRUE(WaitUntil([&] { return at(w, kFrameBox) == kGreen; }, 30s))
        << "the sub-frame reached the bridge: colour " << at(w, kFrameBox);
    click(w, kQuit);
    ASSERT_EQ(WaitExit(p, 20s), 0);
    RawDb db(dir / "bin" / "data" / "app.db");
    EXPECT_EQ(db.Column("SELECT username FROM subcontrol_accounts ORDER BY username"),
              std::vector<std::string>{"top"})
        << "only the top page's own account";
}

TEST_F(DesktopPageGuard, TheTopFrameShowsOnlyThePagesEntry) {
    Proc p;
    WindowInfo w = startProbe(p);
    struct Way {
        const char* how;
        Spot button;
        std::string url;
        const char* kind;
    };
    const Way ways[] = {
        // No such page: refused before anything is asked of the scheme.
        {"an unknown address of the scheme", kNope, "velquon://app/nope", "navigation"},
        // A file of the pages, but not their entry: a fresh load of it would start them anew.
        {"the entry's file by name", kIndex, "velquon://app/index.html#/elsewhere", "response"},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        click(w, way.button);
        const std::vector<std::string> refusal = {
            "已拒绝离开程序页面的导航", "\"kind\":\"" + std::string(way.kind), "\"url\":\"" + way.url + "\""};
        EXPECT_TRUE(WaitUntil([&] { return lines(p, refusal) >= 1; }, 30s)) << Read(p.out);
    }
    // Still the same page: a page loaded anew would find the theme its first load stored.
    EXPECT_EQ(at(w, kChecksBox), kCyan);
    EXPECT_EQ(at(w, kThemeBox), kRed);
}

TEST_F(DesktopPageGuard, DropsFromOutsideAreRefusedAndWebKitsOwnMenuIsGone) {
    Proc p;
    WindowInfo w = startProbe(p);
    XdndSource source(display);
    struct Drop {
        const char* what;
        std::string uri;
    };
    const Drop drops[] = {
        {"a link to an unknown page of the scheme", "velquon://app/nope"},
        {"a link to the pages' entry file", "velquon://app/index.html#/settings"},
        {"a file", "file:///etc/hostname"},
        {"an outside link", kOutside + "/dropped"},
    };
    for (const auto& d : drops) {
        SCOPED_TRACE(d.what);
        const auto outcome =
            source.Drop(w.id, w.x + kBlank.x, w.y + kBlank.y, "text/uri-list", d.uri + "\r\n");
        EXPECT_TRUE(outcome.dropped);
        EXPECT_TRUE(outcome.finished);
        EXPECT_FALSE(outcome.taken);
        const std::vector<std::string> refusal = {"已拒绝离开程序页面的导航", "\"kind\":\"drop\"",
                                                  "\"url\":\"" + d.uri + "\""};
        EXPECT_TRUE(WaitUntil([&] { return lines(p, refusal) == 1; }, 30s)) << Read(p.out);
    }
    EXPECT_EQ(at(w, kChecksBox), kCyan);
    EXPECT_EQ(at(w, kThemeBox), kRed) << "the page was loaded anew";

    // A right click on the page brings up nothing; one in the text field, after it, its own menu of
    // four items (WebKit's has a dozen, from undo to inserting control characters).
    Xdotool({"mousemove", std::to_string(w.x + kBlank.x), std::to_string(w.y + kBlank.y), "click", "3"});
    Xdotool({"mousemove", std::to_string(w.x + kField.x), std::to_string(w.y + kField.y), "click", "3"});
    std::optional<WindowInfo> menu;
    ASSERT_TRUE(WaitUntil([&] { return (menu = Popup("_NET_WM_WINDOW_TYPE_POPUP_MENU")).has_value(); }, 30s))
        << "no menu in the text field";
    const auto shot = dir / "menu.png";
    Output({"/usr/bin/import", "-window", "root", shot.string()});
    EXPECT_LT(menu->height, 160) << "more than the four editing items; see " << shot;
    EXPECT_GT(menu->height, 60) << "see " << shot;
    Xdotool({"key", "Escape"});
    EXPECT_TRUE(WaitUntil([&] { return !Popup("_NET_WM_WINDOW_TYPE_POPUP_MENU"); }, 30s));
    EXPECT_EQ(at(w, kThemeBox), kRed);
    EXPECT_EQ(WaitExit(p, 0ms), std::nullopt);
}

TEST_F(DesktopPageGuard, StartUpdateTakesOnlyTheBackendsOffer) {
    if (std::string(VELQUON_BACKEND_HOST) != "127.0.0.1") GTEST_SKIP() << "the backend is not on loopback";
    peers::HttpServer outside;
    outside.AddFile("/evil.exe", "outside program");
    ASSERT_EQ(outside.Start(kOutsidePort), kOutsidePort);
    peers::FakeBackend backend;
    backend.Start(VELQUON_BACKEND_WS_PORT, VELQUON_BACKEND_HTTP_PORT);
    const std::string bytes = "the offered program";
    const std::string url = backend.AddDownload("/offered.exe", bytes);
    util::Hasher hash(util::DigestAlgorithm::Sha256);
    hash.Update(bytes);

    std::filesystem::create_directories(dir / "tmp");
    Proc p;
    WindowInfo w = startProbe(p, {"TMPDIR=" + (dir / "tmp").string()});
    click(w, kStay);
    ASSERT_TRUE(backend.WaitForType("auth", 1, 30s)) << Read(p.out);
    ASSERT_TRUE(backend.Push(util::Json{{"type", "version_push"},
                                        {"data",
                                         {{"version", "1.1.68"},
                                          {"version_code", 10168},
                                          {"download_url", url},
                                          {"changelog", "修复"},
                                          {"force_update", false},
                                          {"file_size", bytes.size()},
                                          {"file_hash", hash.HexDigest()}}}}));
    ASSERT_TRUE(WaitUntil([&] { return at(w, kUpdateBox) == kBlue; }, 30s)) << "the page got no offer";

    // The page asks for an outside update, then for the offered one.
    click(w, kUpdate);
    EXPECT_TRUE(WaitUntil([&] { return at(w, kUpdateBox) == kGreen; }, 30s))
        << "colour " << at(w, kUpdateBox) << "\n"
        << Read(p.out);
    EXPECT_TRUE(WaitUntil([&] { return lines(p, {"更新下载完成", "1.1.68"}) == 1; }, 30s)) << Read(p.out);
    EXPECT_TRUE(outside.Requests().empty()) << "the outside update was downloaded";
    EXPECT_EQ(lines(p, {"拒绝启动更新：不是服务器提供的版本"}), 1u);
}

TEST_F(DesktopPageGuard, EventsForAPageThatRunsNoneAreBoundedByTheirBytes) {
    if (std::string(VELQUON_BACKEND_HOST) != "127.0.0.1") GTEST_SKIP() << "the backend is not on loopback";
    // The page's thread keeps asking this server until the test lets it go.
    std::atomic<bool> held{true};
    peers::HttpServer outside;
    outside.Route("GET", "/hold", [&](const peers::HttpRequest&) {
        peers::HttpResponse r;
        r.contentType = "text/plain";
        r.body = held ? "wait" : "go";
        // The page may read the answer.
        r.headers["Access-Control-Allow-Origin"] = "*";
        r.delayMs = 20;
        return r;
    });
    ASSERT_EQ(outside.Start(kOutsidePort), kOutsidePort);

    peers::FakeBackend backend;
    backend.Start(VELQUON_BACKEND_WS_PORT, VELQUON_BACKEND_HTTP_PORT);
    Proc p;
    WindowInfo w = startProbe(p);
    click(w, kStay);
    ASSERT_TRUE(WaitUntil([&] { return at(w, kFlowBox) == kBlue; }, 30s)) << "the link is not up";
    click(w, kBlock);
    ASSERT_TRUE(WaitUntil([&] { return !outside.Requests().empty(); }, 30s)) << "the page is not held";

    // 48 MiB of state reports while the page runs nothing: far fewer events than the count bound, far
    // more bytes than the bytes bound.
    util::Json entity{{"entity_id", "climate.nowhere"},
                      {"state", "cool"},
                      {"attributes", {{"padding", std::string(256 << 10, 'x')}}}};
    for (int i = 0; i < 192; i++) {
        ASSERT_TRUE(backend.Push(util::Json{{"type", "state_update"}, {"data", entity}}));
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
            return lines(p, {"[WARN]", "页面事件积压，丢弃新事件"}) >= 1;
        },
        60s))
        << Read(p.out).substr(0, 4000);

    // Once the page runs again, what it was held for drains and new events reach it (an offer pushed
    // before the queue has drained may still be dropped, so it is pushed again until one arrives).
    held = false;
    ASSERT_TRUE(WaitUntil([&] { return at(w, kFlowBox) == kGreen; }, 30s)) << "colour " << at(w, kFlowBox);
    const util::Json offer{{"type", "version_push"},
                           {"data",
                            {{"version", "1.1.68"},
                             {"version_code", 10168},
                             {"download_url", "http://127.0.0.1/v.exe"},
                             {"file_size", 1},
                             {"file_hash", "ab"}}}};
    bool arrived = false;
    for (int attempt = 0; attempt < 15 && !arrived; attempt++) {
        ASSERT_TRUE(backend.Push(offer));
        arrived = WaitUntil([&] { return at(w, kUpdateBox) == kBlue; }, 2s);
    }
    EXPECT_TRUE(arrived) << "colour " << at(w, kUpdateBox);
    EXPECT_EQ(lines(p, {"页面事件积压，丢弃新事件"}), 1u) << "one warning for the one spell";
    EXPECT_EQ(WaitExit(p, 0ms), std::nullopt);
}

TEST_F(DesktopPageGuard, PagesComeBackAfterTheirProcessEndsUntilTheThirdEndWithinAMinute) {
    if (std::string(VELQUON_BACKEND_HOST) != "127.0.0.1") GTEST_SKIP() << "the backend is not on loopback";
    peers::FakeBackend backend;
    backend.Start(VELQUON_BACKEND_WS_PORT, VELQUON_BACKEND_HTTP_PORT);
    Proc p;
    WindowInfo w = startProbe(p);
    pid_t web = webProcess(p);

    // Logged in, killed: the pages come back (the third end must come within the minute of the first,
    // so nothing else happens between the ends).
    for (std::size_t round = 1; round <= 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        click(w, kLogin);
        ASSERT_TRUE(backend.WaitForType("auth", round, 30s)) << Read(p.out);
        // The login's call is answered and the link's event arrives, also on the reloaded page.
        ASSERT_TRUE(WaitUntil([&] { return at(w, kFlowBox) == kGreen; }, 30s))
            << "colour " << at(w, kFlowBox) << "\n"
            << Read(p.out);
        web = killAndWaitForPages(p, w, web);
        EXPECT_EQ(lines(p, {"页面进程已结束，重新加载页面", "crashed"}), round);
        EXPECT_EQ(WaitExit(p, 0ms), std::nullopt);
    }

    // The third end within the minute ends the program through its shutdown.
    ASSERT_EQ(::kill(web, SIGKILL), 0);
    EXPECT_EQ(WaitExit(p, 20s), 0);
    EXPECT_EQ(lines(p, {"页面进程已结束，重新加载页面"}), 2u);
    EXPECT_EQ(lines(p, {"[ERROR]", "页面进程一分钟内第三次结束，程序退出"}), 1u) << Read(p.out);
    EXPECT_TRUE(shutDown(p)) << Read(p.out);
    EXPECT_TRUE(Windows().empty());
}

}  // namespace
}  // namespace velquon::testing
