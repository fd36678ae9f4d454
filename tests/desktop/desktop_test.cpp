// The desktop program as a process: its window, its single instance, its page bridge and its quit,
// seen only through the X server, its log, its exit status and the fake backend's far end.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "desktop/desktop_fixture.h"
#include "peers/fake_backend.h"
#include "support/wait.h"

namespace velquon::testing {
namespace {

using namespace std::chrono_literals;

// More of the test page's spots.
constexpr Spot kMinimise{500, 250}, kMaximise{800, 250}, kHide{500, 450}, kPressBox{530, 675},
    kStay{1100, 500};

// What a second start says, alone on its line.
constexpr const char* kBroughtForward = "程序已在运行，已将其窗口带到前面";

// Binds the guard's abstract name as written here (one backslash), independent of the program's constant.
int bindGuardName() {
    // sizeof counts the terminator, so sizeof kName - 1 is the name's length; the static_assert
    // pins it at 30, so that a literal written with a doubled backslash (31 bytes) fails to
    // compile.
    static const char kName[] = "Global\\Pelmaran_SingleInstance";
    static_assert(sizeof kName - 1 == 30);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An abstract socket name: sun_path starts with the zero byte left by addr{}, then the name,
    // without a terminator.
    std::memcpy(addr.sun_path + 1, kName, sizeof kName - 1);
    // The length covers exactly the leading zero byte and the 30 name bytes, since every byte
    // inside the length belongs to an abstract name.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof kName - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
    int err = errno;
    ::close(fd);
    // A negative errno, e.g. -EADDRINUSE while another socket holds the name, so callers can tell
    // it from a descriptor.
    return -err;
}

class Desktop : public DesktopTest {
protected:
    // Starts the test page's program and waits until its page has checked the bridge.
    WindowInfo startProbe(Proc& p) {
        // The default program, velquon-probe, with the test's display.
        p = Launch();
        WindowInfo w = WaitShown();
        // Up to 180 seconds for the first page; on failure the actual colour and the program's
        // errors are printed, and the test goes on.
        EXPECT_TRUE(WaitColour(w, kChecksBox.x, kChecksBox.y, kCyan, 180s))
            << "the page's own bridge checks did not pass; colour "
            << Pixel(w.x + kChecksBox.x, w.y + kChecksBox.y) << "\n"
            << Read(p.err);
        return w;
    }
    void click(const WindowInfo& w, Spot s) { Click(w, s.x, s.y); }
};

TEST_F(Desktop, OneUndecoratedWindowOfTheGivenSizeWithTheProgramIcon) {
    Proc p;
    WindowInfo w = startProbe(p);
    EXPECT_EQ(Windows().size(), 1u);
    EXPECT_EQ(w.width, 1200);
    EXPECT_EQ(w.height, 800);
    // Motif hints: flags, functions, decorations; the decorations flag set and none asked for.
    auto hints = Property(w, "_MOTIF_WM_HINTS");
    ASSERT_GE(hints.size(), 3u);
    // The decorations flag per the comment above, then no decorations asked for.
    EXPECT_TRUE(hints[0] & 2);
    EXPECT_EQ(hints[2], 0);
    auto icon = Property(w, "_NET_WM_ICON");
    ASSERT_GE(icon.size(), 2u);
    EXPECT_GE(icon[0], 16);
    // The icon data is width, height, then one item per pixel; e.g. 32 by 32 gives 1026 items. An
    // exact count means exactly one icon size is offered.
    EXPECT_EQ(icon.size(), 2 + static_cast<std::size_t>(icon[0] * icon[1]));
}

TEST_F(Desktop, SecondStartEndsAndBringsTheFirstWindowBack) {
    Proc first;
    WindowInfo w = startProbe(first);
    struct Case {
        const char* how;
        std::function<void(const WindowInfo&)> putAway;
    };
    const Case cases[] = {
        {"shown", nullptr},
        {"closed, so hidden to the tray", [&](const WindowInfo& w) { RequestClose(w); }},
        {"minimised by the page", [&](const WindowInfo& w) { click(w, kMinimise); }},
        {"hidden by the page", [&](const WindowInfo& w) { click(w, kHide); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        if (c.putAway) {
            // Each case acts on the window found at the end of the previous round.
            c.putAway(w);
            ASSERT_TRUE(WaitViewable(false));
        }
        // It ends at once (about a second here); the bound is wide only because parallel tests load the
        // machine.
        Proc second = Launch();
        EXPECT_EQ(WaitExit(second, kWaitBound), 0);
        const std::string said = Read(second.out);
        EXPECT_NE(said.find(kBroughtForward), std::string::npos) << said;
        // Exactly one newline: the program said that one line and nothing else.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "one line, and nothing built: " << said;
        EXPECT_TRUE(WaitViewable(true, kWaitBound));
        auto ws = Windows();
        ASSERT_EQ(ws.size(), 1u);
        w = ws[0];
        // A 0 ms wait is used only to check that the first process has not ended.
        EXPECT_EQ(WaitExit(first, 0ms), std::nullopt) << "the first instance keeps running";
    }
    EXPECT_NE(Read(first.out).find("用户尝试关闭窗口，最小化到托盘"), std::string::npos);
}

TEST_F(Desktop, ASecondScriptsRunBringsTheWindowForwardAndBuildsNothing) {
    Proc first;
    WindowInfo w = startProbe(first);
    RequestClose(w);
    ASSERT_TRUE(WaitViewable(false));
    // The project's own start script with the test's build folder; while the first instance runs
    // it must print only the single line and nothing on standard error.
    Ran r = Run({"/bin/bash", std::string(VELQUON_SOURCE_DIR) + "/scripts/run"},
                {"BUILD_DIR=" + BuildDir().string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(kBroughtForward), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one line, and nothing built: " << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(WaitViewable(true));
    EXPECT_EQ(WaitExit(first, 0ms), std::nullopt);
}

TEST_F(Desktop, AGuardHeldByAnotherUserIsAnErrorThatSaysSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t squatter = ::fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
        ::close(ready[0]);
        // setgid comes before setuid because once the user id is dropped the group can no longer
        // be changed. Exit codes 2 and 3 tell which step failed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = bindGuardName();
        // The child holds the guard name as uid 65534 until it is killed, then writes one byte to
        // say so.
        if (fd < 0 || ::listen(fd, 4) != 0) ::_exit(3);
        (void)::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char got = 0;
    // Blocks until the child's byte arrives; if the child exits first, read gets an end of file,
    // because the parent has already closed its write end, and holding stays false.
    const bool holding = ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
    // Its destructor kills and reaps the child on every way out of the test, including a failed
    // ASSERT.
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{squatter};
    ASSERT_TRUE(holding);

    Proc p = Launch();
    // Exit status 1 and an error line naming the other user's id, with no window shown.
    EXPECT_EQ(WaitExit(p, kWaitBound), 1);
    const std::string err = Read(p.err);
    EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
    EXPECT_NE(err.find("another user (uid 65534"), std::string::npos) << err;
    EXPECT_TRUE(Windows().empty());
}

TEST_F(Desktop, EndedByASignalItShutsDownAsItsQuitDoes) {
    // The fake backend listens on loopback, which the program reaches only when its configured
    // host is 127.0.0.1.
    if (std::string(VELQUON_BACKEND_HOST) != "127.0.0.1") GTEST_SKIP() << "the backend is not on loopback";
    peers::FakeBackend backend;
    backend.Start(VELQUON_BACKEND_WS_PORT, VELQUON_BACKEND_HTTP_PORT);
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        // Connections counts every connection ever made, so each round waits for one more than
        // before.
        const int before = backend.Connections();
        Proc p;
        WindowInfo w = startProbe(p);
        click(w, kStay);
        ASSERT_TRUE(backend.WaitFor([&] { return backend.Connections() == before + 1; }, kWaitBound))
            << Read(p.out);
        // Exactly one open link must exist before the signal, so that its closing can be checked
        // afterwards.
        ASSERT_TRUE(backend.WaitFor([&] { return backend.OpenConnections() == 1; }, kWaitBound));
        ASSERT_EQ(::kill(p.pid, sig), 0);
        EXPECT_EQ(WaitExit(p, 30s), 0);
        const std::string out = Read(p.out);
        auto begin = out.find("应用开始关闭，等待后台任务完成...");
        ASSERT_NE(begin, std::string::npos) << out;
        EXPECT_NE(out.find("所有后台任务已完成", begin), std::string::npos) << out;
        // The link was let go by the program, not by the end of its process.
        EXPECT_NE(out.find("WebSocket连接已断开，状态已清理", begin), std::string::npos) << out;
        // The backend sees the link closed, and the window is gone.
        EXPECT_TRUE(backend.WaitFor([&] { return backend.OpenConnections() == 0; }, kWaitBound));
        EXPECT_TRUE(Windows().empty());
    }
}

TEST_F(Desktop, WithoutADisplayItSaysSoAndEndsWithZero) {
    struct Case {
        const char* how;
        std::vector<std::string> env;
    };
    const Case cases[] = {{"no DISPLAY", {}}, {"a display nobody serves", {"DISPLAY=:999"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Proc p = Launch("velquon-probe", false, c.env);
        // Without a usable display the program still ends with 0, and the error appears at the
        // start of a line.
        EXPECT_EQ(WaitExit(p, kWaitBound), 0);
        std::string err = Read(p.err);
        EXPECT_TRUE(err.rfind("Error: ", 0) == 0 || err.find("\nError: ") != std::string::npos) << err;
    }
}

TEST_F(Desktop, PageCallIsAnsweredAndEventArrivesThroughTheWebView) {
    if (std::string(VELQUON_BACKEND_HOST) != "127.0.0.1") GTEST_SKIP() << "the backend is not on loopback";
    peers::FakeBackend backend;
    backend.Start(VELQUON_BACKEND_WS_PORT, VELQUON_BACKEND_HTTP_PORT);
    Proc p;
    WindowInfo w = startProbe(p);

    // The page logs in (a call answered with a token), connects with that token, and on the
    // "websocket-status" event asks to disconnect.
    click(w, kLogin);
    // The page's login makes the program send an auth message to the backend.
    ASSERT_TRUE(backend.WaitForType("auth", 1, kWaitBound)) << Read(p.out);
    auto auth = backend.MessagesOfType("auth");
    // The token sent is the one the fake backend handed out in its login answer.
    EXPECT_EQ(util::GetString(auth[0].Json(), "token"), backend.Fixture().account.token);
    EXPECT_TRUE(WaitColour(w, kFlowBox.x, kFlowBox.y, kGreen, kWaitBound))
        << "colour " << Pixel(w.x + kFlowBox.x, w.y + kFlowBox.y);
    EXPECT_TRUE(backend.WaitFor([&] { return backend.OpenConnections() == 0; }, kWaitBound));
    EXPECT_NE(Read(p.out).find("断开WebSocket连接"), std::string::npos);
}

TEST_F(Desktop, ForceQuitFromThePageShutsDownAndFreesTheGuard) {
    Proc p;
    WindowInfo w = startProbe(p);
    // While the program runs, binding the guard name fails as taken.
    EXPECT_EQ(bindGuardName(), -EADDRINUSE);
    click(w, kQuit);
    EXPECT_EQ(WaitExit(p, 20s), 0);
    std::string out = Read(p.out);
    auto begin = out.find("应用开始关闭，等待后台任务完成...");
    ASSERT_NE(begin, std::string::npos) << out;
    EXPECT_NE(out.find("所有后台任务已完成", begin), std::string::npos) << out;
    EXPECT_TRUE(Windows().empty());
    // After the quit the name can be bound again; the socket is closed at once so that nothing
    // else is held.
    int fd = bindGuardName();
    EXPECT_GE(fd, 0) << "the guard name is still taken: " << std::strerror(-fd);
    if (fd >= 0) ::close(fd);
}

TEST_F(Desktop, LocalStorageSurvivesARestart) {
    Proc p;
    WindowInfo w = startProbe(p);
    // The page paints red when it finds no theme, then stores one; a later run finds it and paints green.
    EXPECT_EQ(Pixel(w.x + kThemeBox.x, w.y + kThemeBox.y), kRed);
    click(w, kQuit);
    ASSERT_EQ(WaitExit(p, 20s), 0);
    // The same test folder, so the second run finds what the first stored.
    w = startProbe(p);
    EXPECT_TRUE(WaitColour(w, kThemeBox.x, kThemeBox.y, kGreen, kWaitBound));
}

TEST_F(Desktop, PageMovesMaximisesAndRestoresTheWindow) {
    Proc p;
    WindowInfo w = startProbe(p);
    struct Drag {
        const char* where;
        Spot from;
        bool moves;
    };
    const Drag drags[] = {{"on the drag region", {300, 30}, true},
                          {"on a no-drag part of it", {1100, 30}, false}};
    for (const auto& d : drags) {
        SCOPED_TRACE(d.where);
        // Screen coordinates of the press; the target is 120 and 80 pixels further, and arrived
        // checks that the window has moved by that much.
        const int fromX = w.x + d.from.x, fromY = w.y + d.from.y;
        auto to = [&](int dx, int dy) {
            return std::vector<std::string>{"mousemove", std::to_string(fromX + dx),
                                            std::to_string(fromY + dy)};
        };
        auto arrived = [&] {
            auto ws = Windows();
            return ws.size() == 1 && ws[0].x == w.x + 120 && ws[0].y == w.y + 80;
        };
        // The button stays down until the page has made up its mind about the press (on a loaded
        // machine that takes a while): a drag asked of the window, or none.
        Xdotool({"mousemove", std::to_string(fromX), std::to_string(fromY), "mousedown", "1"});
        EXPECT_TRUE(WaitColour(w, kPressBox.x, kPressBox.y, d.moves ? kGreen : kBlue))
            << "colour " << Pixel(w.x + kPressBox.x, w.y + kPressBox.y);
        Xdotool(to(60, 40));
        bool moved = false;
        if (d.moves) {
            // The window manager follows the pointer once it has taken the drag over: the pointer
            // goes on moving to the end point until the window has arrived.
            moved = WaitUntil([&] {
                // Each retry moves to one pixel short and then onto the end point, so the pointer
                // really moves every time, even once it already sits at the end.
                auto step = to(119, 79);
                auto last = to(120, 80);
                step.insert(step.end(), last.begin(), last.end());
                Xdotool(step);
                // Half a second for the window to arrive before the pointer is moved again.
                return WaitUntil(arrived, 500ms);
            });
            Xdotool({"mouseup", "1"});
        } else {
            Xdotool(to(120, 80));
            Xdotool({"mouseup", "1"});
            // Should it move anyway, a second is enough for it to show.
            moved = WaitUntil(arrived, 1s);
        }
        EXPECT_EQ(moved, d.moves);
        // The next case starts from the window's current position.
        w = Windows().at(0);
    }

    click(w, kMaximise);
    // Maximised means as wide as the screen; a second press restores 1200 by 800.
    EXPECT_TRUE(WaitUntil([&] { return Windows().at(0).width == kScreenWidth; }));
    w = Windows().at(0);
    click(w, kMaximise);
    EXPECT_TRUE(WaitUntil([&] {
        auto now = Windows().at(0);
        return now.width == 1200 && now.height == 800;
    }));
}

TEST_F(Desktop, ItsDragStripMaximisesOnADoubleClickAndTheWindowKeepsAMinimumSize) {
    Proc p;
    WindowInfo w = startProbe(p);
    struct Case {
        const char* where;
        Spot at;
        bool toggles;
    };
    const Case cases[] = {{"on the drag strip", {300, 30}, true},
                          {"on a no-drag part of it", {1100, 30}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        // The first double-click maximises and the second restores, which the loop checks in turn.
        for (const bool maximised : {true, false}) {
            w = Windows().at(0);
            const int before = w.width;
            Xdotool({"mousemove", std::to_string(w.x + c.at.x), std::to_string(w.y + c.at.y), "click",
                     "--repeat", "2", "--delay", "80", "1"});
            if (c.toggles) {
                EXPECT_TRUE(WaitUntil([&] { return (Windows().at(0).width == kScreenWidth) == maximised; }))
                    << "width " << Windows().at(0).width;
            } else {
                // The press was taken (the page shows it), and the window stays as it was.
                EXPECT_TRUE(WaitColour(w, kPressBox.x, kPressBox.y, kBlue));
                EXPECT_FALSE(WaitUntil([&] { return Windows().at(0).width != before; }, 2s));
                // One check is enough for the no-drag spot, since nothing changes.
                break;
            }
        }
    }

    // The size hints the window manager goes by: flags, then (after the position and size) the least size.
    auto hints = Property(w, "WM_NORMAL_HINTS");
    ASSERT_GE(hints.size(), 7u);
    EXPECT_TRUE(hints[0] & 16) << "no least size";
    // The least size, 1024 by 640.
    EXPECT_EQ(hints[5], 1024);
    EXPECT_EQ(hints[6], 640);
    const std::string id = std::to_string(w.id);
    Xdotool({"windowsize", id, "420", "320"});
    Xdotool({"windowsize", id, "1100", "700"});
    // The resize to 1100 by 700 shows that resizing takes effect, so the later 420 by 320 that
    // leaves the window at least 1024 by 640 means the hints hold, not that the resize was
    // ignored.
    ASSERT_TRUE(WaitUntil([&] { return Windows().at(0).width == 1100; })) << "the second resize went nowhere";
    Xdotool({"windowsize", id, "420", "320"});
    EXPECT_FALSE(WaitUntil([&] { return Windows().at(0).width < 1024 || Windows().at(0).height < 640; }, 2s));
    w = Windows().at(0);
    EXPECT_GE(w.width, 1024);
    EXPECT_GE(w.height, 640);

    // All of this leaves the program running.
    EXPECT_EQ(WaitExit(p, 0ms), std::nullopt);
}

// The tray as a tray host sees it on the session bus: a status item and its menu (dbusmenu).
TEST_F(Desktop, TrayItemShowsTheHiddenWindowAndTheQuitTakesTheIconAway) {
    StartSessionBus();
    Proc p;
    WindowInfo w = startProbe(p);

    const std::string item = "/StatusNotifierItem";
    auto gdbus = [&](const std::string& dest, const std::string& path, const std::string& method,
                     std::vector<std::string> args) {
        std::vector<std::string> argv = {"/usr/bin/gdbus", "call", "--session", "--dest", dest,
                                         "--object-path",  path,   "--method",  method,   "--"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Output(argv);
    };
    // The item has no well-known name without a watcher: ask every connection for it.
    std::string names =
        gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames", {});
    std::string owner, props;
    // ListNames quotes each name, so a quote followed by a colon starts a unique connection name
    // such as ':1.5'; the substring keeps it without its quotes.
    for (std::size_t at = names.find("':"); at != std::string::npos; at = names.find("':", at + 1)) {
        std::string name = names.substr(at + 1, names.find('\'', at + 1) - at - 1);
        std::vector<std::string> argv = {"/usr/bin/gdbus",
                                         "call",
                                         "--session",
                                         "--dest",
                                         name,
                                         "--object-path",
                                         item,
                                         "--method",
                                         "org.freedesktop.DBus.Properties.GetAll",
                                         "org.kde.StatusNotifierItem"};
        // The first connection that answers for the item's path is taken as its owner.
        if (Ran r = Run(argv); r.status == 0) {
            owner = name;
            props = r.out;
            break;
        }
    }
    ASSERT_FALSE(owner.empty()) << "no tray item on the bus";
    EXPECT_NE(props.find("'Title': <'Tirovel'>"), std::string::npos) << props;
    // The icon lies in a private folder of unpredictable name.
    auto at = props.find("'IconThemePath': <'");
    ASSERT_NE(at, std::string::npos) << props;
    at += std::strlen("'IconThemePath': <'");
    std::filesystem::path iconDir = props.substr(at, props.find('\'', at) - at);
    // The icon folder lies directly in the test's run folder (XDG_RUNTIME_DIR), under a name other
    // than the fixed one, with mode 0700.
    EXPECT_EQ(iconDir.parent_path(), dir / "run");
    EXPECT_NE(iconDir.filename().string(), "velquon-tray");
    struct stat st {};
    ASSERT_EQ(::stat(iconDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(iconDir / "velquon-tray.png"));

    RequestClose(w);
    ASSERT_TRUE(WaitViewable(false));
    std::string layout =
        gdbus(owner, item + "/Menu", "com.canonical.dbusmenu.GetLayout", {"0", "-1", "@as []"});
    auto label = layout.find("{'label': <'显示窗口'>}");
    ASSERT_NE(label, std::string::npos) << layout;
    // The nearest '(' before the label opens that menu item's tuple, whose first field is its id;
    // e.g. "(3, {...})" gives "3".
    auto open = layout.rfind('(', label);
    std::string id = layout.substr(open + 1, layout.find(',', open) - open - 1);
    // A clicked event on that item, as a tray host sends when the entry is chosen.
    gdbus(owner, item + "/Menu", "com.canonical.dbusmenu.Event", {id, "clicked", "<''>", "0"});
    EXPECT_TRUE(WaitViewable(true));

    w = Windows().at(0);
    click(w, kQuit);
    ASSERT_EQ(WaitExit(p, 20s), 0);
    // The quit also removes the icon folder.
    EXPECT_FALSE(std::filesystem::exists(iconDir)) << "the quit ends the tray and its icon folder";
}

}  // namespace
}  // namespace velquon::testing
