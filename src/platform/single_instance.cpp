/*
 * Implements the one-per-machine guard on a Linux abstract Unix stream socket. Acquire binds the
 * name; when the name is taken, activateHolder connects to the holder, checks the holder's user
 * with SO_PEERCRED and sends the activation token. A holder that calls Listen runs listen() on its
 * own thread. It accepts connections, checks each peer's user and reads the token through
 * readToken before calling onActivate. An eventfd serves as the wake signal: Release writes to it
 * so the listener's polls return, joins the thread, then closes both descriptors. The destructor
 * calls Release.
 */
#include "platform/single_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

namespace velquon::platform {

namespace {

// How long one connection may take to send its token: a silent peer holds up later ones this long.
constexpr auto kTokenWait = std::chrono::milliseconds(500);

// An abstract address: a leading zero byte, then the name without a terminator.
socklen_t abstractAddress(const std::string& name, sockaddr_un& addr) {
    // Zeroing leaves sun_path[0] as the zero byte that marks the address as abstract.
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The name is cut to fit in the bytes after that leading zero.
    std::size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, name.data(), n);
    // The length counts only the bytes used. Abstract names match on every byte up to the given
    // length, so passing sizeof addr would make trailing zeros part of the name. A 10-byte name
    // gives offsetof(sun_path) + 11.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The user of the process at the other end of a connected Unix socket.
bool peerUser(int fd, ucred& cred) {
    socklen_t len = sizeof cred;
    // Succeeds only when the kernel filled the whole structure.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred;
}

}  // namespace

SingleInstance::SingleInstance(std::string name) : name_(std::move(name)) {}

SingleInstance::~SingleInstance() { Release(); }

SingleInstance::Outcome SingleInstance::Acquire() {
    sockaddr_un addr;
    socklen_t len = abstractAddress(name_, addr);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_ = errnoText("socket");
        return Outcome::NoGuard;
    }
    // An abstract name exists only while a socket is bound to it, so a holder that died leaves
    // nothing behind to clean up.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        int err = errno;
        ::close(fd);
        // errno is saved before close, which may change it. EADDRINUSE means another process holds
        // the name.
        if (err == EADDRINUSE) return activateHolder();
        errno = err;
        error_ = errnoText("bind");
        return Outcome::NoGuard;
    }
    if (::listen(fd, 8) != 0) {
        // The name stays taken as long as the socket is open, which is what guards.
        error_ = errnoText("listen");
    }
    // The socket stays open until Release; Listen needs it, and it is what keeps the name taken.
    fd_ = fd;
    return Outcome::First;
}

SingleInstance::Outcome SingleInstance::activateHolder() {
    sockaddr_un addr;
    socklen_t len = abstractAddress(name_, addr);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_ = errnoText("socket");
        return Outcome::NotReached;
    }
    // A one-second send time-out, so a holder that accepted but reads nothing cannot stall this
    // start for long.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        error_ = errnoText("connect");
        ::close(fd);
        return Outcome::NotReached;
    }
    ucred holder{};
    if (!peerUser(fd, holder)) {
        error_ = errnoText("SO_PEERCRED");
        ::close(fd);
        return Outcome::NotReached;
    }
    // Compared with this process's effective user, the same test the holder applies to its peers.
    if (holder.uid != ::geteuid()) {
        error_ = "the single-instance guard " + name_ + " is held by a process of another user (uid " +
                 std::to_string(holder.uid) + ", pid " + std::to_string(holder.pid) + ")";
        ::close(fd);
        return Outcome::HeldByOtherUser;
    }
    std::string_view token = kActivationToken;
    // MSG_NOSIGNAL turns a holder that already closed into an EPIPE error instead of a SIGPIPE
    // that would end this process. A short send counts as not reached.
    const ssize_t sent = ::send(fd, token.data(), token.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(token.size())) error_ = errnoText("send");
    ::close(fd);
    return sent == static_cast<ssize_t>(token.size()) ? Outcome::AlreadyRunning : Outcome::NotReached;
}

void SingleInstance::Listen(std::function<void()> onActivate) {
    // Works only after First, and only once: with no guard, or with a listener already running,
    // the call does nothing. If eventfd fails, no listener runs and onActivate is never called.
    if (fd_ < 0 || listener_.joinable()) return;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return;
    onActivate_ = std::move(onActivate);
    // The thread uses this object; Release, and through it the destructor, joins it before any
    // member goes away.
    listener_ = std::thread([this] { listen(); });
}

void SingleInstance::Release() {
    // Writing to the eventfd makes it readable, so the listener's poll returns. The result is
    // ignored because any nonzero counter wakes it.
    if (listener_.joinable()) {
        uint64_t one = 1;
        (void)::write(wakeFd_, &one, sizeof one);
        listener_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void SingleInstance::listen() {
    for (;;) {
        // The wake descriptor is in every poll, so Release never waits for a connection to arrive.
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on the wake descriptor ends the loop, even when connections are pending.
        if (fds[1].revents != 0) return;
        // An error or hang-up on the listening socket without POLLIN ends the listener.
        if ((fds[0].revents & POLLIN) == 0) {
            if (fds[0].revents != 0) return;
            continue;
        }
        // The connection is non-blocking, so readToken's recv never blocks; its waits go through
        // poll with a deadline.
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) {
            // Out of descriptors: wait a little rather than spin on a connection we cannot take.
            if (errno == EMFILE || errno == ENFILE) ::poll(fds + 1, 1, 100);
            continue;
        }
        ucred peer{};
        // Another user's process may knock; only this user's starts are taken.
        bool activate = peerUser(conn, peer) && peer.uid == ::geteuid() && readToken(conn);
        ::close(conn);
        // Runs on the listener thread; no other connection is accepted until it returns.
        if (activate && onActivate_) onActivate_();
    }
}

// Reads at most one byte more than the token, until the peer ends or the wait is over.
bool SingleInstance::readToken(int fd) {
    std::string_view token = kActivationToken;
    char buf[64];
    static_assert(sizeof buf > kActivationToken.size());
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + kTokenWait;
    for (;;) {
        // Asks for at most one byte more than the rest of the token, so a single extra byte is
        // enough to reject. The 17-byte token gives at most 18 reads into the 64-byte buffer.
        ssize_t n = ::recv(fd, buf + got, token.size() + 1 - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            if (got > token.size()) return false;
            continue;
        }
        // The peer closed: what arrived so far is compared.
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // No data yet: the wait runs until 500 ms after the first read attempt.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        pollfd w{wakeFd_, POLLIN, 0};
        pollfd both[2] = {p, w};
        // A poll time-out or new data loops back to recv, which ends the loop once the deadline is
        // past. A wake from Release rejects the connection at once.
        if (::poll(both, 2, static_cast<int>(left.count())) > 0 && both[1].revents != 0) return false;
    }
    // A peer that sends the whole token without closing is still accepted, but only once the
    // deadline passes. activateHolder closes right after sending, so its token is compared as soon
    // as the close arrives.
    return std::string_view(buf, got) == token;
}

}  // namespace velquon::platform
