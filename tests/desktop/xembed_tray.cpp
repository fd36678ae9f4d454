/*
 * Acts as a system tray manager on its own X connection and thread, so tests can watch the
 * program's tray icon dock, move and go away. The constructor sets orientation and visual on a
 * hidden manager window, takes _NET_SYSTEM_TRAY_S0, announces it with MANAGER and starts run. run
 * handles dock requests plus DestroyNotify and ReparentNotify events; dock places each new icon in
 * its own override-redirect container. The icon list and the change time are shared under mu
 * between that thread and the test's calls. The test's calls ask the server questions through the
 * second connection, query, so once the thread starts only it uses d.
 */
#include "desktop/xembed_tray.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>

#include "support/wait.h"

namespace velquon::testing {

namespace {

// Opcode values for a dock request and for telling an embedded client it has been embedded.
constexpr long kRequestDock = 0;
constexpr long kEmbeddedNotify = 0;

}  // namespace

XEmbedTray::XEmbedTray(const std::string& display, int x, int y) : x0(x), y0(y) {
    d = XOpenDisplay(display.c_str());
    query = XOpenDisplay(display.c_str());
    // If either connection failed, the thread is never started, and the destructor only closes
    // what opened.
    if (!d || !query) {
        ADD_FAILURE() << "cannot open " << display;
        return;
    }
    Window root = DefaultRootWindow(d);
    manager = XCreateSimpleWindow(d, root, -1, -1, 1, 1, 0, 0, 0);
    long horizontal = 0;
    XChangeProperty(d, manager, XInternAtom(d, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&horizontal), 1);
    // The visual icons are to use; without it an icon may first pick another and make its window anew.
    long visual = static_cast<long>(XVisualIDFromVisual(DefaultVisual(d, DefaultScreen(d))));
    XChangeProperty(d, manager, XInternAtom(d, "_NET_SYSTEM_TRAY_VISUAL", False), XA_VISUALID, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&visual), 1);
    Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
    XSetSelectionOwner(d, selection, manager, CurrentTime);
    // Taking the selection can quietly lose to an existing owner, so ownership is read back.
    if (XGetSelectionOwner(d, selection) != manager) ADD_FAILURE() << "another tray holds the selection";

    // Icons that started before the tray learn of it from this.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = root;
    ev.xclient.message_type = XInternAtom(d, "MANAGER", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = static_cast<long>(selection);
    ev.xclient.data.l[2] = static_cast<long>(manager);
    // Sent to the root with StructureNotifyMask, where clients listen for MANAGER.
    XSendEvent(d, root, False, StructureNotifyMask, &ev);
    XFlush(d);
    // Started last, so run never uses d while the constructor still does.
    thread = std::thread([this] { run(); });
}

XEmbedTray::~XEmbedTray() {
    if (query) XCloseDisplay(query);
    if (!d) return;
    // The thread is stopped and joined before d is closed, because run reads from d until it sees
    // stop.
    if (thread.joinable()) {
        stop = true;
        thread.join();
    }
    XCloseDisplay(d);
}

void XEmbedTray::run() {
    const Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    pollfd pfd{ConnectionNumber(d), POLLIN, 0};
    while (!stop) {
        // Every queued event is handled before waiting. The 20 ms poll bounds how long a set stop
        // goes unnoticed.
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == ClientMessage && ev.xclient.message_type == opcode && ev.xclient.format == 32 &&
                ev.xclient.data.l[1] == kRequestDock) {
                dock(static_cast<unsigned long>(ev.xclient.data.l[2]));
            } else if (ev.type == DestroyNotify || ev.type == ReparentNotify) {
                // An icon taken out of its place is gone from the tray as much as a destroyed one.
                std::lock_guard lock(mu);
                for (auto& icon : icons) {
                    const bool gone = (ev.type == DestroyNotify && icon.window == ev.xdestroywindow.window) ||
                                      (ev.type == ReparentNotify && icon.window == ev.xreparent.window &&
                                       ev.xreparent.parent != icon.container);
                    // A window id can appear more than once if an icon docked again after going;
                    // only the live entry is marked, and changed moves only on a real change.
                    if (gone && icon.alive) {
                        icon.alive = false;
                        changed = std::chrono::steady_clock::now();
                    }
                }
            }
        }
        ::poll(&pfd, 1, 20);
    }
}

void XEmbedTray::dock(unsigned long icon) {
    std::size_t n;
    {
        // An icon asks again when it learns of the tray a second way; it stays where it is.
        std::lock_guard lock(mu);
        for (const auto& known : icons) {
            if (known.window == icon && known.alive) return;
        }
        // n counts dead entries too, so slots are never reused. icons grows only in dock, which
        // runs on this thread, so n still matches at the push below.
        n = icons.size();
    }
    // Watched before it is looked at: either it is seen gone now, or it is heard of when it goes.
    XSelectInput(d, icon, StructureNotifyMask);
    // The sync makes the event selection take effect before the attributes are read.
    XSync(d, False);
    XWindowAttributes a{};
    // Fails for a window that is already gone, and then nothing is recorded.
    if (!XGetWindowAttributes(d, icon, &a)) return;

    // For the third icon (n = 2) with x0 = 100: x = 100 + 2 × (24 + 8) = 164.
    const int x = x0 + static_cast<int>(n) * (kIconSize + 8), y = y0;
    XSetWindowAttributes attrs{};
    // Override-redirect keeps a window manager from moving or framing the container.
    attrs.override_redirect = True;
    attrs.background_pixel = 0x808080;
    Window container = XCreateWindow(d, DefaultRootWindow(d), x, y, kIconSize, kIconSize, 0, CopyFromParent,
                                     InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(d, container);
    // The icon keeps the size it chose; GTK reports a resize it did not ask for as a fault.
    XReparentWindow(d, icon, container, 0, 0);
    XMapWindow(d, icon);

    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = icon;
    ev.xclient.message_type = XInternAtom(d, "_XEMBED", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = kEmbeddedNotify;
    // data.l[3] carries the embedder window in the embedded-notify message.
    ev.xclient.data.l[3] = static_cast<long>(container);
    XSendEvent(d, icon, False, NoEventMask, &ev);
    XFlush(d);

    std::lock_guard lock(mu);
    // The stored centre is the container's; Icons replaces it with the icon's measured centre.
    icons.push_back({icon, container, x + kIconSize / 2, y + kIconSize / 2, true});
    changed = std::chrono::steady_clock::now();
}

std::vector<XEmbedTray::Icon> XEmbedTray::Icons() {
    std::vector<Icon> out;
    {
        std::lock_guard lock(mu);
        // Copied under the lock so the server round trips below run without holding mu.
        out = icons;
    }
    // Where each is now: the icon sizes itself inside its place.
    for (auto& icon : out) {
        XWindowAttributes a{};
        Window child = 0;
        // Dead icons, and any whose attributes cannot be read, keep their stored centre.
        if (!icon.alive || !XGetWindowAttributes(query, icon.window, &a)) continue;
        XTranslateCoordinates(query, icon.window, DefaultRootWindow(query), a.width / 2, a.height / 2,
                              &icon.x, &icon.y, &child);
    }
    return out;
}

std::size_t XEmbedTray::Alive() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& icon : icons) n += icon.alive;
    return n;
}

std::optional<XEmbedTray::Icon> XEmbedTray::Docked() {
    auto all = Icons();
    // Only the last entry is looked at, so an earlier live icon does not count.
    if (all.empty() || !all.back().alive) return std::nullopt;
    return all.back();
}

bool XEmbedTray::WaitDocked(std::chrono::milliseconds wait) {
    return WaitUntil(
        [&] {
            std::lock_guard lock(mu);
            std::size_t alive = 0;
            for (const auto& icon : icons) alive += icon.alive;
            // Needs exactly one live icon and changed at least one second old; an icon docked at
            // 3.0 s is accepted from 4.0 s on.
            return alive == 1 && std::chrono::steady_clock::now() - changed >= std::chrono::seconds(1);
        },
        wait);
}

bool XEmbedTray::WaitAlive(std::size_t n, std::chrono::milliseconds wait) {
    return WaitUntil([&] { return Alive() == n; }, wait);
}

std::optional<WindowInfo> XEmbedTray::Popup(const char* type) {
    std::optional<WindowInfo> found;
    if (!query) return found;
    const Atom want = XInternAtom(query, type, False);
    const Atom prop = XInternAtom(query, "_NET_WM_WINDOW_TYPE", False);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    // Waits for the query connection's requests to be processed, so the tree reflects them.
    XSync(query, False);
    if (!XQueryTree(query, DefaultRootWindow(query), &root, &parent, &children, &n)) return found;
    // XQueryTree lists children bottom to top, and the loop stops at the first match.
    for (unsigned i = 0; i < n && !found; i++) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(query, children[i], &a) || a.map_state != IsViewable ||
            !a.override_redirect)
            continue;
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Reads at most 16 atoms of _NET_WM_WINDOW_TYPE; Xlib returns format-32 data as an array
        // of long.
        if (XGetWindowProperty(query, children[i], prop, 0, 16, False, XA_ATOM, &actual, &format, &count,
                               &after, &data) == Success &&
            format == 32 && data) {
            const auto* types = reinterpret_cast<const long*>(data);
            for (unsigned long t = 0; t < count; t++) {
                if (static_cast<Atom>(types[t]) == want)
                    found = WindowInfo{children[i], true, a.x, a.y, a.width, a.height};
            }
        }
        if (data) XFree(data);
    }
    if (children) XFree(children);
    return found;
}

std::optional<WindowInfo> XEmbedTray::WaitPopup(const char* type, std::chrono::milliseconds wait) {
    std::optional<WindowInfo> found;
    WaitUntil(
        [&] {
            // found keeps the last probe's result, so a timeout returns nullopt.
            found = Popup(type);
            return found.has_value();
        },
        wait);
    return found;
}

}  // namespace velquon::testing
