#include "logger/logger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velquon::logger {
namespace {

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetSinkForTest([this](std::string_view l) { lines.emplace_back(l); });
    }
    void TearDown() override { SetSinkForTest(nullptr); }
    // The line without its time stamp (19 characters and a blank).
    std::string body(std::size_t i) const { return lines.at(i).substr(20); }
    std::vector<std::string> lines;
};

TEST_F(LoggerTest, LineFormats) {
    Info("启动");
    Warn("w", util::Json{{"roomNo", "1"}, {"error", "x"}}, util::Json("ignored"));
    Error("", util::Json("v"));
    Success("");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(body(0), "[INFO] [central] 启动\n");
    EXPECT_EQ(body(1), "[WARN] [central] w {\"error\":\"x\",\"roomNo\":\"1\"}\n");
    EXPECT_EQ(body(2), "[ERROR] [central]  \"v\"\n");
    EXPECT_EQ(body(3), "[SUCCESS] [central] \n");
    EXPECT_EQ(lines[0][4], '-');
    EXPECT_EQ(lines[0][10], ' ');
    EXPECT_EQ(lines[0][13], ':');
}

TEST_F(LoggerTest, DebugIsNeverWritten) {
    Debug("x");
    Debug("x", util::Json{{"a", 1}});
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(GetLevel(), INFO);
}

TEST(FormatData, EscapesAndFallsBack) {
    struct Case {
        util::Json in;
        std::string out;
    } cases[] = {
        {util::Json("<a&b>"), "\"\\u003ca\\u0026b\\u003e\""},
        {util::Json("x\u2028y\u2029"), "\"x\\u2028y\\u2029\""},
        {util::Json("中"), "\"中\""},
        {util::Json{{"b", 1}, {"a", 25.0}}, "{\"a\":25,\"b\":1}"},
        {util::Json{{"v", std::nan("")}}, "map[v:NaN]"},
        {util::Json{{"v", HUGE_VAL}}, "map[v:+Inf]"},
        // One bad byte is replaced; the rest of the line keeps its JSON form.
        {util::Json{{"name", std::string("a\xff")}, {"n", 1}}, "{\"n\":1,\"name\":\"a\uFFFD\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatData(c.in), c.out);
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

TEST(FormatData, CutsLongTexts) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {std::string(256, 'a'), std::string(256, 'a')},
        {std::string(1 << 20, 'a'), std::string(256, 'a') + "…[cut, 1048576 bytes]"},
        // Never inside a character: 85 three-byte characters fill 255 bytes.
        {repeat("中", 100), repeat("中", 85) + "…[cut, 300 bytes]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatData(util::Json{{"username", c.in}}), "{\"username\":\"" + c.out + "\"}");
    }
    // Texts inside lists and maps too.
    std::string line = FormatData(util::Json{{"list", {std::string(5000, 'b')}}});
    EXPECT_LT(line.size(), 320u);
}


// Texts written directly must come out as the JSON encoder and FormatData write them; the plain
// path must refuse everything the encoder escapes or replaces.
TEST(PreparedText, MatchesTheEncoder) {
    const std::string cases[] = {
        "",
        "plain 101",
        "包间101",
        "quote \" and backslash \\",
        std::string("nul \0 inside", 12),
        "tab\tnewline\n\x1f",
        "\x7f",
        "<b>&amp;</b>",
        "line\xE2\x80\xA8sep\xE2\x80\xA9",
        "\xE2\x82\xAC euro",
        "bad \xff\xfe bytes",
        "surrogate \xED\xA0\x80",
        "past the range \xF4\x90\x80\x80",
        "overlong \xC0\xAF \xE0\x80\xAF \xF0\x80\x80\xAF",
        "cut short \xE4\xB8",
        "four bytes \xF0\x9F\x98\x80",
        std::string(256, 'a'),
        std::string(257, 'a'),
        repeat("中", 100),
    };
    for (const auto& text : cases) {
        std::string json = "[";
        util::AppendJsonText(json, text);
        EXPECT_EQ(json, "[" + util::Dump(util::Json(text)));
        std::string logged = "{";
        AppendText(logged, text);
        EXPECT_EQ(logged, "{" + FormatData(util::Json(text))) << text;
    }
}

}  // namespace
}  // namespace velquon::logger
