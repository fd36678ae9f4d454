#pragma once

// A stream layer under the WebSocket stream that lets its owner write whole frames of its own
// (several queued messages in one gather write) on the same socket the WebSocket layer writes its
// own frames on (the upgrade answer, pings, pongs, close frames). Writes through the gate never
// interleave: each one is written whole, and a write that finds another in progress waits for
// it. Only for use on one strand; at most one write of each writer is outstanding, so at most
// one waits. TryWrite writes what the socket takes at once, without a handler, when no write is
// in progress: the common case of a connection whose peer keeps up costs one system call.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <memory>
#include <utility>

namespace velquon::server {

template <class Next>
class WriteGate {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit WriteGate(Args&&... args) : next_(std::forward<Args>(args)...) {}

    WriteGate(WriteGate&&) = delete;
    WriteGate& operator=(WriteGate&&) = delete;

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return next_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    // The WebSocket layer's writes: each is written whole before the handler runs.
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        AsyncWrite(buffers, std::forward<Handler>(handler));
    }

    // Writes all of the buffers, after any write in progress; the buffers must stay valid until
    // the handler runs.
    template <class Buffers, class Handler>
    void AsyncWrite(const Buffers& buffers, Handler&& handler) {
        using Op = Pending<Buffers, std::decay_t<Handler>>;
        auto op = std::make_unique<Op>(*this, buffers, std::forward<Handler>(handler));
        if (busy_) {
            waiting_ = std::move(op);
            return;
        }
        Op::Start(std::move(op));
    }

    // Writes as much of the buffers as the socket takes now and answers how much; would_block when
    // another write is in progress or the socket takes nothing. What is left must go through
    // AsyncWrite.
    template <class Buffers>
    std::size_t TryWrite(const Buffers& buffers, boost::beast::error_code& ec) {
        if (busy_) {
            ec = boost::asio::error::would_block;
            return 0;
        }
        auto& socket = boost::beast::get_lowest_layer(next_);
        if (!nonBlocking_) {
            socket.non_blocking(true, ec);
            if (ec) return 0;
            nonBlocking_ = true;
        }
        return socket.write_some(buffers, ec);
    }

private:
    struct PendingBase {
        virtual ~PendingBase() = default;
        virtual void Run(std::unique_ptr<PendingBase> self) = 0;
    };

    // Ends one write: the waiting write goes next, then the writer hears of its own. Destroyed
    // without running (the io_context went away), it lets the waiting write go too, which would
    // otherwise keep its owner alive for ever.
    template <class Handler>
    class Done {
    public:
        using executor_type = boost::asio::associated_executor_t<Handler, typename Next::executor_type>;

        Done(WriteGate& gate, Handler handler)
            : gate_(&gate),
              executor_(boost::asio::get_associated_executor(handler, gate.next_.get_executor())),
              handler_(std::move(handler)) {}
        Done(Done&& o) noexcept
            : gate_(std::exchange(o.gate_, nullptr)),
              executor_(o.executor_),
              handler_(std::move(o.handler_)) {}
        Done& operator=(Done&&) = delete;
        ~Done() {
            if (!gate_) return;
            std::unique_ptr<PendingBase> dropped = std::move(gate_->waiting_);
            gate_->busy_ = false;
        }

        executor_type get_executor() const noexcept { return executor_; }

        void operator()(boost::beast::error_code ec, std::size_t n) {
            WriteGate* gate = std::exchange(gate_, nullptr);
            gate->busy_ = false;
            if (auto next = std::move(gate->waiting_)) {
                PendingBase* p = next.get();
                p->Run(std::move(next));
            }
            handler_(ec, n);
        }

    private:
        WriteGate* gate_;
        executor_type executor_;
        Handler handler_;
    };

    template <class Buffers, class Handler>
    struct Pending final : PendingBase {
        Pending(WriteGate& g, const Buffers& b, Handler h) : gate(g), buffers(b), handler(std::move(h)) {}

        static void Start(std::unique_ptr<Pending> op) {
            WriteGate& gate = op->gate;
            gate.busy_ = true;
            Buffers buffers = op->buffers;
            boost::asio::async_write(gate.next_, buffers, Done<Handler>(gate, std::move(op->handler)));
        }

        void Run(std::unique_ptr<PendingBase> self) override {
            self.release();
            Start(std::unique_ptr<Pending>(this));
        }

        WriteGate& gate;
        Buffers buffers;
        Handler handler;
    };

    Next next_;
    bool busy_ = false;
    bool nonBlocking_ = false;
    std::unique_ptr<PendingBase> waiting_;
};

template <class Next>
void teardown(boost::beast::role_type role, WriteGate<Next>& stream, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WriteGate<Next>& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace velquon::server
