// The cost of one log line to the thread that logs it: standard output a pipe that a thread reads,
// from one and from four logging threads, and a pipe that nobody reads (the lines are dropped).

#include "logger/logger.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "util/json.h"

namespace {

// Standard output redirected to a pipe while it lives; read by a thread of its own unless stalled.
class PipedStdout {
public:
    explicit PipedStdout(bool read) {
        if (::pipe2(fds_, O_CLOEXEC) != 0) return;
        velquon::logger::Flush();
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fds_[1], STDOUT_FILENO);
        if (read) reader_ = std::thread([this] { drain(); });
    }
    ~PipedStdout() {
        // A stalled reader comes back, so that the writer can finish.
        if (!reader_.joinable()) reader_ = std::thread([this] { drain(); });
        velquon::logger::Flush(std::chrono::seconds(30));
        stop_ = true;
        reader_.join();
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

private:
    void drain() {
        char buf[65536];
        while (!stop_) {
            pollfd p{fds_[0], POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) (void)!::read(fds_[0], buf, sizeof buf);
        }
    }

    int fds_[2] = {-1, -1};
    int saved_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

PipedStdout* g_out = nullptr;

void logLines(benchmark::State& state, bool read) {
    if (state.thread_index() == 0) g_out = new PipedStdout(read);
    const velquon::util::Json data{{"clientId", "pc-0001"}, {"roomNo", "1001"}, {"seatNo", "12"}};
    for (auto _ : state) velquon::logger::Info("客户端上线事件", data);
    if (state.thread_index() == 0) {
        delete g_out;
        g_out = nullptr;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LineToAReadPipe(benchmark::State& state) { logLines(state, true); }
BENCHMARK(BM_LineToAReadPipe)->Threads(1)->Threads(4)->UseRealTime();

void BM_LineWhileNobodyReads(benchmark::State& state) { logLines(state, false); }
BENCHMARK(BM_LineWhileNobodyReads)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
