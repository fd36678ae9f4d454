/*
 * Checks the Base64 codec against the standard test vectors in both directions. It round-trips
 * every byte value at three lengths so that each padding case occurs. It also confirms that
 * decoding gives no value for anything but the padded standard alphabet with no whitespace.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

namespace velquon::util {
namespace {

TEST(Base64, KnownVectorsBothWays) {
    struct Case {
        const char* plain;
        const char* text;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(c.plain), c.text);
        EXPECT_EQ(Base64Decode(c.text), std::optional<std::string>(c.plain)) << c.text;
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; i++) all += static_cast<char>(i);
    // Lengths 256, 255 and 254 leave remainders 1, 0 and 2 modulo 3, so they end in two padding
    // characters, none and one.
    for (std::size_t len : {all.size(), all.size() - 1, all.size() - 2}) {
        auto part = all.substr(0, len);
        EXPECT_EQ(Base64Decode(Base64Encode(part)), part);
    }
}

TEST(Base64, RejectsAnythingButTheStrictForm) {
    const char* cases[] = {"Zg=",    "Zg",    "Z===",     "====", "Zh==",  "Zm9=", "Zm 9v",
                           "Zm9v\n", " Zm9v", "Zg==Zg==", "-_8=", "Zm9v!", "Zm=v"};
    for (const char* c : cases) EXPECT_FALSE(Base64Decode(c).has_value()) << c;
}

}  // namespace
}  // namespace velquon::util
