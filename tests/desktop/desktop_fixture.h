#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/wait.h"

// Xlib's own names (Window, Display) stay out of the tests' way.
struct _XDisplay;

namespace velquon::testing {

// A process started by a desktop test, in a process group of its own.
struct Proc {
    pid_t pid = -1;
    std::filesystem::path out;
    std::filesystem::path err;
};

// What the X server shows of a window.
struct WindowInfo {
    unsigned long id = 0;
    bool viewable = false;
    int x = 0;  // position on the screen
    int y = 0;
    int width = 0;
    int height = 0;
};

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c);

// Where the test page (tests/desktop/page) draws what happened, in page coordinates, and its colours.
struct Spot {
    int x, y;
};
inline constexpr Spot kQuit{200, 250}, kLogin{200, 450}, kThemeBox{850, 500}, kFlowBox{300, 720},
    kChecksBox{950, 740};
inline constexpr Rgb kCyan{0, 255, 255}, kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255};

// Every desktop test runs in a network namespace of its own (so the program's fixed ports, its
// machine-wide guard and the fake backend never meet another test's), with its own X server and
// window manager, and its own home and data folders, so tests may run in parallel.
class DesktopTest : public ::testing::Test {
protected:
    static constexpr const char* kTitle = "Tirovel";
    static constexpr int kScreenWidth = 1600;
    static constexpr int kScreenHeight = 1000;

    void SetUp() override;
    void TearDown() override;

    // Starts build/bin/<program> from the test's own program folder, with the test's display and home.
    Proc Launch(const std::string& program = "velquon-probe", bool withDisplay = true,
                const std::vector<std::string>& extraEnv = {});
    // The exit status, or nothing when the process still runs after the wait.
    std::optional<int> WaitExit(Proc& p, std::chrono::milliseconds wait);
    static std::string Read(const std::filesystem::path& file);

    // Normal windows whose title is exactly the given one.
    std::vector<WindowInfo> Windows(const std::string& title = kTitle);
    // The one window with the title once it is shown (fails the test otherwise).
    WindowInfo WaitShown(std::chrono::milliseconds wait = std::chrono::seconds(120));
    bool WaitViewable(bool viewable, std::chrono::milliseconds wait = kWaitBound);
    // A pixel of the screen, and a wait for a point of the window to show a colour.
    Rgb Pixel(int x, int y);
    bool WaitColour(const WindowInfo& w, int x, int y, Rgb colour,
                    std::chrono::milliseconds wait = kWaitBound);
    // The window's pixels as the screen shows them.
    std::vector<Rgb> Capture(const WindowInfo& w);
    // A shown override-redirect window of a type such as "_NET_WM_WINDOW_TYPE_POPUP_MENU" (a menu, a
    // tooltip), as a program pops them up.
    std::optional<WindowInfo> Popup(const std::string& type);
    // A property of 32-bit items (CARDINAL, WINDOW, ...) of a window; empty when it has none.
    std::vector<long> Property(const WindowInfo& w, const std::string& name);
    // As a window manager's close button does: WM_DELETE_WINDOW to the window.
    void RequestClose(const WindowInfo& w);
    // A session bus of the test's own, given to every program started after it.
    void StartSessionBus();
    const std::string& BusAddress() const { return busAddress; }
    // Ends the bus (as the end of a session does) under the programs that use it.
    void StopSessionBus();
    // Runs a program with the test's display (and bus) to its end.
    struct Ran {
        std::optional<int> status;
        std::string out, err;
    };
    Ran Run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});
    // Where the build keeps its programs (bin/ below it).
    std::filesystem::path BuildDir() const { return binDir.parent_path(); }
    // The same for a program that must succeed: its standard output.
    std::string Output(const std::vector<std::string>& argv);
    // Runs xdotool with the test's display, e.g. {"mousemove", "10", "10", "click", "1"}.
    void Xdotool(const std::vector<std::string>& args);
    void Click(const WindowInfo& w, int x, int y);
    // An X selection ("primary", "clipboard") as a program pastes it; empty when nobody holds it.
    std::string Selection(const std::string& which = "clipboard");
    // Holds the text in the selection, as a program that copied it does, until another takes it.
    void SetSelection(const std::string& which, const std::string& text);

    std::filesystem::path dir;
    std::string display;

private:
    Proc spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& tag);
    std::vector<std::string> baseEnv(bool withDisplay) const;
    void startX();
    bool startXvfb(bool last);
    void waitForWindowManager();

    std::filesystem::path binDir;
    std::string busAddress;
    pid_t busPid = -1;
    _XDisplay* x = nullptr;
    std::vector<Proc> procs;
    int launches = 0;
};

}  // namespace velquon::testing
