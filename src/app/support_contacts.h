#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace velquon::util {
class ThreadPool;
}

namespace velquon::app {

class Weather;

// The technical-support contacts the backend lists, fetched over its HTTP service on the work pool
// with the request settings of the web services.
class SupportContacts {
public:
    SupportContacts(util::ThreadPool* work, Weather* weather, std::string backendHttpBase);
    SupportContacts(const SupportContacts&) = delete;
    SupportContacts& operator=(const SupportContacts&) = delete;

    std::vector<config::SupportContact> GetSupportContacts();

private:
    util::ThreadPool* const work_;
    Weather* const weather_;
    const std::string backendHttpBase_;
};

}  // namespace velquon::app
