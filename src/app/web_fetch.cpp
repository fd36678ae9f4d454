/*
 * Runs HTTP requests on the shared work pool and builds GET requests from the web-service
 * settings. fetchOnWork posts the fetch and blocks on a promise. When the caller is already a pool
 * thread, it fetches inline instead, because blocking there while waiting for another pool thread
 * could leave every thread waiting.
 */
#include "app/web_fetch.h"

#include <future>
#include <memory>
#include <utility>

#include "util/executor.h"

namespace velquon::app {

util::Result<util::HttpResponse> fetchOnWork(util::ThreadPool& pool, const util::HttpRequest& request,
                                             bool* bodyFailed) {
    if (pool.RunsInThisThread()) return util::Fetch(request, bodyFailed);
    struct Outcome {
        // Starts as a failure so Outcome can be default-constructed; the task always replaces it.
        util::Result<util::HttpResponse> result = util::Error::Failed("");
        bool bodyFailed = false;
    };
    // The promise is shared between the posted task and this frame, which waits on its future.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    bool posted = pool.Post([request, promise] {
        Outcome o;
        // A thrown exception becomes a failed Result, so set_value is always reached and
        // future.get never waits forever.
        try {
            o.result = util::Fetch(request, &o.bodyFailed);
        } catch (const std::exception& e) {
            o.result = util::Error::Failed(e.what());
        }
        promise->set_value(std::move(o));
    });
    // If the pool refuses the task, this returns at once instead of waiting on a future nobody
    // will set.
    if (!posted) return util::Error::Failed("work pool stopped");
    Outcome o = future.get();
    // The body flag is copied back only when the caller asked for it.
    if (bodyFailed) *bodyFailed = o.bodyFailed;
    return std::move(o.result);
}

util::HttpRequest getRequest(std::string url, const WebServices& services,
                             std::chrono::milliseconds timeout) {
    util::HttpRequest req;
    req.url = std::move(url);
    req.timeout = timeout;
    req.caFile = services.caFile;
    return req;
}

}  // namespace velquon::app
