// Every character the program and its pages write draws a glyph of its own in the pages' fonts, as the
// window shows them with the fonts the project's scripts install.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/desktop_fixture.h"
#include "storage/database.h"
#include "storage/operation_logs.h"
#include "support/wait.h"

namespace velquon::testing {
namespace {

using namespace std::chrono_literals;

// The test page's grid (tests/desktop/page/assets/probe.js): cells of 30 px from (20, 80) of the window,
// 38 a row and 22 rows a screen, the first two cells of each screen a blank and a character no font has
// (which WebKit draws as nothing at all).
constexpr int kCell = 30, kCols = 38, kRows = 22, kLeft = 20, kTop = 80;
constexpr std::size_t kPerScreen = kCols * kRows - 2;
constexpr Spot kScreenMark{10, 65}, kNextScreen{1180, 770};

// Characters that hold no glyph however well they are drawn: spaces, joiners, marks, selectors.
bool invisible(char32_t c) {
    return c < 0xA1 || c == 0xAD || (c >= 0x0300 && c <= 0x036F) || (c >= 0x2000 && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 ||
           (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
           c == 0xFEFF || c >= 0xFFF0;
}
bool emoji(char32_t c) { return c >= 0x1F300; }

void collect(const std::string& text, std::set<char32_t>& out) {
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const int n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
        for (int k = 1; k < n && i + k < text.size(); k++) c = (c << 6) | (text[i + k] & 0x3F);
        if (!invisible(c)) out.insert(c);
        i += n;
    }
}

std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

// What the program and its pages write: the pages' and the program's own texts, Element Plus's Chinese
// texts, and what the backend may send beside them (digits, symbols, an emoji in a room name).
std::vector<char32_t> charactersToDraw() {
    namespace fs = std::filesystem;
    const fs::path root = VELQUON_SOURCE_DIR;
    std::set<char32_t> chars;
    auto read = [&](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        collect(std::string(std::istreambuf_iterator<char>(in), {}), chars);
    };
    for (const auto& [folder, extensions] : std::vector<std::pair<fs::path, std::set<std::string>>>{
             {root / "frontend" / "src", {".vue", ".ts", ".css"}}, {root / "src", {".cpp", ".h"}}}) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && extensions.count(entry.path().extension().string()) &&
                name.find(".test.") == std::string::npos)
                read(entry.path());
        }
    }
    const fs::path elementTexts = root / "frontend/node_modules/element-plus/es/locale/lang/zh-cn.mjs";
    if (fs::exists(elementTexts)) read(elementTexts);
    collect("0123456789℃°·…，。：；！？（）、“”【】《》～—🔥💡", chars);
    return {chars.begin(), chars.end()};
}

class DesktopGlyphs : public DesktopTest {};

TEST_F(DesktopGlyphs, EveryCharacterOfTheProgramAndItsPagesDrawsAGlyph) {
    const std::vector<char32_t> chars = charactersToDraw();
    ASSERT_GT(chars.size(), 300u);
    ASSERT_TRUE(std::count(chars.begin(), chars.end(), U'℃')) << "the log's own temperature texts";

    // Into the program's log, where the test page reads them through the bridge, 40 to a row.
    std::filesystem::create_directories(dir / "bin");
    ASSERT_TRUE(storage::Init((dir / "bin").string()));
    for (std::size_t at = 0, row = 0; at < chars.size(); at += 40, row++) {
        std::string action;
        for (std::size_t i = at; i < std::min(chars.size(), at + 40); i++) action += utf8(chars[i]);
        ASSERT_TRUE(
            storage::AddOperationLog("2026-12-17 11:03:07", "字形", std::to_string(row), "字形", action));
    }
    storage::Close();

    Proc p = Launch("velquon-probe");
    WindowInfo w = WaitShown();
    std::vector<std::string> missing;
    const std::size_t screens = (chars.size() + kPerScreen - 1) / kPerScreen;
    for (std::size_t screen = 0; screen < screens; screen++) {
        SCOPED_TRACE("screen " + std::to_string(screen));
        ASSERT_TRUE(WaitColour(w, kScreenMark.x, kScreenMark.y, screen % 2 == 0 ? kGreen : kBlue, 90s))
            << Read(p.err);
        const auto shot = dir / ("glyphs-" + std::to_string(screen) + ".png");
        Output({"/usr/bin/import", "-window", "root", shot.string()});
        SCOPED_TRACE("see " + shot.string());
        std::vector<Rgb> px = Capture(w);
        ASSERT_EQ(px.size(), static_cast<std::size_t>(w.width) * w.height);
        auto cell = [&](std::size_t i) {
            const int x0 = kLeft + static_cast<int>(i % kCols) * kCell,
                      y0 = kTop + static_cast<int>(i / kCols) * kCell;
            std::vector<Rgb> out;
            for (int y = y0; y < y0 + kCell; y++)
                for (int x = x0; x < x0 + kCell; x++)
                    out.push_back(px[static_cast<std::size_t>(y) * w.width + x]);
            return out;
        };
        auto ink = [](const std::vector<Rgb>& c) {
            std::vector<bool> mask;
            for (const Rgb& p : c) mask.push_back(p.r * 3 + p.g * 6 + p.b < 1600);
            return mask;
        };
        auto count = [](const std::vector<bool>& m) { return std::count(m.begin(), m.end(), true); };
        const auto blank = ink(cell(0)), none = ink(cell(1));
        ASSERT_EQ(count(blank), 0) << "the blank cell has ink: the grid is not where the test looks";

        const std::size_t first = screen * kPerScreen;
        for (std::size_t k = 0; k < kPerScreen && first + k < chars.size(); k++) {
            const char32_t c = chars[first + k];
            const std::vector<Rgb> pixels = cell(k + 2);
            const auto mask = ink(pixels);
            // Drawn as nothing, or as what stands for a character no font has (nothing, or a box).
            bool drawn = count(mask) >= 3 && (count(none) == 0 || mask != none);
            if (emoji(c)) {
                const auto colourful = std::count_if(pixels.begin(), pixels.end(), [](const Rgb& q) {
                    return std::max({q.r, q.g, q.b}) - std::min({q.r, q.g, q.b}) > 80;
                });
                drawn = colourful >= 15;
            }
            if (!drawn) {
                char code[16];
                std::snprintf(code, sizeof code, "U+%04X ", static_cast<unsigned>(c));
                missing.push_back(code + utf8(c));
            }
        }
        if (screen + 1 < screens) Click(w, kNextScreen.x, kNextScreen.y);
    }
    std::ostringstream list;
    for (const auto& m : missing) list << m << "\n";
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << chars.size()
                                 << " characters draw no glyph of their own:\n"
                                 << list.str();
}

}  // namespace
}  // namespace velquon::testing
