#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_fixture.h"

namespace velquon::testing {

// A classic system tray as a panel provides it: it takes the tray selection of the first screen, docks
// every icon that asks into a small window of its own at a fixed place (XEmbed), and sees icons go.
class XEmbedTray {
public:
    static constexpr int kIconSize = 24;

    struct Icon {
        unsigned long window = 0;
        unsigned long container = 0;  // the tray's window it is docked in
        int x = 0;                    // the centre of the icon on the screen, when it is alive
        int y = 0;
        bool alive = true;
    };

    // Icons dock in a row from (x, y) to the right.
    XEmbedTray(const std::string& display, int x, int y);
    ~XEmbedTray();
    XEmbedTray(const XEmbedTray&) = delete;
    XEmbedTray& operator=(const XEmbedTray&) = delete;

    // Every icon that docked, in order, with those gone since.
    std::vector<Icon> Icons();
    std::size_t Alive();
    // The icon docked last, while it is still there.
    std::optional<Icon> Docked();
    bool WaitAlive(std::size_t n, std::chrono::milliseconds wait);
    // One icon docked and no change for a second: a GTK icon may make its window anew right after it
    // first docks.
    bool WaitDocked(std::chrono::milliseconds wait);

    // A shown override-redirect window of a type such as "_NET_WM_WINDOW_TYPE_POPUP_MENU" (a menu, a
    // tooltip), as a program pops them up beside a tray.
    std::optional<WindowInfo> Popup(const char* type);
    std::optional<WindowInfo> WaitPopup(const char* type, std::chrono::milliseconds wait);

private:
    void run();
    void dock(unsigned long icon);

    _XDisplay* d = nullptr;      // the tray's own, for its thread
    _XDisplay* query = nullptr;  // the test's questions
    unsigned long manager = 0;
    int x0 = 0, y0 = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::mutex mu;
    std::vector<Icon> icons;
    std::chrono::steady_clock::time_point changed;
};

}  // namespace velquon::testing
