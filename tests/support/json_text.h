#pragma once

#include <gtest/gtest.h>

#include <string>

#include "util/json.h"

namespace velquon::testing {

// The JSON a test writes as text; a test failure (and null) when the text does not parse.
inline util::Json JsonText(const std::string& text) {
    auto j = util::ParseJson(text);
    EXPECT_TRUE(j.has_value()) << text;
    return j.value_or(util::Json());
}

}  // namespace velquon::testing
