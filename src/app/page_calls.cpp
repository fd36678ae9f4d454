#include "app/page_calls.h"

#include "app/page_operations.h"

namespace velquon::app {

util::Json AnswerPageCall(App& app, const util::Json& request) {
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

PageCalls::PageCalls(App& app, std::size_t threads) : app_(app), pool_(threads, "page-calls") {}

bool PageCalls::Post(util::Json request, std::function<void(util::Json answer)> done) {
    return pool_.Post([this, request = std::move(request), done = std::move(done)] {
        done(AnswerPageCall(app_, request));
    });
}

void PageCalls::Stop() { pool_.Shutdown(); }

}  // namespace velquon::app
