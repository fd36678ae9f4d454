/*
 * Gives each desktop test its own world and the tools to drive it. SetUp unshares a network
 * namespace, raises its loopback, makes a private folder tree beside the build's programs, then
 * starts Xvfb and openbox. Every child goes through spawn, which records it in procs so that
 * TearDown can kill them newest first and then remove the folder, or keep it when the test failed.
 * Children get only the environment baseEnv lists, and DBUS_SESSION_BUS_ADDRESS only once
 * StartSessionBus has run. Window queries use the shared Xlib connection x directly, while input,
 * screenshots and selections run as child programs through Run.
 */
#include "desktop/desktop_fixture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/wait.h"

namespace velquon::testing {

using namespace std::chrono_literals;

// Prints a colour as #rrggbb in lower-case hex so that failed pixel checks read as colour codes;
// e.g. {255, 0, 0} prints #ff0000, seven characters plus the terminator, well inside the 16-byte
// buffer.
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    char text[16];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return os << text;
}

namespace {

void bringLoopbackUp() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(s, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ASSERT_EQ(::ioctl(s, SIOCSIFFLAGS, &ifr), 0) << std::strerror(errno);
    ::close(s);
}

// Empty when the window has no WM_NAME or the query fails; the Xlib buffer is freed on every path.
std::string titleOf(Display* x, Window w) {
    char* name = nullptr;
    std::string title;
    if (XFetchName(x, w, &name) && name) title = name;
    if (name) XFree(name);
    return title;
}

// Depth-first walk of the whole tree below w, each window checked before its children. A window
// that vanishes mid-walk makes XQueryTree fail, and that branch is skipped.
void collect(Display* x, Window w, const std::string& title, std::vector<Window>& out) {
    if (titleOf(x, w) == title) out.push_back(w);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(x, w, &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n; i++) collect(x, children[i], title, out);
    if (children) XFree(children);
}

// A window that went away between the listing and the question is simply skipped.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

// The order matters: the namespace comes first so that every child started later inherits it, and
// the folder tree must exist before startX, which writes xvfb.log into it.
void DesktopTest::SetUp() {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0)
        << "the desktop tests need a network namespace of their own (run as root): " << std::strerror(errno);
    bringLoopbackUp();
    // Required: the build's bin folder, whose parent also holds desktop-tests and is what BuildDir
    // returns.
    const char* bin = std::getenv("VELQUON_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    binDir = bin;
    // Beside the build's programs, so they can be linked rather than copied into the test's folder.
    std::filesystem::path parent = binDir.parent_path() / "desktop-tests";
    std::filesystem::create_directories(parent);
    std::string pattern = (parent / "XXXXXX").string();
    // mkdtemp replaces the XXXXXX with a unique name, so parallel tests get distinct folders under
    // the same parent.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    for (const char* sub : {"bin", "home", "data", "config", "cache", "run"}) {
        std::filesystem::create_directories(dir / sub);
        ::chmod((dir / sub).c_str(), 0700);
    }
    // Installed before the first X call, so that asking about a window that has just gone makes
    // that call fail instead of ending the test process through Xlib's default handler.
    XSetErrorHandler(ignoreXErrors);
    startX();
}

// The display closes first; children are killed newest first, so the test's programs go before
// openbox and Xvfb, which SetUp started first.
void DesktopTest::TearDown() {
    if (x) XCloseDisplay(x);
    x = nullptr;
    for (auto it = procs.rbegin(); it != procs.rend(); ++it) KillChild(it->pid, true);
    procs.clear();
    // The folder holds every child's .out and .err and any screenshots, so it stays for inspection
    // after a failure. The empty check covers a SetUp that stopped before dir was set.
    if (HasFailure()) {
        std::cerr << "desktop test folder kept: " << dir << "\n";
    } else if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

// Home and the four XDG folders point into the test folder, LANG and PATH are fixed; DISPLAY is
// added only when asked for, and the bus address only once StartSessionBus has set it.
std::vector<std::string> DesktopTest::baseEnv(bool withDisplay) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "LANG=C.UTF-8",
                                    "HOME=" + (dir / "home").string(),
                                    "XDG_DATA_HOME=" + (dir / "data").string(),
                                    "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                    "XDG_CACHE_HOME=" + (dir / "cache").string(),
                                    "XDG_RUNTIME_DIR=" + (dir / "run").string()};
    if (withDisplay) env.push_back("DISPLAY=" + display);
    if (!busAddress.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
    return env;
}

// Standard input comes from /dev/null; output and errors go to <tag>.out and <tag>.err, truncated
// on each start, so tags must differ within a test, which is why Launch and Run add a counter. A
// failed start is a non-fatal failure, and that Proc is not recorded in procs.
Proc DesktopTest::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& tag) {
    Proc p;
    p.out = dir / (tag + ".out");
    p.err = dir / (tag + ".err");
    ChildOptions options;
    options.fds = {ChildFd::Open(0, "/dev/null", O_RDONLY),
                   ChildFd::Open(1, p.out.string(), O_WRONLY | O_CREAT | O_TRUNC),
                   ChildFd::Open(2, p.err.string(), O_WRONLY | O_CREAT | O_TRUNC)};
    options.env = env;
    // A group of its own lets WaitExit kill the process together with everything it started by
    // signalling -pid.
    options.ownGroup = true;
    auto started = StartChild(argv, options);
    EXPECT_TRUE(started) << "cannot start " << argv[0] << ": " << std::strerror(started.error);
    p.pid = started.pid;
    if (started) procs.push_back(p);
    return p;
}

void DesktopTest::startX() {
    // Servers starting at the same moment sometimes fail to make their keyboard map; a new one then does.
    for (int attempt = 1; attempt <= 3; attempt++) {
        // Only the third try reports its failure; an earlier one that fails is simply retried.
        if (startXvfb(attempt == 3)) break;
    }
    // When all tries failed, x is still null and this ends SetUp.
    ASSERT_NE(x, nullptr) << "cannot open " << display;

    // A window manager, for what only one does: minimising, moving, maximising, bringing forward.
    spawn({"/usr/bin/openbox", "--sm-disable"}, baseEnv(true), "openbox");
    // Waiting here means no test starts a window before openbox is ready to manage it.
    waitForWindowManager();
}

// Xvfb writes its display number and a newline to descriptor 3, which is the write end of this
// pipe duplicated into the child.
bool DesktopTest::startXvfb(bool last) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    // -displayfd lets the server take the first free display itself, so parallel tests never race for one.
    std::vector<std::string> argv = {
        "/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp",
        // No key repeat: on a loaded machine a typed key can stay down longer than the repeat delay.
        "-ardelay", "60000", "-screen", "0",
        std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24"};
    std::string log = (dir / "xvfb.log").string();
    ChildOptions options;
    options.fds = {ChildFd::Dup(3, fds[1]), ChildFd::Open(2, log, O_WRONLY | O_CREAT | O_TRUNC)};
    options.env = std::vector<std::string>{};
    options.ownGroup = true;
    auto started = StartChild(argv, options);
    ::close(fds[1]);
    if (!started) {
        ::close(fds[0]);
        ADD_FAILURE() << "cannot start Xvfb: " << std::strerror(started.error);
        return false;
    }
    Proc xvfb;
    xvfb.pid = started.pid;
    procs.push_back(xvfb);

    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Collects the text up to its newline, polling in 200 ms steps; e.g. reading "12\n" gives the
    // display ":12".
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (::poll(&pfd, 1, 200) <= 0) continue;
        char buf[16];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') != std::string::npos) {
        display = ":" + number.substr(0, number.find('\n'));
        x = XOpenDisplay(display.c_str());
        if (x) return true;
    }
    // The server's entry is the last one in procs, pushed above, so pop_back removes exactly it.
    KillChild(xvfb.pid, true);
    procs.pop_back();
    // Only the final attempt reports, with the server's own log as the reason.
    if (last) ADD_FAILURE() << "Xvfb did not start: " << Read(log);
    return false;
}

void DesktopTest::waitForWindowManager() {
    // openbox announces itself by setting this root property to a single window id; a one-item
    // value is taken as the sign that it manages windows.
    Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
    bool managed = WaitUntil(
        [&] {
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            bool found = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type,
                                            &format, &count, &after, &data) == Success &&
                         count == 1;
            if (data) XFree(data);
            return found;
        },
        20s);
    ASSERT_TRUE(managed) << "the window manager did not start: " << Read(dir / "openbox.err");
}

Proc DesktopTest::Launch(const std::string& program, bool withDisplay,
                         const std::vector<std::string>& extraEnv) {
    // Linked once per test: a hard link where possible, a copy when linking fails (e.g. across
    // file systems).
    std::filesystem::path exe = dir / "bin" / program;
    if (!std::filesystem::exists(exe)) {
        std::error_code ec;
        std::filesystem::create_hard_link(binDir / program, exe, ec);
        if (ec) std::filesystem::copy_file(binDir / program, exe);
    }
    auto env = baseEnv(withDisplay);
    // Extra entries come after the base ones, e.g. the Chinese test's FONTCONFIG_FILE.
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return spawn({exe.string()}, env, program + "-" + std::to_string(++launches));
}

std::optional<int> DesktopTest::WaitExit(Proc& p, std::chrono::milliseconds wait) {
    // Seen ended but not yet reaped, so that its process group's id cannot name another's yet.
    const bool ended = WaitUntil(
        [&] {
            // WNOWAIT leaves the ended child unreaped, which is what the kill of its group below
            // relies on.
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == p.pid;
        },
        wait, 10ms);
    if (!ended) return std::nullopt;
    // Its children (the web view's processes) go with it.
    ::kill(-p.pid, SIGKILL);
    int status = 0;
    ::waitpid(p.pid, &status, 0);
    std::erase_if(procs, [&](const Proc& q) { return q.pid == p.pid; });
    // A death by signal maps to 128 plus the signal number, as shells report it; e.g. SIGKILL
    // gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The whole file as text; empty when it cannot be opened.
std::string DesktopTest::Read(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<WindowInfo> DesktopTest::Windows(const std::string& title) {
    std::vector<Window> found;
    // Flushes this connection's requests and waits for the server, so that the tree read next
    // reflects them.
    XSync(x, False);
    collect(x, DefaultRootWindow(x), title, found);
    std::vector<WindowInfo> out;
    const long normal = static_cast<long>(XInternAtom(x, "_NET_WM_WINDOW_TYPE_NORMAL", False));
    for (Window w : found) {
        // The tray's stand-in icon (without a tray host) carries the title too, but is no window.
        auto types = Property(WindowInfo{w}, "_NET_WM_WINDOW_TYPE");
        if (std::find(types.begin(), types.end(), normal) == types.end()) continue;
        XWindowAttributes a{};
        if (!XGetWindowAttributes(x, w, &a)) continue;
        WindowInfo info;
        info.id = w;
        info.viewable = a.map_state == IsViewable;
        info.width = a.width;
        info.height = a.height;
        Window child = 0;
        // The window manager reparents a managed window into its frame, so the window's own
        // position is relative to that frame; translating to root gives its place on the screen.
        XTranslateCoordinates(x, w, DefaultRootWindow(x), 0, 0, &info.x, &info.y, &child);
        out.push_back(info);
    }
    return out;
}

// Returns as soon as exactly one viewable window has the title. After a timeout the failures are
// recorded and the first window found is returned anyway, or an empty WindowInfo (width 0) when
// there is none.
WindowInfo DesktopTest::WaitShown(std::chrono::milliseconds wait) {
    std::vector<WindowInfo> ws;
    WaitUntil(
        [&] {
            ws = Windows();
            return ws.size() == 1 && ws[0].viewable;
        },
        wait);
    EXPECT_EQ(ws.size(), 1u);
    if (ws.empty()) return {};
    EXPECT_TRUE(ws[0].viewable);
    return ws[0];
}

bool DesktopTest::WaitViewable(bool viewable, std::chrono::milliseconds wait) {
    return WaitUntil(
        [&] {
            auto ws = Windows();
            return ws.size() == 1 && ws[0].viewable == viewable;
        },
        wait);
}

Rgb DesktopTest::Pixel(int px, int py) {
    // Read from the root window, so it is what the screen shows, with whatever lies on top.
    XImage* image = XGetImage(x, DefaultRootWindow(x), px, py, 1, 1, AllPlanes, ZPixmap);
    // -1 channels never equal a real colour, so a failed read never passes a colour check.
    if (!image) return {-1, -1, -1};
    unsigned long v = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    // Red, green and blue are taken from bits 16-23, 8-15 and 0-7 of the pixel value, matching the
    // 24-bit screen that startXvfb asks for.
    return {static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff),
            static_cast<int>(v & 0xff)};
}

bool DesktopTest::WaitColour(const WindowInfo& w, int px, int py, Rgb colour,
                             std::chrono::milliseconds wait) {
    return WaitUntil([&] { return Pixel(w.x + px, w.y + py) == colour; }, wait);
}

std::vector<Rgb> DesktopTest::Capture(const WindowInfo& w) {
    // Clipped to the screen; e.g. a window at x -10 and 1200 wide gives x0 0 and width 1190, so a
    // clipped capture holds fewer than width times height pixels.
    int x0 = std::max(0, w.x), y0 = std::max(0, w.y);
    int width = std::min(kScreenWidth, w.x + w.width) - x0;
    int height = std::min(kScreenHeight, w.y + w.height) - y0;
    std::vector<Rgb> out;
    if (width <= 0 || height <= 0) return out;
    XImage* image = XGetImage(x, DefaultRootWindow(x), x0, y0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return out;
    out.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // Row by row, so pixel (i, j) ends up at index j * width + i.
    for (int j = 0; j < height; j++) {
        for (int i = 0; i < width; i++) {
            unsigned long v = XGetPixel(image, i, j);
            out.push_back({static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff),
                           static_cast<int>(v & 0xff)});
        }
    }
    XDestroyImage(image);
    return out;
}

std::vector<long> DesktopTest::Property(const WindowInfo& w, const std::string& name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    // The length is counted in 32-bit units, so 1 << 20 takes in any property these tests read.
    // Xlib hands format-32 data back as an array of long, which is why the items are read as long;
    // any other format gives an empty result.
    if (XGetWindowProperty(x, w.id, XInternAtom(x, name.c_str(), False), 0, 1 << 20, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) == Success &&
        format == 32 && data) {
        const long* items = reinterpret_cast<const long*>(data);
        out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
}

std::optional<WindowInfo> DesktopTest::Popup(const std::string& type) {
    std::optional<WindowInfo> found;
    const long want = static_cast<long>(XInternAtom(x, type.c_str(), False));
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    XSync(x, False);
    // Only the root's direct children are checked: override-redirect windows are never reparented
    // by the window manager. The first match wins.
    if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n)) return found;
    for (unsigned i = 0; i < n && !found; i++) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(x, children[i], &a) || a.map_state != IsViewable || !a.override_redirect)
            continue;
        auto types = Property(WindowInfo{children[i]}, "_NET_WM_WINDOW_TYPE");
        if (std::find(types.begin(), types.end(), want) != types.end())
            found = WindowInfo{children[i], true, a.x, a.y, a.width, a.height};
    }
    if (children) XFree(children);
    return found;
}

void DesktopTest::RequestClose(const WindowInfo& w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w.id;
    ev.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // No event mask, so the event goes only to the client that owns the window.
    XSendEvent(x, w.id, False, NoEventMask, &ev);
    XFlush(x);
}

void DesktopTest::StartSessionBus() {
    // --print-address=1 writes the address and a newline to standard output, which spawn sends to
    // bus.out.
    Proc bus = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                     baseEnv(false), "dbus");
    std::string address;
    WaitUntil(
        [&] {
            address = Read(bus.out);
            return address.find('\n') != std::string::npos;
        },
        kWaitBound);
    ASSERT_NE(address.find('\n'), std::string::npos) << "no session bus: " << Read(bus.err);
    // Only programs spawned from now on get this address through baseEnv; Xvfb and openbox already
    // run without one.
    busAddress = address.substr(0, address.find('\n'));
    busPid = bus.pid;
}

void DesktopTest::StopSessionBus() {
    if (busPid < 0) return;
    // SIGTERM asks the bus to end; WaitExit then reaps it and removes it from procs.
    Proc bus{busPid};
    ::kill(busPid, SIGTERM);
    WaitExit(bus, 10s);
    busPid = -1;
}

DesktopTest::Ran DesktopTest::Run(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& extraEnv) {
    auto env = baseEnv(true);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    Proc p = spawn(argv, env, "run-" + std::to_string(++launches));
    Ran r;
    // A program still running after 20 seconds gives no status; it stays in procs, so TearDown
    // kills it.
    r.status = WaitExit(p, 20s);
    r.out = Read(p.out);
    r.err = Read(p.err);
    return r;
}

std::string DesktopTest::Output(const std::vector<std::string>& argv) {
    Ran r = Run(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    return r.out;
}

void DesktopTest::Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Output(argv);
}

void DesktopTest::Click(const WindowInfo& w, int px, int py) {
    // The spot is given in window coordinates and turned into screen coordinates with the window's
    // position.
    Xdotool({"mousemove", std::to_string(w.x + px), std::to_string(w.y + py), "click", "1"});
}

std::string DesktopTest::Selection(const std::string& which) {
    Ran r = Run({"/usr/bin/xclip", "-o", "-selection", which});
    // xclip exits non-zero when nobody holds the selection, which gives the empty result.
    return r.status == 0 ? r.out : std::string();
}

void DesktopTest::SetSelection(const std::string& which, const std::string& text) {
    const std::string tag = "xclip-" + std::to_string(++launches);
    // The text goes through a file because spawn always gives the child /dev/null as its input.
    std::ofstream(dir / tag, std::ios::binary) << text;
    // In the foreground, so that it stays the test's own process: it ends once another takes the selection.
    spawn({"/usr/bin/xclip", "-i", "-quiet", "-selection", which, (dir / tag).string()}, baseEnv(true), tag);
    // Polls until pasting returns exactly the text, so the caller knows xclip owns the selection.
    EXPECT_TRUE(WaitUntil([&] { return Selection(which) == text; })) << "xclip did not take the " << which;
}

}  // namespace velquon::testing
