#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

#include "util/executor.h"
#include "util/json.h"
#include "util/thread_annotations.h"

namespace velquon::app {

class App;

// One page call {"method": name, "args": [...]} answered as {"result": value} or {"error": text}:
// an unknown method, arguments that do not fit and an operation's own failure all answer an error.
// Every transport of the page bridge answers through this.
util::Json AnswerPageCall(App& app, const util::Json& request);

struct PageCallLimits {
    std::size_t quickThreads = 8;
    // For the operations that may wait on the network: however many of them wait, the quick ones
    // keep their own threads.
    std::size_t networkThreads = 4;
    // What the calls accepted and not yet answered may hold together, in calls and in the bytes
    // they came in; past either a call is refused at once.
    std::size_t maxCalls = 1024;
    std::size_t maxBytes = 64 << 20;
};

// Runs page calls concurrently on threads of their own, so a slow operation holds up no other call
// and no thread of the transport.
class PageCalls {
public:
    enum class Admission { Accepted, Busy, Stopped };

    explicit PageCalls(App& app, PageCallLimits limits = {});
    // bytes: the size the call came in, held against the bound until it is answered. Each answer
    // goes to done on a pool thread; done is never called for a call that was not accepted.
    Admission Post(util::Json request, std::size_t bytes, std::function<void(util::Json answer)> done);
    // What to answer a call that was not accepted.
    static util::Json Refusal(Admission why);
    // Runs what is queued, then joins the threads.
    void Stop();

private:
    bool admit(std::size_t bytes) EXCLUDES(mu_);
    void release(std::size_t bytes) EXCLUDES(mu_);

    App& app_;
    const PageCallLimits limits_;
    // Guards the four below.
    util::Mutex mu_;
    std::size_t heldCalls_ GUARDED_BY(mu_) = 0;
    std::size_t heldBytes_ GUARDED_BY(mu_) = 0;
    // Refusing since the bound was reached, until what is held has come down to half of it: one
    // warning for each time the bound is reached, not one for each call refused.
    bool refusing_ GUARDED_BY(mu_) = false;
    std::size_t refused_ GUARDED_BY(mu_) = 0;
    util::ThreadPool quick_;
    util::ThreadPool network_;
};

}  // namespace velquon::app
