#pragma once

#include <cstdint>
#include <string>

#include "app/hooks.h"
#include "app/update_offers.h"
#include "updater/updater.h"
#include "util/json.h"

namespace velquon::backend {
class Client;
}

namespace velquon::app {

// The program's own updates: the version check, the offers the backend makes, and the download
// and hand-over of one of them.
class Updates {
public:
    Updates(updater::Updater& updater, backend::Client& link, EmitEvent emit);
    Updates(const Updates&) = delete;
    Updates& operator=(const Updates&) = delete;

    util::Json GetCurrentVersion();
    util::Json CheckLatestVersion();
    util::Json GetUpdateStatus();
    util::Json StartUpdate(const std::string& version, const std::string& downloadUrl,
                           const std::string& changelog, int64_t versionCode, int64_t fileSize,
                           const std::string& fileHash, bool forceUpdate);
    util::Json ApplyUpdate();

    // A version the backend offered, pushed or as the answer to a check.
    void onVersionPush(const util::Json& offer, UpdateOffers::Source source);

private:
    updater::Updater& updater_;
    backend::Client* const link_;
    const EmitEvent emit_;
    UpdateOffers updateOffers_;
};

}  // namespace velquon::app
