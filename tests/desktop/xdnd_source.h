#pragma once

#include <chrono>
#include <string>

// Xlib's own names (Window, Display) stay out of the tests' way.
struct _XDisplay;

namespace velquon::testing {

// A drag from another program, as a file manager or a browser makes one: the XDND protocol spoken
// from a window of our own to a window of the screen, offering one kind of data.
class XdndSource {
public:
    explicit XdndSource(const std::string& display);
    ~XdndSource();
    XdndSource(const XdndSource&) = delete;
    XdndSource& operator=(const XdndSource&) = delete;

    struct Outcome {
        bool statusSeen = false;  // the target answered the position
        bool accepted = false;    // ... and would take a drop there
        bool dropped = false;     // a drop was sent (only after an acceptance, as sources do)
        bool asked = false;       // the target asked for the data
        bool finished = false;    // the target said the drop is over
        bool taken = false;       // ... and that it took the data
    };

    // Drags `data` of the type (e.g. "text/uri-list") over `window` to the screen point and lets go.
    Outcome Drop(unsigned long window, int x, int y, const std::string& type, const std::string& data,
                 std::chrono::milliseconds wait = std::chrono::seconds(20));

private:
    _XDisplay* d = nullptr;
    unsigned long source = 0;
};

}  // namespace velquon::testing
