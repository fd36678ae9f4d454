#pragma once

#include <cstddef>
#include <functional>

#include "util/executor.h"
#include "util/json.h"

namespace velquon::app {

class App;

// One page call {"method": name, "args": [...]} answered as {"result": value} or {"error": text}:
// an unknown method, arguments that do not fit and an operation's own failure all answer an error.
// Every transport of the page bridge answers through this.
util::Json AnswerPageCall(App& app, const util::Json& request);

// Runs page calls concurrently on a pool of their own, so a slow operation holds up no other call
// and no thread of the transport.
class PageCalls {
public:
    explicit PageCalls(App& app, std::size_t threads = 8);
    // Each answer goes to done on a pool thread; false (and done never called) once stopped.
    bool Post(util::Json request, std::function<void(util::Json answer)> done);
    // Runs what is queued, then joins the threads.
    void Stop();

private:
    App& app_;
    util::ThreadPool pool_;
};

}  // namespace velquon::app
