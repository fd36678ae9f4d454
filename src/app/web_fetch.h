#pragma once

#include <chrono>
#include <string>

#include "app/weather_types.h"
#include "util/http.h"

namespace velquon::util {
class ThreadPool;
}

namespace velquon::app {

// Runs a request on the work pool and waits for it; inline when already on one of its threads, so a
// work task never waits for a free work thread.
util::Result<util::HttpResponse> fetchOnWork(util::ThreadPool& pool, const util::HttpRequest& request,
                                             bool* bodyFailed = nullptr);

// A GET of url with the services' trust anchor and the given bound.
util::HttpRequest getRequest(std::string url, const WebServices& services, std::chrono::milliseconds timeout);

}  // namespace velquon::app
