/*
 * Plays the source side of one XDND drag against a target window, so tests can drop data into the
 * program the way another application would. The constructor opens its own display connection and
 * creates an unmapped 1×1 window marked XdndAware. Drop takes XdndSelection and sends Enter and
 * Position. It then pumps events until XdndStatus arrives, and either leaves or drops and pumps
 * again until XdndFinished, answering selection requests for the offered type along the way.
 * Outcome records each step reached, and a single deadline covers both waits.
 */
#include "desktop/xdnd_source.h"

// gtest before Xlib, whose macros (None) it would not survive.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
// clang-format on

#include <algorithm>
#include <functional>

namespace velquon::testing {

namespace {

// The XDND protocol version; it is advertised on the source window and also sent in the top byte
// of XdndEnter.
constexpr long kVersion = 5;

}  // namespace

XdndSource::XdndSource(const std::string& display) {
    d = XOpenDisplay(display.c_str());
    // Without a connection d stays null, so Drop returns an all-false Outcome and the destructor
    // does nothing.
    if (!d) {
        ADD_FAILURE() << "cannot open " << display;
        return;
    }
    source = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    long version = kVersion;
    XChangeProperty(d, source, XInternAtom(d, "XdndAware", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&version), 1);
    XFlush(d);
}

XdndSource::~XdndSource() {
    if (d) XCloseDisplay(d);
}

XdndSource::Outcome XdndSource::Drop(unsigned long window, int x, int y, const std::string& type,
                                     const std::string& data, std::chrono::milliseconds wait) {
    Outcome out;
    if (!d) return out;
    auto atom = [&](const char* name) { return XInternAtom(d, name, False); };
    const Atom selection = atom("XdndSelection"), typeAtom = XInternAtom(d, type.c_str(), False);
    const Atom copy = atom("XdndActionCopy");
    // The target converts XdndSelection from its owner, so ownership must be in place before
    // XdndEnter is sent.
    XSetSelectionOwner(d, selection, source, CurrentTime);

    auto send = [&](const char* message, long l1, long l2, long l3, long l4) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = window;
        ev.xclient.message_type = atom(message);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(source);
        ev.xclient.data.l[1] = l1;
        ev.xclient.data.l[2] = l2;
        ev.xclient.data.l[3] = l3;
        ev.xclient.data.l[4] = l4;
        XSendEvent(d, window, False, NoEventMask, &ev);
        XFlush(d);
    };
    // Runs the source's side until done() holds or the time is up.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pump = [&](const std::function<bool()>& done) {
        while (!done()) {
            if (!XPending(d)) {
                pollfd pfd{ConnectionNumber(d), POLLIN, 0};
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // Each poll waits at most 100 ms, so the deadline is rechecked often; false
                // reports that time ran out.
                if (left.count() <= 0) return false;
                ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
                continue;
            }
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == ClientMessage && ev.xclient.message_type == atom("XdndStatus")) {
                out.statusSeen = true;
                // Bit 0 of data.l[1] is the target's accept flag.
                out.accepted = (ev.xclient.data.l[1] & 1) != 0;
            } else if (ev.type == ClientMessage && ev.xclient.message_type == atom("XdndFinished")) {
                out.finished = true;
                out.taken = (ev.xclient.data.l[1] & 1) != 0;
            } else if (ev.type == SelectionRequest && ev.xselectionrequest.selection == selection) {
                const XSelectionRequestEvent& req = ev.xselectionrequest;
                XEvent reply{};
                reply.xselection.type = SelectionNotify;
                reply.xselection.requestor = req.requestor;
                reply.xselection.selection = req.selection;
                reply.xselection.target = req.target;
                reply.xselection.time = req.time;
                // Property None tells the requestor the conversion was refused; only the offered
                // type is answered with data.
                reply.xselection.property = None;
                if (req.target == typeAtom) {
                    out.asked = true;
                    XChangeProperty(d, req.requestor, req.property, typeAtom, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(data.data()),
                                    static_cast<int>(data.size()));
                    reply.xselection.property = req.property;
                }
                XSendEvent(d, req.requestor, False, NoEventMask, &reply);
                XFlush(d);
            }
        }
        return true;
    };

    // The top byte carries the version (5 << 24 is 83886080). Bit 0 left clear says every type is
    // listed in l2..l4, and here only one is.
    send("XdndEnter", kVersion << 24, static_cast<long>(typeAtom), 0, 0);
    // Root coordinates are packed with x in the high 16 bits and y in the low 16: x 100, y 50
    // gives 6553650.
    send("XdndPosition", 0, (static_cast<long>(x) << 16) | (y & 0xffff), CurrentTime,
         static_cast<long>(copy));
    pump([&] { return out.statusSeen; });
    // Also taken when no status arrived before the deadline, since accepted then stays false.
    if (!out.accepted) {
        send("XdndLeave", 0, 0, 0, 0);
        return out;
    }
    send("XdndDrop", 0, CurrentTime, 0, 0);
    out.dropped = true;
    // Uses what is left of the same deadline, so a slow status shortens this wait.
    pump([&] { return out.finished; });
    return out;
}

}  // namespace velquon::testing
