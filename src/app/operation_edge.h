#pragma once

#include <exception>
#include <string>
#include <utility>

#include "app/types.h"
#include "logger/logger.h"
#include "util/result.h"

namespace velquon::app {

// The answer of an operation that needs the backend link while it is down.
inline constexpr char kLinkDown[] = "后端服务未连接";

// Runs a page operation so that no exception leaves it: a throw is logged with the operation's
// name and answered by onError(text).
template <typename Fn, typename OnError>
auto guardOperation(const char* operation, Fn&& fn, OnError&& onError) -> decltype(fn()) {
    std::string text;
    try {
        return fn();
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "unknown error";
    }
    try {
        logger::Error("操作异常", util::Json{{"operation", operation}, {"error", text}});
    } catch (...) {
    }
    return onError(text);
}

// A changing operation's answer from the status of its one store.
inline SaveResult fromStatus(const util::Status& s) {
    return s ? SaveResult::Ok() : SaveResult::Fail(s.message());
}

// The onError of a guarded changing operation.
inline SaveResult failedResult(const std::string& text) { return SaveResult::Fail(text); }

}  // namespace velquon::app
