/*
 * Wraps libcurl for blocking HTTP calls: one-time global set-up, a shared protocol and redirect
 * policy, and Fetch. Fetch builds a fresh easy handle per request, collects the body through a
 * capped write callback and turns curl failures into Error results. The Sink given as write data
 * is the only state shared with the callback; its overflow flag tells a size-cap abort apart from
 * other transfer errors.
 */
#include "util/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace velquon::util {

void EnsureCurlInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void RestrictCurlProtocols(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
}

namespace {

struct Sink {
    std::string* body;
    std::size_t cap;
    bool overflow = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t bytes = size * n;
    // Returning fewer bytes than offered makes curl abort with a write error; with a 1 MiB cap,
    // 1,048,000 bytes held and a 1,000-byte chunk, the chunk is refused and nothing of it is kept.
    if (sink->body->size() + bytes > sink->cap) {
        sink->overflow = true;
        return 0;
    }
    sink->body->append(data, bytes);
    return bytes;
}

}  // namespace

Result<HttpResponse> Fetch(const HttpRequest& request, bool* bodyFailed) {
    if (bodyFailed) *bodyFailed = false;
    EnsureCurlInit();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return Error::Failed("curl init failed");
    HttpResponse response;
    Sink sink{&response.body, request.maxBodyBytes};
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    RestrictCurlProtocols(c);
    // NOSIGNAL stops curl from using signals for its time-outs, which matters since Fetch runs on
    // worker threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.caFile.c_str());
    if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    } else if (request.method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    struct curl_slist* headers = nullptr;
    for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    // The header list must outlive curl_easy_perform; this guard frees it only when Fetch returns.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    // A non-zero status means the response head was parsed before the failure, so it was the body
    // that failed.
    if (bodyFailed && (sink.overflow || rc != CURLE_OK)) *bodyFailed = response.status != 0;
    if (sink.overflow) return Error::Failed("response body too large");
    if (rc != CURLE_OK) return Error::Failed(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    return response;
}

}  // namespace velquon::util
