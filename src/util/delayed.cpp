#include "util/delayed.h"

#include <limits>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "logger/logger.h"
#include "util/executor.h"
#include "util/json.h"

namespace velquon::util {

void RunAfter(boost::asio::io_context& io, const ContextPtr& ctx, std::chrono::nanoseconds delay,
              std::function<void(bool cancelled)> fn, WaitGroup* wg) {
    if (wg) wg->Add();
    auto strand = boost::asio::make_strand(io);
    auto timer = std::make_shared<boost::asio::steady_timer>(strand);
    if (delay < std::chrono::nanoseconds::zero()) delay = std::chrono::nanoseconds::zero();
    // Clamp far deadlines so the timer's time point cannot overflow.
    constexpr auto kMax = std::chrono::hours(24 * 365 * 100);
    timer->expires_after(delay > kMax ? std::chrono::nanoseconds(kMax) : delay);
    uint64_t cancelId = ctx->OnCancel([timer, strand] {
        boost::asio::post(strand, [timer] { timer->cancel(); });
    });
    timer->async_wait([timer, ctx, cancelId, fn = std::move(fn), wg](const boost::system::error_code&) {
        ctx->RemoveOnCancel(cancelId);
        try {
            fn(ctx->Cancelled());
        } catch (const std::exception& e) {
            logger::Error("延时任务异常", Json{{"error", e.what()}});
        } catch (...) {
            logger::Error("延时任务异常");
        }
        if (wg) wg->Done();
    });
}

std::chrono::nanoseconds SaturatedDuration(int64_t value, std::chrono::nanoseconds unit) {
    int64_t ns = SaturatingMul(value, unit.count());
    return std::chrono::nanoseconds(ns);
}

}  // namespace velquon::util
