/*
 * Wraps an Asio UDP socket with one receive loop and timed sends. Bind creates the socket.
 * StartReceiving stores the handlers and limiter, then queues the first receive. Each completion
 * runs the limiter, hands the datagram on and queues the next receive, so at most one is
 * outstanding. Each send gets its own strand, timer and cancellation signal, and Close clears
 * open_ under the lock.
 */
#include "server/udp_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <exception>

#include "logger/logger.h"
#include "util/text.h"

namespace velquon::server::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// State of one send, shared by its timer and completion handlers. Both run on its strand, so
// finished and timedOut need no lock.
struct SendOp {
    explicit SendOp(asio::io_context& io) : strand(asio::make_strand(io)), timer(strand) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::steady_timer timer;
    asio::cancellation_signal cancel;
    std::string data;
    bool finished = false;
    bool timedOut = false;
};

template <typename Fn>
void guarded(const char* where, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        logger::Error(where, util::Json{{"error", e.what()}});
    } catch (...) {
        logger::Error(where);
    }
}

}  // namespace

std::string EndpointText(const udp::endpoint& ep) {
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// One byte past maxSize lets an overlong datagram show itself by filling the whole buffer.
UdpSocket::UdpSocket(asio::io_context& io, std::size_t maxSize)
    : io_(io), socket_(io), maxSize_(maxSize), buf_(maxSize + 1) {}

UdpSocket::~UdpSocket() {
    error_code ec;
    socket_.close(ec);
}

util::Result<std::shared_ptr<UdpSocket>> UdpSocket::Bind(asio::io_context& io, uint16_t port,
                                                         std::size_t maxSize) {
    std::shared_ptr<UdpSocket> s(new UdpSocket(io, maxSize));
    std::string where = "bind udp 0.0.0.0:" + std::to_string(port) + ": ";
    // The fd is made by hand to get SOCK_CLOEXEC. Once assign succeeds the socket owns it, so
    // later failures close it through the destructor.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return util::Error::Failed(where + error_code(errno, boost::system::system_category()).message());
    }
    error_code ec;
    s->socket_.assign(udp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return util::Error::Failed(where + ec.message());
    }
    s->socket_.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec) return util::Error::Failed(where + ec.message());
    auto local = s->socket_.local_endpoint(ec);
    if (ec) return util::Error::Failed(where + ec.message());
    // Read back from the bound socket, so port 0 yields the port the system chose.
    s->localPort_ = local.port();
    s->open_ = true;
    return s;
}

void UdpSocket::StartReceiving(DatagramHandler onDatagram, ErrorHandler onError,
                               std::shared_ptr<DatagramLimiter> limiter) {
    {
        util::MutexLock lock(mu_);
        onDatagram_ = std::move(onDatagram);
        onError_ = std::move(onError);
        limiter_ = std::move(limiter);
    }
    receiveNext();
}

void UdpSocket::receiveNext() {
    util::MutexLock lock(mu_);
    if (!open_) return;
    socket_.async_receive_from(
        asio::buffer(buf_), from_,
        [self = shared_from_this()](const error_code& ec, std::size_t n) { self->onReceive(ec, n); });
}

void UdpSocket::onReceive(const error_code& ec, std::size_t n) {
    // A receive aborted by Close completes with an error; checking open_ first keeps it from
    // reaching onError and from queuing another.
    if (!open_) return;
    // Only one receive is outstanding, so the buffer and sender stay ours until receiveNext.
    if (ec) {
        guarded("UDP读取异常", [&] {
            if (onError_) onError_(ec);
        });
    } else if (limiter_ && from_.address().is_v4()) {
        const auto verdict =
            limiter_->Admit(from_.address().to_v4().to_uint(), std::chrono::steady_clock::now());
        // A refused datagram is dropped without a log line. Only RefuseFirst arms the delayed
        // report, so a flood sets one timer per interval.
        if (verdict == DatagramLimiter::Verdict::Take) {
            handleDatagram(n);
        } else if (verdict == DatagramLimiter::Verdict::RefuseFirst) {
            guarded("UDP处理异常", [&] { reportRefusedLater(); });
        }
    } else {
        handleDatagram(n);
    }
    receiveNext();
}

void UdpSocket::handleDatagram(std::size_t n) {
    // n is at most maxSize+1; e.g. with 1024, a 2000-byte datagram gives n = 1025 and is passed on
    // as 1024 bytes marked oversized. A datagram of exactly 1024 bytes is not oversized.
    bool oversized = n > maxSize_;
    std::string data(buf_.data(), oversized ? maxSize_ : n);
    // Copied because the next receive overwrites from_.
    udp::endpoint from = from_;
    guarded("UDP处理异常", [&] {
        if (onDatagram_) onDatagram_(std::move(data), oversized, from);
    });
}

// One line for all that the interval refused, at its end: a flood leaves a line per interval.
void UdpSocket::reportRefusedLater() {
    // The timer holds itself and the limiter, so it still reports after the socket is gone.
    auto timer = std::make_shared<asio::steady_timer>(io_, limiter_->options().reportInterval);
    timer->async_wait([timer, limiter = limiter_, port = localPort_](const error_code&) {
        guarded("UDP处理异常", [&] {
            const std::size_t refused = limiter->TakeRefused();
            if (refused == 0) return;
            logger::Warn("UDP请求过多，已丢弃",
                         util::Json{{"port", port},
                                    {"dropped", refused},
                                    {"within", util::FormatDuration(limiter->options().reportInterval)}});
        });
    });
}

void UdpSocket::SendTo(std::string data, const udp::endpoint& to, std::chrono::milliseconds timeout,
                       SendHandler done) {
    auto op = std::make_shared<SendOp>(io_);
    op->data = std::move(data);
    auto self = shared_from_this();
    util::MutexLock lock(mu_);
    if (!open_) {
        // Posted rather than called, so done never runs inside SendTo or under the socket lock.
        asio::post(op->strand, [done = std::move(done)] {
            guarded("UDP发送异常", [&] { done(asio::error::bad_descriptor); });
        });
        return;
    }
    if (timeout.count() > 0) {
        op->timer.expires_after(timeout);
        op->timer.async_wait([self, op](const error_code& ec) {
            // finished covers a completion that ran on the strand just before the timer's cancel
            // arrived.
            if (ec || op->finished) return;
            op->timedOut = true;
            // The socket lock keeps the socket open while its pending send is cancelled.
            util::MutexLock lock(self->mu_);
            if (self->open_) op->cancel.emit(asio::cancellation_type::terminal);
        });
    }
    socket_.async_send_to(
        asio::buffer(op->data), to,
        asio::bind_cancellation_slot(
            op->cancel.slot(),
            asio::bind_executor(op->strand, [self, op, done = std::move(done)](error_code ec, std::size_t) {
                op->finished = true;
                op->timer.cancel();
                // A send aborted by its own timeout reports timed_out; one aborted by Close stays
                // operation_aborted.
                if (ec == asio::error::operation_aborted && op->timedOut) ec = asio::error::timed_out;
                guarded("UDP发送异常", [&] { done(ec); });
            })));
}

void UdpSocket::Close() {
    util::MutexLock lock(mu_);
    // exchange lets only the first caller close the socket.
    if (!open_.exchange(false)) return;
    error_code ec;
    socket_.close(ec);
}

}  // namespace velquon::server::detail
