#pragma once

#include <exception>
#include <string>
#include <utility>

#include "logger/logger.h"

namespace velquon::app {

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

}  // namespace velquon::app
