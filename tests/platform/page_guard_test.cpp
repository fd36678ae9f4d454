/*
 * Tests the guards on the program's pages. They decide which addresses count as its own, which one
 * the top frame may show, and which file an own address names. They also cut addresses for logs,
 * decide when repeated page process ends mean giving up, and bound pending events by count and
 * bytes. Each guard is a pure function or a small counter driven with explicit times and sizes, so
 * the tables can pin edge cases exactly.
 */
#include "platform/page_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velquon::platform {
namespace {

using namespace std::chrono_literals;

// Only the scheme velquon with host exactly app and a path starting with "/" counts as own. A
// missing path, user info, a port, an upper-case host, a leading space or any other scheme does
// not.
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

// The entry is the root path with at most a fragment, and a bare "#" counts. A query, any other
// path, a doubled slash or a missing slash all fail.
TEST(PageGuard, TheTopFrameShowsOnlyTheRootWithARoute) {
    struct Case {
        const char* uri;
        bool entry;
    };
    const Case cases[] = {
        {"velquon://app/", true},
        {"velquon://app/#/login", true},
        {"velquon://app/#/settings?tab=sub", true},
        {"velquon://app/#", true},
        {"velquon://app/index.html", false},
        {"velquon://app/index.html#/settings", false},
        {"velquon://app/?x=1", false},
        {"velquon://app/nope", false},
        {"velquon://app//", false},
        {"velquon://app", false},
        {"velquon://app.example/#/login", false},
        {"http://127.0.0.1/#/login", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsPagesEntry(c.uri), c.entry) << c.uri;
}

// The root maps to index.html, and query and fragment are dropped. Percent escapes are decoded, so
// %2F becomes a real slash and %E4%B8%AD one UTF-8 character. An escaped NUL, a short or non-hex
// escape, or an address that isn't own gives no file.
TEST(PageGuard, AnOwnAddressNamesTheFileTheShellWouldServe) {
    struct Case {
        const char* uri;
        std::optional<std::string> file;
    };
    const Case cases[] = {
        {"velquon://app/", "index.html"},
        {"velquon://app/#/login", "index.html"},
        {"velquon://app/index.html#/x", "index.html"},
        {"velquon://app/assets/app.js?v=2", "assets/app.js"},
        {"velquon://app/assets/%61pp.js", "assets/app.js"},
        {"velquon://app/a%2Fb", "a/b"},
        {"velquon://app/%E4%B8%AD", "中"},
        {"velquon://app/x%00y", std::nullopt},
        {"velquon://app/x%4", std::nullopt},
        {"velquon://app/x%zz", std::nullopt},
        {"velquon://app.example/index.html", std::nullopt},
        {"file:///index.html", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(PageFileOf(c.uri), c.file) << c.uri;
}

TEST(PageGuard, LoggedAddressesAreCutAtACharacter) {
    EXPECT_EQ(UriForLog("http://x/"), "http://x/");
    // Plain ASCII is cut at exactly 256 bytes.
    EXPECT_EQ(UriForLog(std::string(300, 'a')), std::string(256, 'a'));
    // 255 bytes then a three-byte character: the character goes whole.
    std::string uri = std::string(255, 'a') + "中" + "b";
    // A cut at 256 bytes would split the character in bytes 256 to 258, so the cut moves back to
    // 255.
    EXPECT_EQ(UriForLog(uri), std::string(255, 'a'));
}

TEST(PageGuard, TheThirdEndWithinAMinuteGivesUp) {
    // A default time point serves as the origin, since only the gaps between ends matter.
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
        // With 3 ends allowed per 60 seconds, Record gives up when an end and the two before it
        // span less than 60 seconds. So 0, 30, 59 gives up, but 0, 30, 60 does not. Older ends age
        // out, so the burst at 100, 101, 102 gives up on its third end.
        PageProcessEnds ends(3, 60s);
        for (std::size_t i = 0; i < c.ends.size(); i++) {
            EXPECT_EQ(ends.Record(t0 + c.ends[i]), c.giveUp[i]) << "end " << i;
        }
    }
}

TEST(PageGuard, TheEventBudgetBoundsCountAndBytes) {
    using O = EventBudget::Outcome;
    EventBudget budget(4, 100);
    EXPECT_EQ(budget.Take(60), O::Taken);
    // 60 + 41 = 101 passes the 100-byte bound. The first refusal of a spell is FirstRefused, so
    // the caller can warn once.
    EXPECT_EQ(budget.Take(41), O::FirstRefused) << "past the bytes";
    EXPECT_EQ(budget.Take(41), O::Refused) << "one warning per spell of overload";
    EXPECT_EQ(budget.Take(40), O::Taken) << "exactly the bound";
    EXPECT_EQ(budget.Take(0), O::Taken);
    EXPECT_EQ(budget.Take(0), O::Taken);
    // Two zero-byte takes bring the count to the bound of 4, so a fifth is refused, quietly,
    // because the spell already warned.
    EXPECT_EQ(budget.Take(0), O::Refused) << "past the count, in the same spell";
    EXPECT_EQ(budget.Events(), 4u);
    EXPECT_EQ(budget.Bytes(), 100u);

    // Hovering at the bound is still the same spell.
    budget.Give(40);
    // Give returns one event and its bytes, leaving 3 events and 60 bytes, so 40 more fills the
    // bound again. Neither bound fell to half, so the next refusal is still quiet.
    EXPECT_EQ(budget.Take(40), O::Taken);
    EXPECT_EQ(budget.Take(1), O::Refused);

    // Drained to half of both bounds, the spell is over and the next refusal warns again.
    budget.Give(40);
    budget.Give(0);
    // Two Gives leave 2 events and 60 bytes. 60 is above half of 100, so the spell goes on, and
    // Take(20) at 90 + 20 = 110 is refused without a warning.
    EXPECT_EQ(budget.Take(30), O::Taken);
    EXPECT_EQ(budget.Take(20), O::Refused) << "half the count, but not yet half the bytes";
    budget.Give(30);
    budget.Give(60);
    // Giving back 30 and 60 leaves 1 event and 0 bytes, at or below half of both bounds, which
    // ends the spell.
    EXPECT_EQ(budget.Events(), 1u);
    EXPECT_EQ(budget.Bytes(), 0u);
    EXPECT_EQ(budget.Take(100), O::Taken);
    EXPECT_EQ(budget.Take(1), O::FirstRefused) << "a new spell warns again";

    EventBudget fresh(10, 100);
    // A refused take records nothing, so the full 100 still fits afterwards.
    EXPECT_EQ(fresh.Take(101), O::FirstRefused) << "one event larger than the whole bound";
    EXPECT_EQ(fresh.Take(100), O::Taken);
    EXPECT_EQ(fresh.Bytes(), 100u);
}

}  // namespace
}  // namespace velquon::platform
