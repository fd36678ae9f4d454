#pragma once

// Runs a function on a strand and waits for its answer; for networking sources only.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velquon::ws {

using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// Inline when already on the strand; otherwise posted, and the caller waits. Answers nullopt when
// the io_context is stopped before the function ran, or when it has not run within the bound (an
// io_context that nobody runs). Must not be called from another handler of a single-threaded
// io_context.
template <typename F, typename R = std::invoke_result_t<F&>>
std::optional<R> CallOnStrand(boost::asio::io_context& io, const IoStrand& strand, F fn,
                              std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    if (strand.running_in_this_thread()) return fn();
    if (io.stopped()) return std::nullopt;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    boost::asio::post(strand, [promise, fn = std::move(fn)]() mutable {
        try {
            promise->set_value(fn());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (io.stopped() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
    try {
        return future.get();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace velquon::ws
