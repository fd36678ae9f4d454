/*
 * Checks SameOffer, which decides whether a requested download matches an offer. Also checks
 * UpdateOffers, which records the last offer from each source and finds a recorded one that
 * matches a request.
 */
#include "app/update_offers.h"

#include <gtest/gtest.h>

#include <functional>

namespace velquon::app {
namespace {

// Builds an offer whose fields follow UpdateInfo's order: version, code 10168, address, changelog,
// force flag false, size 2048 and digest ab12ef.
updater::UpdateInfo offer(std::string version = "1.1.68", std::string url = "http://127.0.0.1:8/v.exe") {
    return {std::move(version), 10168, std::move(url), "修复", false, 2048, "ab12ef"};
}

TEST(UpdateOffers, ADownloadIsTheOfferOnlyWithItsVersionAddressSizeAndDigest) {
    struct Case {
        const char* what;
        std::function<void(updater::UpdateInfo&)> change;
        bool same;
    };
    // Only version, address, size and digest must match. Versions and addresses must match
    // exactly, the digest is compared without regard to case, and a size of 0 or an empty digest
    // never matches. Code, changelog and force flag are ignored.
    const Case cases[] = {
        {"unchanged", [](auto&) {}, true},
        {"digest in upper case", [](auto& i) { i.fileHash = "AB12EF"; }, true},
        {"another code, changelog and force flag",
         [](auto& i) {
             i.versionCode = 1;
             i.changelog = "x";
             i.forceUpdate = true;
         },
         true},
        {"another version", [](auto& i) { i.version = "1.1.69"; }, false},
        {"version with a trailing blank", [](auto& i) { i.version += " "; }, false},
        {"another address", [](auto& i) { i.downloadUrl = "http://127.0.0.1:9/v.exe"; }, false},
        {"address with a query", [](auto& i) { i.downloadUrl += "?a=1"; }, false},
        {"another size", [](auto& i) { i.fileSize = 2049; }, false},
        {"size not given", [](auto& i) { i.fileSize = 0; }, false},
        {"another digest", [](auto& i) { i.fileHash = "ab12ee"; }, false},
        {"a digest that only begins alike", [](auto& i) { i.fileHash = "ab12ef00"; }, false},
        {"no digest", [](auto& i) { i.fileHash.clear(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        updater::UpdateInfo asked = offer();
        c.change(asked);
        EXPECT_EQ(SameOffer(offer(), asked), c.same);
    }
}

TEST(UpdateOffers, TheLastOfferOfEachKindCounts) {
    UpdateOffers offers;
    EXPECT_FALSE(offers.Find(offer()));

    offers.Record(UpdateOffers::Source::Push, offer("1.1.68"));
    offers.Record(UpdateOffers::Source::Check, offer("1.1.69"));
    // What is found is the recorded offer, not the description that asked for it.
    updater::UpdateInfo asked = offer("1.1.68");
    asked.changelog = "页面";
    ASSERT_TRUE(offers.Find(asked));
    EXPECT_EQ(offers.Find(asked)->changelog, "修复");
    EXPECT_TRUE(offers.Find(offer("1.1.69")));

    // A newer push replaces the earlier push, not the answered check.
    offers.Record(UpdateOffers::Source::Push, offer("1.1.70"));
    EXPECT_FALSE(offers.Find(offer("1.1.68")));
    EXPECT_TRUE(offers.Find(offer("1.1.69")));
    EXPECT_TRUE(offers.Find(offer("1.1.70")));
}

}  // namespace
}  // namespace velquon::app
