/*
 * Pins the text formatting helpers: numbers in shortest form, and JSON values rendered as map and
 * list text with sorted keys. It also covers duration strings, local-time and RFC 3339 stamps that
 * follow the TZ variable, leading-integer parsing with overflow detection, and UTF-8 validation.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace velquon::util {
namespace {

using namespace std::chrono_literals;

TEST(Text, NumbersInShortestForm) {
    struct Case {
        double in;
        const char* out;
    } cases[] = {{25, "25"}, {0.5, "0.5"}, {-3.25, "-3.25"}, {1e21, "1e+21"}, {0.1, "0.1"}, {1e-7, "1e-07"}};
    for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.in), c.out);
}

TEST(Text, ValueTextLikeLogs) {
    Json j = {{"b", true}, {"a", 1}, {"list", {"x", 2.5}}, {"m", {{"z", nullptr}}}, {"s", "text"}};
    // Keys come out sorted, null prints as <nil>, and strings print without quotes.
    EXPECT_EQ(ValueText(j), "map[a:1 b:true list:[x 2.5] m:map[z:<nil>] s:text]");
    EXPECT_EQ(ValueText(Json::array()), "[]");
    EXPECT_EQ(ValueText(Json::object()), "map[]");
}

TEST(Text, Durations) {
    struct Case {
        std::chrono::nanoseconds in;
        const char* out;
    } cases[] = {
        {0ns, "0s"},       {1s, "1s"},          {30s, "30s"},      {60500ms, "1m0.5s"},
        {500ms, "500ms"},  {1500us, "1.5ms"},   {3723s, "1h2m3s"}, {-2s, "-2s"},
        {90min, "1h30m0s"}, {7ns, "7ns"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.out);
}

TEST(Text, LocalTimeTexts) {
    // tzset makes the C library reread TZ so that the local-time helpers see the new zone; under
    // UTC the RFC 3339 form ends in Z instead of an offset.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    auto t = std::chrono::system_clock::from_time_t(1772669229);  // 2026-03-05 00:07:09Z
    EXPECT_EQ(FormatLocalDateTime(t), "2026-03-05 08:07:09");
    EXPECT_EQ(FormatLocalMonthDayTime(t), "03-05 08:07:09");
    EXPECT_EQ(FormatLocalHHMM(t), "08:07");
    EXPECT_EQ(FormatRfc3339(t), "2026-03-05T08:07:09+08:00");
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(FormatRfc3339(t), "2026-03-05T00:07:09Z");
}

TEST(Text, ParseLeadingInt) {
    struct Case {
        const char* in;
        std::optional<int64_t> out;
    } cases[] = {
        {"42", 42},
        {"  -7x", -7},
        {"+3", 3},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"-", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", INT64_MIN},
        {"--1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseLeadingInt(c.in), c.out) << c.in;
}

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(IsValidUtf8("abc"));
    EXPECT_TRUE(IsValidUtf8("中控端"));
    EXPECT_FALSE(IsValidUtf8("\xff"));
    EXPECT_FALSE(IsValidUtf8("\xe4\xb8"));
    EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));
    EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));
}

}  // namespace
}  // namespace velquon::util
