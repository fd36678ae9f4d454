#pragma once

#include <mutex>
#include <optional>

#include "updater/updater.h"
#include "util/thread_annotations.h"

namespace velquon::app {

// Whether a download asked for is the offer: the same version, address, size and digest (the
// digest in either letter case, as the download's check compares it).
bool SameOffer(const updater::UpdateInfo& offer, const updater::UpdateInfo& asked);

// The newer versions the backend offered, one of each kind, so that a download is only ever one
// of them.
class UpdateOffers {
public:
    enum class Source { Push, Check };

    void Record(Source source, const updater::UpdateInfo& offer);
    // The offer that the download asked for is, or nothing when the backend made no such offer.
    std::optional<updater::UpdateInfo> Find(const updater::UpdateInfo& asked) const;

private:
    mutable util::Mutex mu_;
    std::optional<updater::UpdateInfo> pushed_ GUARDED_BY(mu_);
    std::optional<updater::UpdateInfo> checked_ GUARDED_BY(mu_);
};

}  // namespace velquon::app
