// Chinese text of the real pages as the window shows it with the fonts the project's scripts install.

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "desktop/desktop_fixture.h"
#include "support/wait.h"

namespace velquon::testing {
namespace {

using namespace std::chrono_literals;

// The login page's window buttons: close ends the program at once.
constexpr int kCloseFromRight = 28, kCloseY = 15;

bool white(const Rgb& c) { return c.r >= 240 && c.g >= 240 && c.b >= 240; }
// Text on the dark card: well above its background, which stays below 100 a channel.
bool ink(const Rgb& c) { return c.r + c.g + c.b > 330; }

struct Band {
    int top = -1, bottom = -1;  // rows of the window, bottom excluded
};

int channelGap(const Rgb& a, const Rgb& b) {
    return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}

// The line under the card's heading: below the last row of the white heading (the second run of rows
// with white in it: the mark's text comes first) and above the top edge of the user name field, the
// first row below it that differs from the row above across most of the middle of the window.
Band subtitleBand(const std::vector<Rgb>& px, int width, int height) {
    const int left = width / 2 - 180, right = width / 2 + 180;
    auto at = [&](int x, int y) -> const Rgb& { return px[static_cast<std::size_t>(y) * width + x]; };
    auto hasWhite = [&](int y) {
        for (int x = left; x < right; x++) {
            if (white(at(x, y))) return true;
        }
        return false;
    };
    int runs = 0, heading = -1;
    for (int y = 1; y < height && heading < 0; y++) {
        if (hasWhite(y) && !hasWhite(y - 1)) runs++;
        if (runs == 2 && hasWhite(y - 1) && !hasWhite(y)) heading = y - 1;
    }
    if (heading < 0) return {};
    int field = -1;
    for (int y = heading + 2; y < height && field < 0; y++) {
        int edges = 0;
        for (int x = left; x < right; x++) edges += channelGap(at(x, y), at(x, y - 1)) > 30;
        if (edges > (right - left) * 3 / 4) field = y;
    }
    if (field < 0 || field - heading < 8) return {};
    return {heading + 2, field - 2};
}

// The different ink patterns of the band's columns. Without a font for them the characters are drawn as
// one and the same box each, or not at all, so such a line has a handful of patterns or none; a line of
// Chinese characters has a new one nearly every column.
std::size_t columnPatterns(const std::vector<Rgb>& px, int width, Band band) {
    std::set<std::vector<bool>> patterns;
    for (int x = 0; x < width; x++) {
        std::vector<bool> column;
        bool any = false;
        for (int y = band.top; y < band.bottom; y++) {
            column.push_back(ink(px[static_cast<std::size_t>(y) * width + x]));
            any = any || column.back();
        }
        if (any) patterns.insert(column);
    }
    return patterns.size();
}

class DesktopChinese : public DesktopTest {
protected:
    void SetUp() override {
#ifndef VELQUON_DESKTOP_HAS_PAGES
        GTEST_SKIP() << "this build carries no pages";
#endif
        DesktopTest::SetUp();
    }
};

TEST_F(DesktopChinese, TheLoginCardsTitleLineIsDrawnInChineseGlyphs) {
    // Every font that covers Chinese left out: what a machine without the package shows.
    const auto noChinese = dir / "no-chinese.conf";
    std::ofstream(noChinese) << R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <selectfont><rejectfont><pattern><patelt name="lang"><string>zh-cn</string></patelt></pattern></rejectfont></selectfont>
</fontconfig>
)";
    struct Case {
        const char* fonts;
        std::vector<std::string> env;
        bool glyphs;
    };
    const Case cases[] = {
        {"the fonts the scripts install", {}, true},
        {"no font with Chinese (the check itself)", {"FONTCONFIG_FILE=" + noChinese.string()}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fonts);
        Proc p = Launch("velquon", true, c.env);
        WindowInfo w = WaitShown();
        ASSERT_GT(w.width, 0);
        // The page has drawn its card, and the line has stopped changing (the mark above it turns).
        std::vector<Rgb> px, line, before;
        Band band;
        const bool drawn = WaitUntil(
            [&] {
                px = Capture(w);
                if (px.size() != static_cast<std::size_t>(w.width) * w.height) return false;
                band = subtitleBand(px, w.width, w.height);
                if (band.top < 0) return false;
                before = std::move(line);
                line.assign(px.begin() + static_cast<std::ptrdiff_t>(band.top) * w.width,
                            px.begin() + static_cast<std::ptrdiff_t>(band.bottom) * w.width);
                return line == before;
            },
            // Generous: parallel tests and builds can slow the first page of the web view a lot.
            90s);
        const auto shot = dir / (std::string(c.glyphs ? "with" : "without") + "-fonts.png");
        Output({"/usr/bin/import", "-window", "root", shot.string()});
        ASSERT_TRUE(drawn) << "the login card was not found; see " << shot;

        const std::size_t patterns = columnPatterns(px, w.width, band);
        if (c.glyphs) {
            EXPECT_GE(patterns, 40u) << "rows " << band.top << "-" << band.bottom << "; see " << shot;
        } else {
            EXPECT_LT(patterns, 20u) << "rows " << band.top << "-" << band.bottom << "; see " << shot;
        }
        Click(w, w.width - kCloseFromRight, kCloseY);
        EXPECT_EQ(WaitExit(p, 20s), 0);
    }
}

}  // namespace
}  // namespace velquon::testing
