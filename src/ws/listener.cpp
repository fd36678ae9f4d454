/*
 * Accepts TCP connections and hands each one to StartSession as a WebSocket session, within the
 * connection caps. Start opens and binds the acceptor under the mutex, publishes the bound port
 * and posts the accept loop onto the listener's strand. Each accept gives the new socket a fresh
 * strand of its own, and its completion runs on the listener's strand. There it either pauses on a
 * timer after a resource shortage, or asks the caps for a slot and starts a session. Stop takes
 * the acceptor out under the mutex, then closes it and cancels the timer on the strand, which ends
 * the loop.
 */
#include "ws/listener.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <mutex>

#include "logger/logger.h"
#include "util/net_address.h"
#include "util/thread_annotations.h"
#include "ws/connection.h"
#include "ws/connection_caps.h"
#include "ws/guarded.h"
#include "ws/strand_call.h"

namespace velquon::ws {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Accept failures that pass with time (descriptors or memory run out): accepting again at once
// would only spin.
bool isResourceShortage(const error_code& ec) {
    // ENFILE, the system-wide file table running full, is matched by its raw errno value beside
    // the process-level no_descriptors.
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec.value() == ENFILE;
}

std::string remoteAddressOf(const SessionSocket& socket) {
    error_code ec;
    // A peer that is already gone can make this fail; the result is then an empty address, and
    // Take receives that.
    auto ep = socket.remote_endpoint(ec);
    return ec ? std::string() : util::NormalizeAddress(ep.address().to_string());
}

}  // namespace

// Held by shared_ptr, and every pending handler captures it, so it outlives a WsListener whose
// handlers are still queued.
struct WsListener::Impl : std::enable_shared_from_this<WsListener::Impl> {
    asio::io_context& io;
    IoStrand strand;
    uint16_t configuredPort;
    std::string path;
    WsOptions options;
    std::shared_ptr<WsHandler> handler;

    // The accept loop uses the acceptor it captured, not this field, so handlers on the strand
    // never take the mutex.
    mutable util::Mutex mu;  // guards acceptor creation and the published port
    std::shared_ptr<tcp::acceptor> acceptor GUARDED_BY(mu);
    uint16_t boundPort GUARDED_BY(mu) = 0;

    const std::shared_ptr<ConnectionCaps> caps;
    // Bound to the strand, so its wait handler runs beside the accept handlers and never alongside
    // them.
    asio::steady_timer pauseTimer{strand};

    Impl(asio::io_context& io, uint16_t port, std::string path, WsOptions options,
         std::shared_ptr<WsHandler> h)
        : io(io),
          strand(asio::make_strand(io)),
          configuredPort(port),
          path(std::move(path)),
          options(options),
          handler(std::move(h)),
          caps(std::make_shared<ConnectionCaps>(options.maxConnections, options.maxConnectionsPerAddress,
                                                options.trimAfterClosing, options.waitingGiveWay,
                                                options.unfinishedMessageBytes)) {}

    // Each step runs only if the previous ones succeeded. On any failure the acceptor is closed
    // again, so Start can reopen the same object for the IPv4 fallback. Clearing v6_only lets the
    // "::" socket take IPv4 connections as well.
    static util::Status open(tcp::acceptor& a, const tcp::endpoint& ep, bool dualStack) {
        error_code ec;
        a.open(ep.protocol(), ec);
        if (!ec && dualStack) a.set_option(asio::ip::v6_only(false), ec);
        if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) a.bind(ep, ec);
        if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            error_code ignored;
            a.close(ignored);
            return util::Error::Failed(ec.message());
        }
        return util::Status::Ok();
    }

    void accept(std::shared_ptr<tcp::acceptor> a) {
        // The socket is created on the session's own strand before the accept, so the session
        // needs no second hop.
        IoStrand sessionStrand = asio::make_strand(io);
        a->async_accept(sessionStrand,
                        asio::bind_executor(strand, [self = shared_from_this(), a, sessionStrand](
                                                        error_code ec, SessionSocket s) {
                            // operation_aborted, or an acceptor already closed, means Stop ran;
                            // returning without re-arming ends the loop.
                            if (ec == asio::error::operation_aborted || !a->is_open()) return;
                            // Returning here skips the re-arm below; the pause timer restarts the
                            // loop instead.
                            if (isResourceShortage(ec)) return self->pauseAccepting(a, ec);
                            Guarded(kSessionFault, "accept", [&] {
                                if (!ec) self->admit(sessionStrand, std::move(s));
                            });
                            // Re-armed after a success and after every other accept error, such as
                            // a connection reset before it was accepted.
                            self->accept(a);
                        }));
    }

    void admit(IoStrand sessionStrand, SessionSocket s) {
        auto slot = caps->Take(remoteAddressOf(s));
        // Over a cap: the socket is closed at once, with no HTTP answer.
        if (!slot) {
            error_code ignored;
            s.close(ignored);
            return;
        }
        StartSession(sessionStrand, std::move(s), path, options, handler, std::move(slot));
    }

    void pauseAccepting(std::shared_ptr<tcp::acceptor> a, const error_code& ec) {
        logger::Warn("WebSocket暂停接受连接", util::Json{{"error", ec.message()}});
        // Defaults to 250 ms. A wait error, such as Stop's cancel, or a closed acceptor ends the
        // loop instead of resuming it.
        pauseTimer.expires_after(options.acceptPause);
        pauseTimer.async_wait([self = shared_from_this(), a](error_code wait) {
            if (wait || !a->is_open()) return;
            self->accept(a);
        });
    }
};

WsListener::WsListener(asio::io_context& io, uint16_t port, std::string path, WsOptions options,
                       std::shared_ptr<WsHandler> handler)
    : impl_(std::make_shared<Impl>(io, port, std::move(path), options, std::move(handler))) {}

WsListener::~WsListener() { Stop(); }

util::Status WsListener::Start() {
    util::MutexLock lock(impl_->mu);
    // A second Start while listening changes nothing.
    if (impl_->acceptor) return util::Status::Ok();
    auto a = std::make_shared<tcp::acceptor>(impl_->strand);
    util::Status s;
    if (impl_->options.loopbackOnly) {
        s = Impl::open(*a, tcp::endpoint(asio::ip::address_v4::loopback(), impl_->configuredPort), false);
        // Loopback-only has no fallback; its bind failure is returned as is.
        if (!s) return s;
    } else {
        s = Impl::open(*a, tcp::endpoint(asio::ip::address_v6::any(), impl_->configuredPort), true);
    }
    // The dual-stack bind can fail, for example where IPv6 is unavailable. The same acceptor,
    // closed by open, is then tried on 0.0.0.0.
    if (!s) {
        util::Status v4 =
            Impl::open(*a, tcp::endpoint(asio::ip::address_v4::any(), impl_->configuredPort), false);
        // When both attempts fail with the same text, the first status is kept; otherwise the IPv4
        // one is returned.
        if (!v4) return s.message() == v4.message() ? s : v4;
    }
    error_code ec;
    // With a configured port of 0, this reads the port the system chose. If local_endpoint fails,
    // the default endpoint yields 0.
    impl_->boundPort = a->local_endpoint(ec).port();
    impl_->acceptor = a;
    // The loop starts on the strand, not on the caller's thread.
    asio::post(impl_->strand, [impl = impl_, a] { impl->accept(a); });
    return util::Status::Ok();
}

void WsListener::Stop() {
    std::shared_ptr<tcp::acceptor> a;
    {
        util::MutexLock lock(impl_->mu);
        a = std::move(impl_->acceptor);
        impl_->boundPort = 0;
    }
    if (!a) return;
    // Returns true only because CallOnStrand needs a value to wrap in its optional.
    auto close = [a, impl = impl_] {
        error_code ignored;
        a->close(ignored);
        impl->pauseTimer.cancel();
        return true;
    };
    // When the io_context is stopped or not running within the bound, the close runs on the
    // calling thread instead.
    if (!CallOnStrand(impl_->io, impl_->strand, close)) close();
}

bool WsListener::IsListening() const {
    util::MutexLock lock(impl_->mu);
    return impl_->acceptor != nullptr;
}

uint16_t WsListener::Port() const {
    util::MutexLock lock(impl_->mu);
    return impl_->acceptor ? impl_->boundPort : impl_->configuredPort;
}

}  // namespace velquon::ws
