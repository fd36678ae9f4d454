/*
 * Holds at most one pushed and one checked offer under a mutex. Find matches a requested download
 * against them with SameOffer.
 */
#include "app/update_offers.h"

#include <algorithm>
#include <cctype>

namespace velquon::app {

namespace {

// For example, "AB12" and "ab12" compare equal, while strings of different lengths never do.
bool sameDigest(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool SameOffer(const updater::UpdateInfo& offer, const updater::UpdateInfo& asked) {
    return offer.version == asked.version && offer.downloadUrl == asked.downloadUrl &&
           offer.fileSize == asked.fileSize && sameDigest(offer.fileHash, asked.fileHash);
}

void UpdateOffers::Record(Source source, const updater::UpdateInfo& offer) {
    util::MutexLock lock(mu_);
    (source == Source::Push ? pushed_ : checked_) = offer;
}

std::optional<updater::UpdateInfo> UpdateOffers::Find(const updater::UpdateInfo& asked) const {
    util::MutexLock lock(mu_);
    // The pushed offer is tried first. The stored offer, not the asked one, is returned, so the
    // uncompared fields (version code, changelog, force flag) come from the backend.
    for (const auto* offer : {&pushed_, &checked_}) {
        if (*offer && SameOffer(**offer, asked)) return *offer;
    }
    return std::nullopt;
}

}  // namespace velquon::app
