/*
 * Sends ICMP echo requests and matches replies over one raw socket, with every mutable piece of
 * state touched only on one strand. Ping checks the address and posts start to the strand; start
 * picks a free sequence, arms a timeout timer, keeps one receive running and sends the packet. A
 * matching reply, the timer or a send error each lead to finish, which uses a per-ping ticket to
 * ignore late callbacks and posts done to the io_context. The pinger and every pending handler
 * share the Impl through shared_ptr, so it outlives the pinger until its last handler has run. The
 * destructor posts shutdown, which closes the socket and answers every pending ping false.
 */
#include "platform/icmp_pinger.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <random>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "platform/icmp.h"

namespace velquon::platform {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Sent as the body of every request; replies are matched without comparing it.
constexpr std::array<std::uint8_t, 16> kPayload = {'v', 'e', 'l', 'q', 'u', 'o', 'n', ' ',
                                                   'e', 'c', 'h', 'o', 0,   1,   2,   3};

// From <linux/icmp.h>, which clashes with <net/if.h> that Asio includes.
constexpr int kIcmpFilterOption = 1;
constexpr int kSolRaw = 255;
constexpr unsigned kIcmpEchoReplyType = 0;
// Asks for 1 MiB; the kernel may grant less.
constexpr int kReceiveBuffer = 1 << 20;

// Distinct identifiers for the pingers of one process; the random base keeps processes apart.
std::uint16_t nextIdentifier() {
    // The base is drawn once per process on first use.
    static const std::uint16_t base = static_cast<std::uint16_t>(std::random_device{}());
    static std::atomic<std::uint16_t> counter{0};
    // 0x9E37 is odd, so multiplying by it is one-to-one modulo 65536: the first 65536 pingers of a
    // process get distinct identifiers before the values repeat.
    return static_cast<std::uint16_t>(base + counter.fetch_add(1) * 0x9E37u);
}

}  // namespace

// Derives from enable_shared_from_this so that timer, send and receive handlers keep the Impl
// alive after the IcmpPinger is gone.
struct IcmpPinger::Impl : std::enable_shared_from_this<Impl> {
    using Strand = asio::strand<asio::io_context::executor_type>;

    // One ping in flight, kept under its sequence number in pending.
    struct Pending {
        Pending(Strand& strand, std::uint32_t addr, std::uint64_t ticket, std::function<void(bool)> done)
            : address(addr), ticket(ticket), timer(strand), done(std::move(done)) {}
        std::uint32_t address;
        // Increases with each ping, so a late callback for an earlier ping that used the same
        // sequence number finds a different ticket and does nothing.
        std::uint64_t ticket;
        asio::steady_timer timer;
        std::function<void(bool)> done;
    };

    // Does not open the socket; the IcmpPinger constructor calls open right after.
    Impl(asio::io_context& io, std::chrono::milliseconds timeout)
        : io(io),
          strand(asio::make_strand(io)),
          socket(strand),
          timeout(timeout),
          identifier(nextIdentifier()) {}

    void open() {
        // The descriptor is made directly so the filter and buffer size are set before it is
        // handed to Asio.
        int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd < 0) {
            logger::Warn("无法打开ICMP原始套接字，ping一律视为无应答",
                         util::Json{{"error", std::error_code(errno, std::generic_category()).message()}});
            return;
        }
        // Let the kernel drop everything but echo replies; the checks in onReceive stay the rule.
        std::uint32_t filter = ~(1u << kIcmpEchoReplyType);
        (void)::setsockopt(fd, kSolRaw, kIcmpFilterOption, &filter, sizeof filter);
        // Replies to a burst of requests arrive together; the default buffer holds only a few hundred.
        int bufferSize = kReceiveBuffer;
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
        error_code ec;
        // On success the socket owns fd; on failure it is closed here.
        socket.assign(asio::ip::icmp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            logger::Warn("无法打开ICMP原始套接字，ping一律视为无应答", util::Json{{"error", ec.message()}});
            return;
        }
        // Left false on either failure, so Ping then answers false at once without going through
        // the strand.
        usable = true;
    }

    // Posted to the io_context instead of called inline, so done never runs in the middle of
    // finish or failAll; a throwing callback is logged rather than let out into io_context::run.
    void deliver(std::function<void(bool)> done, bool answered) {
        if (!done) return;
        asio::post(io, [done = std::move(done), answered] {
            try {
                done(answered);
            } catch (const std::exception& e) {
                logger::Error("ping回调异常", util::Json{{"error", e.what()}});
            } catch (...) {
                logger::Error("ping回调异常");
            }
        });
    }

    // Takes done only when the ping is under way; otherwise done is left for the caller to answer.
    void start(std::uint32_t address, std::function<void(bool)>& done) {
        // After shutdown nothing new is started.
        if (closed) return deliver(std::move(done), false);
        std::optional<std::uint16_t> sequence;
        // Tries at most all 65536 values from nextSequence on; nothing is free only when every
        // sequence number is pending.
        for (int tries = 0; tries <= 0xFFFF; tries++) {
            std::uint16_t candidate = nextSequence++;
            if (!pending.contains(candidate)) {
                sequence = candidate;
                break;
            }
        }
        if (!sequence) return deliver(std::move(done), false);
        std::uint16_t seq = *sequence;
        std::uint64_t ticket = ++lastTicket;

        // std::exchange leaves the caller's done empty, which is how the caller sees it was taken.
        auto entry = std::make_unique<Pending>(strand, address, ticket, std::exchange(done, nullptr));
        entry->timer.expires_after(timeout);
        // A cancel from finish arrives as operation_aborted and is skipped; a timer that fired
        // just before the cancel is stopped by the ticket check in finish.
        entry->timer.async_wait(
            asio::bind_executor(strand, [self = shared_from_this(), seq, ticket](error_code ec) {
                if (ec != asio::error::operation_aborted) self->finish(seq, ticket, false);
            }));
        pending.emplace(seq, std::move(entry));
        // Only one read is outstanding at a time; it serves every pending ping.
        if (!receiving) receive();

        // Held in a shared_ptr captured by the send handler so the bytes stay alive until the send
        // completes.
        auto packet =
            std::make_shared<std::vector<std::uint8_t>>(BuildEchoRequest(identifier, seq, kPayload));
        asio::ip::icmp::endpoint target(asio::ip::address_v4(address), 0);
        // Counted before the send completes, so failed sends are included.
        sent.fetch_add(1);
        socket.async_send_to(asio::buffer(*packet), target,
                             asio::bind_executor(strand, [self = shared_from_this(), packet, seq, ticket](
                                                             error_code ec, std::size_t) {
                                 // A failed send ends the ping as unanswered at once; a successful
                                 // one is left to the reply or the timer.
                                 if (ec) self->finish(seq, ticket, false);
                             }));
    }

    void finish(std::uint16_t seq, std::uint64_t ticket, bool answered) {
        auto it = pending.find(seq);
        // Ignores a callback whose ping has already ended, or whose sequence number now belongs to
        // a newer ticket.
        if (it == pending.end() || it->second->ticket != ticket) return;
        auto entry = std::move(it->second);
        pending.erase(it);
        // Its handler then sees operation_aborted and does nothing.
        entry->timer.cancel();
        deliver(std::move(entry->done), answered);
        // Nothing left to wait for: stop the read so an idle pinger keeps no operation open.
        if (pending.empty() && receiving) {
            error_code ec;
            // The aborted read lands in onReceive, which reads again only if pings are pending by
            // then.
            socket.cancel(ec);
        }
    }

    void receive() {
        // Set before the read is queued so start does not queue a second one.
        receiving = true;
        socket.async_receive(
            asio::buffer(buffer),
            asio::bind_executor(strand, [self = shared_from_this()](error_code ec, std::size_t n) {
                self->onReceive(ec, n);
            }));
    }

    void onReceive(error_code ec, std::size_t n) {
        receiving = false;
        // After shutdown the closed socket's handler ends here.
        if (closed) return;
        if (!ec) {
            auto reply = ParseEchoReply(std::span<const std::uint8_t>(buffer.data(), n));
            // A raw ICMP socket can be handed echo replies meant for other pingers too; the
            // identifier sorts out this pinger's own.
            if (reply && reply->identifier == identifier) {
                auto it = pending.find(reply->sequence);
                // The reply must come from the address that was pinged; any other source leaves
                // the ping to its timer.
                if (it != pending.end() && it->second->address == reply->source) {
                    finish(reply->sequence, it->second->ticket, true);
                }
            }
        } else if (ec != asio::error::operation_aborted) {
            // A raw socket that fails to read would fail again at once; end what waits instead of spinning.
            logger::Warn("ICMP接收失败", util::Json{{"error", ec.message()}});
            failAll();
            return;
        }
        // Also covers a ping started while a cancelled read was still outstanding: receiving was
        // still true then, so start queued no read and this one picks it up.
        if (!pending.empty()) receive();
    }

    void failAll() {
        // Moved out and cleared first, so the map is known empty while the entries are answered.
        auto entries = std::move(pending);
        pending.clear();
        for (auto& [seq, entry] : entries) {
            entry->timer.cancel();
            deliver(std::move(entry->done), false);
        }
    }

    void shutdown() {
        // Closing makes outstanding operations complete with errors; their handlers stop on closed
        // or on the ticket check.
        closed = true;
        error_code ec;
        socket.close(ec);
        failAll();
    }

    asio::io_context& io;
    Strand strand;
    asio::ip::icmp::socket socket;
    const std::chrono::milliseconds timeout;
    const std::uint16_t identifier;
    // Set once in the constructor; read from any thread afterwards.
    bool usable = false;  // written only before the first Ping
    // Atomic because RequestsSent may be called off the strand.
    std::atomic<std::uint64_t> sent{0};

    // Strand state.
    bool closed = false;
    bool receiving = false;
    std::uint16_t nextSequence = 0;
    std::uint64_t lastTicket = 0;
    std::unordered_map<std::uint16_t, std::unique_ptr<Pending>> pending;
    // 65536 bytes holds the largest IPv4 datagram.
    std::array<std::uint8_t, 65536> buffer{};
};

IcmpPinger::IcmpPinger(asio::io_context& io, std::chrono::milliseconds timeout)
    : impl_(std::make_shared<Impl>(io, timeout)) {
    // Opened here, in the constructing thread and so in its network namespace.
    impl_->open();
}

IcmpPinger::~IcmpPinger() {
    // The posted lambda holds its own reference to the Impl; pending pings answer false only if
    // the io_context still runs this and the posted callbacks.
    asio::post(impl_->strand, [self = impl_] { self->shutdown(); });
}

void IcmpPinger::Ping(const std::string& ip, std::function<void(bool answered)> done) {
    auto address = ParseDottedQuad(ip);
    // A bad address or a missing socket is still answered through deliver, so done always runs on
    // the io_context.
    if (!address || !impl_->usable) return impl_->deliver(std::move(done), false);
    asio::post(impl_->strand, [self = impl_, addr = *address, done = std::move(done)]() mutable {
        try {
            // If start throws before taking done, the catch answers false; once done has been
            // taken it is empty, and deliver ignores it.
            self->start(addr, done);
        } catch (const std::exception& e) {
            logger::Error("ping发送异常", util::Json{{"error", e.what()}});
            self->deliver(std::move(done), false);
        }
    });
}

std::chrono::milliseconds IcmpPinger::Timeout() const { return impl_->timeout; }

bool IcmpPinger::Usable() const { return impl_->usable; }

std::uint64_t IcmpPinger::RequestsSent() const { return impl_->sent.load(); }

}  // namespace velquon::platform
