/*
 * Runs the page's calls on two thread pools. Post first admits a call against bounds on held calls
 * and bytes, then chooses the network pool when LaneOf says so and the quick pool otherwise. On
 * the pool, AnswerPageCall wraps Invoke's value as {"result": ...} or a thrown exception as
 * {"error": ...}. The held share is given back before done runs, or at once if the pool refuses
 * the task. admit and release share one mutex and a refusing flag, so one warning is logged when
 * refusals begin and one notice, with the refused count, when load falls back.
 */
#include "app/page_calls.h"

#include "app/page_operations.h"
#include "logger/logger.h"

namespace velquon::app {

util::Json AnswerPageCall(App& app, const util::Json& request) {
    // A missing "method" becomes an empty name, and missing "args" become an empty array.
    if (!request.is_object()) return util::Json{{"error", "a call must be an object"}};
    std::string method = util::GetString(request, "method").value_or("");
    auto args = request.find("args");
    try {
        return util::Json{
            {"result", Invoke(app, method, args == request.end() ? util::Json::array() : *args)}};
    } catch (const std::exception& e) {
        return util::Json{{"error", e.what()}};
    }
}

PageCalls::PageCalls(App& app, PageCallLimits limits)
    : app_(app),
      limits_(limits),
      quick_(limits.quickThreads, "page-calls"),
      network_(limits.networkThreads, "page-calls-network") {}

PageCalls::Admission PageCalls::Post(util::Json request, std::size_t bytes,
                                     std::function<void(util::Json answer)> done) {
    if (!admit(bytes)) return Admission::Busy;
    // A request that is not an object is answered on the quick pool.
    const PageLane lane =
        request.is_object() ? LaneOf(util::GetString(request, "method").value_or("")) : PageLane::Quick;
    util::ThreadPool& pool = lane == PageLane::Network ? network_ : quick_;
    bool posted = pool.Post([this, bytes, request = std::move(request), done = std::move(done)] {
        struct Release {
            PageCalls& calls;
            std::size_t bytes;
            ~Release() { calls.release(bytes); }
        };
        util::Json answer;
        {
            // Before the answer goes: whoever gets it may call again at once.
            Release release{*this, bytes};
            answer = AnswerPageCall(app_, request);
        }
        done(std::move(answer));
    });
    if (posted) return Admission::Accepted;
    // The pool refused the task, so its share is given back at once and the caller hears Stopped.
    release(bytes);
    return Admission::Stopped;
}

util::Json PageCalls::Refusal(Admission why) {
    if (why == Admission::Stopped) return util::Json{{"error", "the program is ending"}};
    return util::Json{{"error", "too many calls waiting; try again later"}};
}

bool PageCalls::admit(std::size_t bytes) {
    bool warn = false;
    std::size_t calls = 0;
    std::size_t held = 0;
    {
        util::MutexLock lock(mu_);
        // A call larger than the whole bound still goes through alone.
        const bool fits =
            heldCalls_ < limits_.maxCalls && (heldCalls_ == 0 || heldBytes_ + bytes <= limits_.maxBytes);
        if (fits) {
            heldCalls_++;
            heldBytes_ += bytes;
            return true;
        }
        refused_++;
        if (!refusing_) {
            refusing_ = true;
            warn = true;
            calls = heldCalls_;
            held = heldBytes_;
        }
    }
    if (warn) logger::Warn("页面调用过多，暂不受理新的调用", util::Json{{"calls", calls}, {"bytes", held}});
    return false;
}

void PageCalls::release(std::size_t bytes) {
    std::size_t refused = 0;
    {
        util::MutexLock lock(mu_);
        heldCalls_--;
        heldBytes_ -= bytes;
        // Refusing ends only when calls and bytes are both at or below half their bounds; for
        // example, maxCalls 10 needs 5 or fewer held.
        if (!refusing_ || heldCalls_ > limits_.maxCalls / 2 || heldBytes_ > limits_.maxBytes / 2) return;
        refusing_ = false;
        refused = refused_;
        refused_ = 0;
    }
    logger::Info("页面调用恢复受理", util::Json{{"refused", refused}});
}

void PageCalls::Stop() {
    quick_.Shutdown();
    network_.Shutdown();
}

}  // namespace velquon::app
