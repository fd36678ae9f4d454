#pragma once

// The edge of every network handler, timer callback and posted task: no exception leaves it.

#include <exception>

#include "logger/logger.h"
#include "util/json.h"

namespace velquon::ws {

// Runs fn; an exception it throws is logged as `message` with where it came from (no such field
// when where is null) and goes no further.
template <typename F>
void Guarded(const char* message, const char* where, F&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        if (where) {
            logger::Error(message, util::Json{{"where", where}, {"error", e.what()}});
        } else {
            logger::Error(message, util::Json{{"error", e.what()}});
        }
    } catch (...) {
        if (where) {
            logger::Error(message, util::Json{{"where", where}});
        } else {
            logger::Error(message);
        }
    }
}

}  // namespace velquon::ws
