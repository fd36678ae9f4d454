#include "util/delayed.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <limits>
#include <memory>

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
    if (delay > kMax) delay = kMax;
    // The wait is armed on the timer's strand before the cancel hook can reach it, so a context
    // cancelled meanwhile (or before) always cuts the wait short.
    boost::asio::post(strand, [timer, strand, ctx, delay, fn = std::move(fn), wg]() mutable {
        timer->expires_after(delay);
        auto cancelId = std::make_shared<uint64_t>(0);
        timer->async_wait([timer, ctx, cancelId, fn = std::move(fn), wg](const boost::system::error_code&) {
            ctx->RemoveOnCancel(*cancelId);
            try {
                fn(ctx->Cancelled());
            } catch (const std::exception& e) {
                logger::Error("延时任务异常", Json{{"error", e.what()}});
            } catch (...) {
                logger::Error("延时任务异常");
            }
            if (wg) wg->Done();
        });
        *cancelId =
            ctx->OnCancel([timer, strand] { boost::asio::post(strand, [timer] { timer->cancel(); }); });
    });
}

std::chrono::nanoseconds SaturatedDuration(int64_t value, std::chrono::nanoseconds unit) {
    int64_t ns = SaturatingMul(value, unit.count());
    return std::chrono::nanoseconds(ns);
}

}  // namespace velquon::util
