#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "util/result.h"

typedef void CURL;

namespace velquon::util {

// Runs curl's process-wide set-up once; every curl user calls it first.
void EnsureCurlInit();

// Limits every transfer to http and https, also across redirects (at most 10).
void RestrictCurlProtocols(CURL* curl);

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::string body;
    std::map<std::string, std::string> headers;
    std::chrono::milliseconds timeout{3000};
    std::size_t maxBodyBytes = std::size_t{1} << 20;
    std::string caFile;  // extra trust anchor (tests); empty: the system's
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// A blocking request; run it off the network threads. Fails on transport errors, time-outs and
// bodies over the cap; any HTTP status is an answer. On a failure, bodyFailed (when given) tells
// whether the answer's head had already arrived, so that it was the body that could not be read.
Result<HttpResponse> Fetch(const HttpRequest& request, bool* bodyFailed = nullptr);

}  // namespace velquon::util
