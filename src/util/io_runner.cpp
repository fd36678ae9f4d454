/*
 * Owns a boost::asio io_context and the worker threads that run it. Start restarts the context,
 * holds a work guard so run() does not return while idle, and launches the workers; Stop drops the
 * guard, stops the context and joins the workers outside the lock. Both take the Impl mutex, and
 * Start does nothing while workers exist.
 */
#include "util/io_runner.h"

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "logger/logger.h"
#include "util/thread_annotations.h"

namespace velquon::util {

struct IoRunner::Impl {
    std::size_t threads;
    boost::asio::io_context ctx;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard
        GUARDED_BY(mu);
    std::vector<std::thread> workers GUARDED_BY(mu);
    util::Mutex mu;
};

IoRunner::IoRunner(std::size_t threads) : impl_(std::make_unique<Impl>()) {
    impl_->threads = threads == 0 ? 1 : threads;
}

IoRunner::~IoRunner() { Stop(); }

boost::asio::io_context& IoRunner::Context() { return impl_->ctx; }

void IoRunner::Start() {
    MutexLock lock(impl_->mu);
    if (!impl_->workers.empty()) return;
    // restart clears the stopped state left by an earlier Stop, so the runner can be started
    // again.
    impl_->ctx.restart();
    impl_->guard.emplace(impl_->ctx.get_executor());
    for (std::size_t i = 0; i < impl_->threads; i++) {
        impl_->workers.emplace_back([this] {
            for (;;) {
                // A handler that throws unwinds run(); the loop logs it and re-enters run, so one
                // failing handler does not end the worker.
                try {
                    impl_->ctx.run();
                    return;
                } catch (const std::exception& e) {
                    logger::Error("网络线程异常", e.what());
                } catch (...) {
                    logger::Error("网络线程异常");
                }
            }
        });
    }
}

void IoRunner::Stop() {
    std::vector<std::thread> workers;
    {
        MutexLock lock(impl_->mu);
        impl_->guard.reset();
        impl_->ctx.stop();
        // Swapping the workers out lets them be joined without holding the mutex and leaves the
        // list empty for a later Start.
        workers.swap(impl_->workers);
    }
    auto self = std::this_thread::get_id();
    for (auto& t : workers) {
        if (t.get_id() == self) {
            t.detach();  // only reachable from a handler misusing Stop; the context is stopped anyway
        } else if (t.joinable()) {
            t.join();
        }
    }
}

bool IoRunner::RunsInThisThread() const { return impl_->ctx.get_executor().running_in_this_thread(); }

}  // namespace velquon::util
