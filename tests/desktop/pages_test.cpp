// The desktop program with the real pages: what its first page shows and a call through the pages' own
// bridge module.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop_fixture.h"
#include "peers/fake_backend.h"
#include "support/wait.h"

namespace velquon::testing {
namespace {

using namespace std::chrono_literals;

class DesktopPages : public DesktopTest {
protected:
    void SetUp() override {
#ifndef VELQUON_DESKTOP_HAS_PAGES
        GTEST_SKIP() << "this build carries no pages";
#endif
        DesktopTest::SetUp();
    }

    // Waits until the window shows more than a plain fill: the pages ran and drew.
    bool waitDrawn(const WindowInfo& w, std::size_t& colours) {
        return WaitUntil(
            [&] {
                std::map<int, std::size_t> counts;
                auto pixels = Capture(w);
                for (const auto& p : pixels) counts[(p.r << 16) | (p.g << 8) | p.b]++;
                std::size_t top = 0;
                for (const auto& [_, n] : counts) top = std::max(top, n);
                colours = counts.size();
                return !pixels.empty() && colours >= 16 && top < pixels.size() * 95 / 100;
            },
            // Generous: parallel tests and builds can slow the first page of the web view a lot (past
            // a minute and a half on a machine loaded twice over).
            240s);
    }
};

TEST_F(DesktopPages, TheLoginPageIsDrawn) {
    Proc p = Launch("velquon");
    WindowInfo w = WaitShown();
    std::size_t colours = 0;
    bool drawn = waitDrawn(w, colours);
    // A picture to look at when it is not.
    Output({"/usr/bin/import", "-window", "root", (dir / "screen.png").string()});
    EXPECT_TRUE(drawn) << colours << " colours; see " << dir / "screen.png"
                       << "\n"
                       << Read(p.err);
}

TEST_F(DesktopPages, LoginThroughThePagesBridgeReachesTheBackend) {
    if (std::string(VELQUON_BACKEND_HOST) != "127.0.0.1") GTEST_SKIP() << "the backend is not on loopback";
    peers::FakeBackend backend;
    backend.Start(VELQUON_BACKEND_WS_PORT, VELQUON_BACKEND_HTTP_PORT);
    Proc p = Launch("velquon");
    WindowInfo w = WaitShown();
    std::size_t colours = 0;
    ASSERT_TRUE(waitDrawn(w, colours));

    const auto account = backend.Fixture().account;
    // The login card (no drag region) is centred in the window; its user name and password fields
    // have their middles 2 px above and 54 px below the window's, the password's eye 152 px right of
    // it. Each field is clicked before it is filled: on a loaded machine a Tab between the fields was
    // seen to go missing, and the password then replaced the user name.
    auto at = [&](int dx, int dy) {
        return std::vector<std::string>{"mousemove", std::to_string(w.x + w.width / 2 + dx),
                                        std::to_string(w.y + w.height / 2 + dy), "click", "1"};
    };
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A field's text as selecting all of it puts it in the primary selection; the stand-in when the
    // selecting went missing.
    const std::string kNothing = "(nothing selected)";
    auto readBack = [&](int dy) {
        SetSelection("primary", kNothing);
        Xdotool(with(at(0, dy), {"key", "ctrl+a"}));
        std::string got;
        WaitUntil([&] { return (got = Selection("primary")) != kNothing; }, 2s, 20ms);
        return got;
    };
    // Filling a field is the fixture's step, so a dropped key is made up for here until the field
    // holds the text; the login itself below is done once.
    constexpr int kTries = 5;
    if (auto shown = Windows(); shown.size() == 1) w = shown[0];
    std::string name;
    for (int i = 0; i < kTries && name != account.username; ++i) {
        Xdotool(with(at(0, -2), {"key", "ctrl+a", "type", account.username}));
        name = readBack(-2);
    }
    ASSERT_EQ(name, account.username) << "the user name field";
    // A password field selects as one dot a character: its eye shows the text so that it can be read
    // back, clicked at first and whenever the field was read still hiding it. The password is pasted,
    // one event where typing is many keys.
    auto hidden = [](std::string read) {
        for (const std::string_view dot = "\u2022"; read.starts_with(dot);) read.erase(0, dot.size());
        return read.empty();
    };
    std::string password;
    for (int i = 0; i < kTries && password != account.password; ++i) {
        SetSelection("clipboard", account.password);
        Xdotool(with(at(0, 54), {"key", "ctrl+a", "ctrl+v"}));
        if (hidden(password)) Xdotool(at(152, 54));
        password = readBack(54);
    }
    ASSERT_EQ(password, account.password) << "the password field";

    Xdotool({"key", "Return"});
    const bool sent = backend.WaitForType("auth", 1, kWaitBound);
    // A picture of what the keys went to when it did not.
    if (!sent) Output({"/usr/bin/import", "-window", "root", (dir / "login.png").string()});
    ASSERT_TRUE(sent) << "see " << dir / "login.png"
                      << "\n"
                      << Read(p.out);
    EXPECT_EQ(util::GetString(backend.MessagesOfType("auth")[0].Json(), "token"), account.token)
        << "the token of the login answer went back out through the page";
}

}  // namespace
}  // namespace velquon::testing
