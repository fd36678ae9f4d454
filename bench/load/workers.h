#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "options.h"

namespace velquon::load {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Delivery records of one worker: per push sequence number, how many PCs got it and when the last did.
struct Deliveries {
    std::vector<uint32_t> count;
    std::vector<Clock::time_point> last;
    void resize(std::size_t n) {
        count.assign(n, 0);
        last.assign(n, Clock::time_point{});
    }
};

class Worker;

// One client PC: the handshake through Beast, then raw frames (server frames are unmasked; ours
// carry a zero mask), several frames per read.
struct Pc {
    Worker* worker = nullptr;
    int index = 0;
    std::unique_ptr<beast::websocket::stream<tcp::socket>> ws;
    std::vector<char> in;
    std::size_t used = 0;
    std::string out;
    std::string sending;
    bool writing = false;
    bool open = false;
    Clock::time_point regSent{};
    bool regPending = false;
};

class Worker {
public:
    Worker() : guard_(asio::make_work_guard(io_)) {}

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::unique_ptr<Pc>> pcs;
    std::thread thread;

    // Counters read by the main thread.
    std::atomic<int> opened{0};
    std::atomic<int> failed{0};
    std::atomic<unsigned> nextSource_{0};
    std::atomic<int> closedByPeer{0};
    std::atomic<int> acks{0};
    std::atomic<long> pushes{0};
    std::atomic<long> otherMessages{0};
    Clock::time_point firstPush{};  // touched on the io thread; read by main once quiet

    // Registration rounds, driven on the io thread.
    std::vector<double> regLatencyUs;  // read by main only after the round ends
    std::size_t nextToRegister = 0;
    int inflight = 0;
    int window = 1;
    int round = 0;

    Deliveries deliveries;  // touched on the io thread; read by main once quiet

    void start();
    void stop();
    void connectAll(uint16_t port = kClientWsPort);
    void startRound(int r, int w);
    void resetDeliveries(std::size_t n);

    // Runs fn on the io thread and waits.
    template <typename F>
    void sync(F fn) {
        std::promise<void> done;
        asio::post(io_, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    void connect(Pc& pc, uint16_t port);
    void fill();
    void register_(Pc& pc);
    static void appendFrame(std::string& out, uint8_t opcode, std::string_view payload);
    void sendText(Pc& pc, std::string_view text);
    void flush(Pc& pc);
    void read(Pc& pc);
    void parse(Pc& pc);
    void message(Pc& pc, std::string_view text, Clock::time_point now);
};

}  // namespace velquon::load
