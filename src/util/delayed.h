#pragma once

#include <chrono>
#include <functional>

#include "util/context.h"

namespace boost::asio {
class io_context;
}

namespace velquon::util {

class WaitGroup;

// Runs fn on the io_context after the delay, or as soon as ctx is cancelled; fn is told which.
// A task is counted in wg (when given) from this call until fn has returned.
void RunAfter(boost::asio::io_context& io, const ContextPtr& ctx, std::chrono::nanoseconds delay,
              std::function<void(bool cancelled)> fn, WaitGroup* wg = nullptr);

// Durations from settings: value * unit, saturated so huge values never overflow.
std::chrono::nanoseconds SaturatedDuration(int64_t value, std::chrono::nanoseconds unit);

}  // namespace velquon::util
