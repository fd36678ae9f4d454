#include "platform/page_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace velquon::platform {
namespace {

using namespace std::chrono_literals;

TEST(PageGuard, OnlyTheProgramsOwnPagesMayLoad) {
    struct Case {
        const char* uri;
        bool own;
    };
    const Case cases[] = {
        {"velquon://app/", true},
        {"velquon://app/index.html", true},
        {"velquon://app/#/login", true},
        {"velquon://app/assets/app.js?v=1", true},
        {"velquon://app/%2e%2e/x", true},  // still served from memory only
        {"velquon://app", false},
        {"velquon://app.example/", false},
        {"velquon://app@example/", false},
        {"velquon://user@app/", false},
        {"velquon://app:80/", false},
        {"velquon://APP/", false},
        {"velquon://example/app/", false},
        {"velquon:///app/", false},
        {"velquon:app/", false},
        {"http://127.0.0.1:8080/", false},
        {"https://velquon/app/", false},
        {"file:///etc/passwd", false},
        {"data:text/html,<script>1</script>", false},
        {"blob:velquon://app/0b7e", false},
        {"about:blank", false},
        {"about:srcdoc", false},
        {"javascript:alert(1)", false},
        {" velquon://app/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsOwnPage(c.uri), c.own) << c.uri;
    }
}

TEST(PageGuard, LoggedAddressesAreCutAtACharacter) {
    EXPECT_EQ(UriForLog("http://x/"), "http://x/");
    EXPECT_EQ(UriForLog(std::string(300, 'a')), std::string(256, 'a'));
    // 255 bytes then a three-byte character: the character goes whole.
    std::string uri = std::string(255, 'a') + "中" + "b";
    EXPECT_EQ(UriForLog(uri), std::string(255, 'a'));
}

TEST(PageGuard, TheThirdEndWithinAMinuteGivesUp) {
    const PageProcessEnds::Clock::time_point t0{};
    struct Case {
        const char* what;
        std::vector<std::chrono::seconds> ends;
        std::vector<bool> giveUp;
    };
    const Case cases[] = {
        {"three close together", {0s, 1s, 2s}, {false, false, true}},
        {"three within a minute", {0s, 30s, 59s}, {false, false, true}},
        {"the first a minute before the third", {0s, 30s, 60s}, {false, false, false}},
        {"spread out", {0s, 40s, 80s, 120s}, {false, false, false, false}},
        {"a burst after a quiet spell", {0s, 100s, 101s, 102s}, {false, false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PageProcessEnds ends(3, 60s);
        for (std::size_t i = 0; i < c.ends.size(); i++) {
            EXPECT_EQ(ends.Record(t0 + c.ends[i]), c.giveUp[i]) << "end " << i;
        }
    }
}

TEST(PageGuard, TheEventBudgetBoundsCountAndBytes) {
    using O = EventBudget::Outcome;
    EventBudget budget(3, 100);
    EXPECT_EQ(budget.Take(60), O::Taken);
    EXPECT_EQ(budget.Take(41), O::FirstRefused) << "past the bytes";
    EXPECT_EQ(budget.Take(41), O::Refused) << "one warning per spell of refusals";
    EXPECT_EQ(budget.Take(40), O::Taken) << "exactly the bound";
    EXPECT_EQ(budget.Take(0), O::Taken);
    EXPECT_EQ(budget.Take(0), O::FirstRefused) << "past the count";
    EXPECT_EQ(budget.Events(), 3u);
    EXPECT_EQ(budget.Bytes(), 100u);

    budget.Give(60);
    EXPECT_EQ(budget.Take(60), O::Taken);
    EXPECT_EQ(budget.Take(1), O::FirstRefused) << "a new spell warns again";

    EventBudget empty(10, 100);
    EXPECT_EQ(empty.Take(101), O::FirstRefused) << "one event larger than the whole bound";
    EXPECT_EQ(empty.Take(100), O::Taken);
}

}  // namespace
}  // namespace velquon::platform
