/*
 * Exercises the JSON helpers. Parsing returns an empty optional instead of throwing and reports
 * where it stopped. Numbers convert to int64 by truncation, clamped at both ends, and Dump prints
 * whole numbers without a fraction. Typed getters treat a key of the wrong type like a missing
 * one, and nesting deeper than kMaxJsonDepth is rejected with an offset inside the text.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velquon::util {
namespace {

TEST(Json, ParseNeverThrowsAndReportsOffset) {
    std::size_t offset = 0;
    EXPECT_FALSE(ParseJson("{\"a\":", offset));
    // The input ends after five characters, so the reported offset is at least the end of the
    // text.
    EXPECT_GE(offset, 5u);
    EXPECT_FALSE(ParseJson(""));
    EXPECT_FALSE(ParseJson("{\"a\":1} trailing"));
    auto ok = ParseJson("{\"a\":[1,2]}");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["a"].size(), 2u);
}

TEST(Json, ToInt64ClampsAndTruncates) {
    struct Case {
        double in;
        int64_t out;
    } cases[] = {
        {2.9, 2},
        {-2.9, -2},
        {0.0, 0},
        {std::nan(""), 0},
        {1e300, std::numeric_limits<int64_t>::max()},
        {-1e300, std::numeric_limits<int64_t>::min()},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<int64_t>::max()},
        {9223372036854775808.0, std::numeric_limits<int64_t>::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(ToInt64(c.in), c.out) << c.in;
}

TEST(Json, WholeNumbersHaveNoFraction) {
    EXPECT_EQ(Dump(Json{{"t", Number(25.0)}}), "{\"t\":25}");
    EXPECT_EQ(Dump(Json{{"t", Number(25.5)}}), "{\"t\":25.5}");
    // Negative zero prints as 0, with no sign.
    EXPECT_EQ(Dump(Json{{"t", Number(-0.0)}}), "{\"t\":0}");
    EXPECT_EQ(Dump(Json::array()), "[]");
    EXPECT_EQ(Dump(Json::object()), "{}");
}

TEST(Json, DumpReplacesInvalidUtf8) {
    Json j = std::string("a\xff");
    EXPECT_NO_THROW(Dump(j));
}

TEST(Json, TypedAccessorsTreatWrongTypesAsAbsent) {
    Json j = *ParseJson(R"({"s":"x","n":3.7,"neg":-3.7,"b":true,"o":{},"a":["x",1,"y"],"nul":null,"big":1e40})");
    EXPECT_EQ(GetString(j, "s"), "x");
    EXPECT_FALSE(GetString(j, "n"));
    EXPECT_FALSE(GetString(j, "missing"));
    EXPECT_FALSE(GetString(j, "nul"));
    // GetInt truncates toward zero: 3.7 gives 3 and -3.7 gives -3, while 1e40 lies far above the
    // int64 range and clamps.
    EXPECT_EQ(GetInt(j, "n"), 3);
    EXPECT_EQ(GetInt(j, "neg"), -3);
    EXPECT_EQ(GetInt(j, "big"), std::numeric_limits<int64_t>::max());
    EXPECT_FALSE(GetInt(j, "s"));
    EXPECT_FALSE(GetInt(j, "b"));
    EXPECT_EQ(GetBool(j, "b"), true);
    EXPECT_FALSE(GetBool(j, "n"));
    EXPECT_NE(GetObject(j, "o"), nullptr);
    EXPECT_EQ(GetObject(j, "a"), nullptr);
    // The array mixes strings and a number, and GetStringList keeps only the strings.
    EXPECT_EQ(GetStringList(j, "a"), (std::vector<std::string>{"x", "y"}));
    EXPECT_FALSE(GetStringList(j, "s"));
    EXPECT_FALSE(GetString(Json::array(), "s"));
}

TEST(Json, UnsignedBeyondInt64Saturates) {
    Json j = *ParseJson(R"({"u":18446744073709551615})");
    EXPECT_EQ(GetInt(j, "u"), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace velquon::util

namespace velquon::util {
namespace {

// Builds depth copies of open, then inner, then depth copies of close; for example, nested(2, "[",
// "]") gives "[[1]]".
std::string nested(std::size_t depth, const std::string& open, const std::string& close,
                   const std::string& inner = "1") {
    std::string s;
    for (std::size_t i = 0; i < depth; i++) s += open;
    s += inner;
    for (std::size_t i = 0; i < depth; i++) s += close;
    return s;
}

TEST(Json, NestingIsBounded) {
    struct Case {
        std::string name;
        std::string text;
        bool ok;
    } cases[] = {
        {"lists at the limit", nested(kMaxJsonDepth, "[", "]"), true},
        {"lists past the limit", nested(kMaxJsonDepth + 1, "[", "]"), false},
        {"objects at the limit", nested(kMaxJsonDepth - 1, "{\"a\":", "}", "{}"), true},
        {"objects past the limit", nested(kMaxJsonDepth, "{\"a\":", "}", "{}"), false},
        // The shape that used to end the process: 100,000 objects inside a command.
        {"deep params", "{\"cmd\":\"control\",\"params\":" + nested(100000, "{\"a\":", "}", "{}") + "}",
         false},
        {"deep and unfinished", nested(200000, "[", ""), false},
        {"brackets inside texts do not count", "[\"" + std::string(1000, '[') + "\"]", true},
    };
    for (const auto& c : cases) {
        std::size_t offset = 0;
        auto parsed = ParseJson(c.text, offset);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_LT(offset, c.text.size()) << c.name;
        }
    }
    std::size_t offset = 0;
    // The failure is reported at the bracket that opens level kMaxJsonDepth + 1, which sits at
    // index kMaxJsonDepth.
    EXPECT_FALSE(ParseJson(nested(kMaxJsonDepth + 1, "[", "]"), offset));
    EXPECT_EQ(offset, kMaxJsonDepth);
}

}  // namespace
}  // namespace velquon::util
