/*
 * Measures the load program's own floor, with no controller in the path. RunSelfTest binds a
 * loopback listener and forks a sender child that accepts every PC connection. The parent then
 * drives three phases by writing one-byte commands down a pipe: registration rounds answered with
 * one fixed frame, pushes at a fixed rate, and a burst sent from four threads. For each phase the
 * parent counts what its Worker threads received and samples CPU time, its own and the child's, to
 * derive figures per message. The child never returns; the parent ends it after closing the pipe.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "run.h"
#include "support/child_process.h"
#include "support/proc_stats.h"
#include "util/json.h"
#include "workers.h"

namespace velquon::load {

using namespace std::chrono_literals;
using velquon::util::Json;

namespace {

// The sender, in a child forked before any thread exists: accepts the N connections, then writes
// B pre-encoded AC_STATUS_PUSH frames to each room's K connections (rooms in turn, F frames per
// write), from four threads, as fast as the receivers take them. It costs the load program nothing.
constexpr std::size_t kSenderThreads = 4;

// A plain answerer's loop: reads the PCs' frames on its share of the connections and answers each
// with one fixed frame, until stop is set. A frame is counted whole by its header; nothing is parsed.
void answerFrames(const std::vector<int>& fds, const std::string& answer, const std::atomic<bool>& stop) {
    // Each answerer thread has its own epoll set. A connection's index goes in data.u64, so an
    // event leads back to both its fd and its pending buffer.
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    // pending[i] keeps the bytes of a partial frame on connection i from one read to the next.
    std::vector<std::string> pending(fds.size());
    for (std::size_t i = 0; i < fds.size(); i++) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &e);
    }
    epoll_event events[256];
    char buf[4096];
    while (!stop) {
        // The 20 ms timeout lets the stop flag be seen even while no connection is readable.
        const int k = ::epoll_wait(ep, events, 256, 20);
        for (int j = 0; j < k; j++) {
            const std::size_t i = events[j].data.u64;
            const ssize_t n = ::read(fds[i], buf, sizeof buf);
            // On EOF or a read error, the fd leaves the set and its pending bytes are left where
            // they are.
            if (n <= 0) {
                ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
                continue;
            }
            std::string& in = pending[i];
            in.append(buf, static_cast<std::size_t>(n));
            for (;;) {
                if (in.size() < 2) break;
                // The low 7 bits of the second byte give the length, and 126 means a 16-bit length
                // follows. For example, bytes 0x81 0xFE 0x01 0x2C give len 300 with the mask bit
                // set, so the header is 4 + 4 = 8 bytes and the whole frame needs 308.
                std::size_t len = static_cast<unsigned char>(in[1]) & 0x7F, head = 2;
                if (len == 126) {
                    if (in.size() < 4) break;
                    len = (static_cast<std::size_t>(static_cast<unsigned char>(in[2])) << 8) |
                          static_cast<unsigned char>(in[3]);
                    head = 4;
                } else if (len == 127) {
                    break;  // the PCs never send one this long
                }
                // A masked frame carries a four-byte key after the length, so the payload starts
                // later.
                if (static_cast<unsigned char>(in[1]) & 0x80) head += 4;
                // A frame not yet whole stays in pending until more bytes arrive.
                if (in.size() < head + len) break;
                // One answer is sent per whole frame, so answers sent equal frames received.
                in.erase(0, head + len);
                ::send(fds[i], answer.data(), answer.size(), MSG_NOSIGNAL);
            }
        }
    }
    ::close(ep);
}

// It waits for command bytes on commandFd: 'a' starts answering the PCs' registrations from two
// threads (as many as the controller's network threads) and 's' stops it; 'r' sends o.ratePushes
// pushes at o.rate a second from one thread, one frame per write (the floor under the controller's
// figure at a fixed rate); 'b' sends the burst.
[[noreturn]] void runSelfTestSender(const Options& o, int listenFd, int commandFd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The io_context only backs the blocking accept and handshake calls; it is never run.
    asio::io_context io;
    // The acceptor adopts the listening fd that was bound before the fork, so connects made by the
    // parent's workers queue in its backlog.
    tcp::acceptor acceptor(io, tcp::v4(), listenFd);
    std::vector<std::unique_ptr<beast::websocket::stream<tcp::socket>>> conns;
    // Blocks until exactly o.n connections are accepted and upgraded. The accept order fixes each
    // connection's index j, which picks its room below.
    for (int i = 0; i < o.n; i++) {
        auto ws = std::make_unique<beast::websocket::stream<tcp::socket>>(acceptor.accept());
        ws->accept();
        conns.push_back(std::move(ws));
    }
    // Connection j is in room j / K; room r gets pushes r, r + R, r + 2R, ...
    auto frame = [&](int seq) {
        // roomNo comes from seq % rooms, matching the room the frame is queued for. currentTemp
        // carries seq, so a receiver can recover the push's sequence number.
        std::string payload = velquon::util::Dump(Json{{"cmd", "AC_STATUS_PUSH"},
                                                       {"roomNo", std::to_string(1001 + seq % o.rooms)},
                                                       {"online", true},
                                                       {"currentTemp", seq},
                                                       {"setTemp", 24},
                                                       {"mode", "cool"},
                                                       {"fanSpeed", "自动"},
                                                       {"power", "on"},
                                                       {"minTemp", 16},
                                                       {"maxTemp", 30},
                                                       {"allowClientControl", true}});
        // 0x81 is FIN plus the text opcode. There is no mask bit, as a server's frames go out.
        std::string f(1, static_cast<char>(0x81));
        // Payloads of 126 bytes or more take the 126 form with a big-endian 16-bit length.
        if (payload.size() < 126) {
            f.push_back(static_cast<char>(payload.size()));
        } else {
            f.push_back(static_cast<char>(126));
            f.push_back(static_cast<char>(payload.size() >> 8));
            f.push_back(static_cast<char>(payload.size() & 0xFF));
        }
        return f + payload;
    };
    // Both values are ceilings. For example, burst 1000 and 30 rooms give perRoom 34; with 8
    // frames per write that makes 5 chunks.
    const int perRoom = (o.burst + o.rooms - 1) / o.rooms;
    const int chunks = (perRoom + o.selfTestFrames - 1) / o.selfTestFrames;
    std::vector<std::vector<std::string>> chunk(static_cast<std::size_t>(o.rooms),
                                                std::vector<std::string>(static_cast<std::size_t>(chunks)));
    // Push seq is the k-th push of room seq % rooms and lands in chunk k / F. For example, seq 65
    // with 30 rooms goes to room 5 as its push 2, in chunk 0 when F is 8.
    for (int seq = 0; seq < o.burst; seq++) {
        const int r = seq % o.rooms, k = seq / o.rooms;
        chunk[static_cast<std::size_t>(r)][static_cast<std::size_t>(k / o.selfTestFrames)] += frame(seq);
    }
    // Rate frames are encoded in advance, so the timed loop only writes.
    std::vector<std::string> rateFrames;
    for (int seq = 0; seq < o.ratePushes; seq++) rateFrames.push_back(frame(seq));
    auto ratePhase = [&] {
        // The period is 1e9 / rate nanoseconds; rate 200 gives 5 ms. The max keeps a zero rate
        // from dividing by zero.
        const auto period = std::chrono::nanoseconds(1000000000LL / std::max(1, o.rate));
        auto next = Clock::now();
        // Sleeping until an advancing deadline keeps a late write from delaying the pushes after
        // it, so the average rate holds.
        for (int seq = 0; seq < o.ratePushes; seq++) {
            std::this_thread::sleep_until(next);
            const std::size_t room = static_cast<std::size_t>(seq % o.rooms);
            const auto& bytes = rateFrames[static_cast<std::size_t>(seq)];
            // A room's connections are [room * machines, (room + 1) * machines), clipped to the
            // number of connections. Write errors are not looked at.
            for (std::size_t j = room * static_cast<std::size_t>(o.machines);
                 j < (room + 1) * static_cast<std::size_t>(o.machines) && j < conns.size(); j++) {
                beast::error_code ec;
                // Writes already-encoded frames straight to the socket, past Beast's framing.
                asio::write(conns[j]->next_layer(), asio::buffer(bytes), ec);
            }
            next += period;
        }
    };
    // The outer loop runs over chunk index, so every connection in the range gets its first chunk
    // before any gets its second. Rooms that got fewer pushes have empty trailing chunks, which
    // are skipped.
    auto blast = [&](std::size_t from, std::size_t to) {
        for (int c = 0; c < chunks; c++) {
            for (std::size_t j = from; j < to; j++) {
                // The room is j / machines, wrapped by % rooms onto the existing rooms.
                const std::string& bytes =
                    chunk[j / static_cast<std::size_t>(o.machines) % static_cast<std::size_t>(o.rooms)]
                         [static_cast<std::size_t>(c)];
                if (bytes.empty()) continue;
                beast::error_code ec;
                asio::write(conns[j]->next_layer(), asio::buffer(bytes), ec);
            }
        }
    };
    auto burst = [&] {
        std::vector<std::thread> senders;
        // per is ceil(connections / 4). With 10 connections per is 3, giving the ranges [0,3),
        // [3,6), [6,9) and [9,10).
        const std::size_t per = (conns.size() + kSenderThreads - 1) / kSenderThreads;
        for (std::size_t t = 0; t < kSenderThreads; t++)
            senders.emplace_back(
                [&, t] { blast(std::min(conns.size(), t * per), std::min(conns.size(), (t + 1) * per)); });
        // burst returns only once all four threads have written everything.
        for (auto& t : senders) t.join();
    };
    // One fixed answer for every registration; its size is a setting of the floor, not the controller's.
    std::string answer;
    {
        // The padding brings the payload to exactly kPlainAnswerBytes: the prefix, then 'x' bytes,
        // then the two closing characters.
        std::string payload = R"({"cmd":"CLIENT_REGISTER_ACK","data":")";
        payload.append(kPlainAnswerBytes - payload.size() - 2, 'x');
        payload += "\"}";
        // The header always uses the 16-bit length form, which is valid only for a payload of 126
        // to 65535 bytes.
        answer = {static_cast<char>(0x81), static_cast<char>(126), static_cast<char>(payload.size() >> 8),
                  static_cast<char>(payload.size() & 0xFF)};
        answer += payload;
    }
    // The flag is set back to false after the join, so a later 'a' can start fresh answerers.
    std::atomic<bool> stopAnswering{false};
    std::vector<std::thread> answerers;
    auto stopAnswerers = [&] {
        stopAnswering = true;
        for (auto& t : answerers) t.join();
        answerers.clear();
        stopAnswering = false;
    };
    // Until the parent ends this process.
    for (char command = 0; ::read(commandFd, &command, 1) == 1;) {
        if (command == 'a') {
            // Connection j goes to thread j % kAnswerThreads, so the threads' fd sets are
            // disjoint.
            for (std::size_t t = 0; t < kAnswerThreads; t++) {
                std::vector<int> fds;
                for (std::size_t j = t; j < conns.size(); j += kAnswerThreads)
                    fds.push_back(conns[j]->next_layer().native_handle());
                // The fds are moved into the thread. answer and the flag are captured by reference
                // and outlive the thread, because stopAnswerers joins it.
                answerers.emplace_back([&answer, &stopAnswering, fds = std::move(fds)] {
                    answerFrames(fds, answer, stopAnswering);
                });
            }
        }
        if (command == 's') stopAnswerers();
        // 'r' and 'b' run on this thread, so the next command is read only after the phase has
        // written everything.
        if (command == 'r') ratePhase();
        if (command == 'b') burst();
    }
    // After the pipe closes, the answerers are joined and the child waits to be killed. It never
    // returns into the parent's code after the fork.
    stopAnswerers();
    for (;;) ::pause();
}

}  // namespace

SelfTestFigures RunSelfTest(const Options& o) {
    const uint16_t port = kClientWsPort;
    // The listener is created before the fork so the child inherits it. Its 4096-long backlog
    // holds connects that arrive before the child accepts them.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0)
        Fail("self-test listener: " + std::string(std::strerror(errno)));
    int command[2];
    if (::pipe2(command, O_CLOEXEC) != 0) Fail("pipe: " + std::string(std::strerror(errno)));
    const pid_t sender = ::fork();
    if (sender < 0) Fail("fork: " + std::string(std::strerror(errno)));
    // The child closes its copy of the write end, so its reads see EOF once the parent closes the
    // other copy.
    if (sender == 0) {
        ::close(command[1]);
        runSelfTestSender(o, fd, command[0]);
    }
    ::close(fd);
    ::close(command[0]);
    // Sends one command byte; a failed write means the child has exited.
    auto order = [&](char c) {
        if (::write(command[1], &c, 1) != 1) Fail("self-test: the sender is gone");
    };

    std::vector<std::unique_ptr<Worker>> workers;
    // PCs are dealt out round-robin, PC i to worker i % threads.
    for (int t = 0; t < o.threads; t++) workers.push_back(std::make_unique<Worker>());
    for (int i = 0; i < o.n; i++) {
        auto pc = std::make_unique<Pc>();
        Worker& w = *workers[static_cast<std::size_t>(i % o.threads)];
        pc->worker = &w;
        pc->index = i;
        w.pcs.push_back(std::move(pc));
    }
    for (auto& w : workers) w->start();
    // Sums one atomic counter across workers, read from the main thread.
    auto total = [&](auto field) {
        long s = 0;
        for (const auto& w : workers) s += field(*w);
        return s;
    };
    for (auto& w : workers) w->connectAll(port);
    // Waits up to 60 s for every PC to open or fail. Any PC left unopened aborts the self-test.
    const auto connectBy = Clock::now() + 60s;
    while (total([](const Worker& w) { return long(w.opened + w.failed); }) < o.n && Clock::now() < connectBy)
        std::this_thread::sleep_for(1ms);
    if (total([](const Worker& w) { return long(w.opened); }) < o.n)
        Fail("self-test: connections did not open");
    std::this_thread::sleep_for(300ms);  // the receivers' last handshakes complete
    // Waits until `expected` more pushes have arrived or none came for 5 s.
    auto await = [&](long expected) {
        // base is taken first, so only pushes arriving after this call are counted.
        const long base = total([](const Worker& w) { return long(w.pushes); });
        const auto deadline = Clock::now() + 120s;
        auto lastChange = Clock::now();
        long seen = 0;
        // Stops when expected is reached, after 120 s in all, or after 5 s with no new push. It
        // returns what was seen, which may be short of expected.
        while (seen < expected && Clock::now() < deadline && Clock::now() - lastChange < 5s) {
            std::this_thread::sleep_for(1ms);
            long now = total([](const Worker& w) { return long(w.pushes); }) - base;
            if (now != seen) seen = now, lastChange = Clock::now();
        }
        return seen;
    };
    SelfTestFigures f;
    // Registration rounds against the plain answerer, as the load drives the controller's.
    order('a');
    // The child's CPU time across the rounds, divided by the acks received, gives microseconds per
    // answer.
    double answer0 = testing::CpuMicros(sender);
    // The window is split among workers: window 64 with 4 threads gives 16 each, and never less
    // than 1.
    const int perWorker = std::max(1, o.window / o.threads);
    for (int round = 0; round < o.regRounds; round++) {
        // Acks are cleared before each round is posted, so the wait below counts this round's acks
        // only.
        for (auto& w : workers) w->acks = 0;
        for (auto& w : workers) w->startRound(round, perWorker);
        const auto by = Clock::now() + 60s;
        // A round ends when all n PCs have acks or after 60 s. Whatever acks came by then are
        // added.
        while (total([](const Worker& w) { return long(w.acks); }) < o.n && Clock::now() < by)
            std::this_thread::sleep_for(1ms);
        f.answers += total([](const Worker& w) { return long(w.acks); });
    }
    f.answersExpected = static_cast<long>(o.regRounds) * o.n;
    f.answerCpuUs =
        f.answers > 0 ? (testing::CpuMicros(sender) - answer0) / static_cast<double>(f.answers) : 0;
    // The answerers are joined before the pushes, so their threads are not in the child's CPU
    // figures that follow.
    order('s');

    // Each push reaches one room's machines connections, so ratePushes × machines deliveries are
    // expected.
    f.rateExpected = static_cast<long>(o.ratePushes) * o.machines;
    double sender0 = testing::CpuMicros(sender);
    order('r');
    f.rateDelivered = await(f.rateExpected);
    f.senderCpuUsRate = f.rateDelivered > 0
                            ? (testing::CpuMicros(sender) - sender0) / static_cast<double>(f.rateDelivered)
                            : 0;

    // Clears the per-sequence counters the rate phase used, and sizes them to the burst so each
    // burst seq has a slot.
    for (auto& w : workers) w->resetDeliveries(static_cast<std::size_t>(o.burst));
    // This process's CPU time across the burst gives the receiving cost per message.
    const double cpu0 = SelfCpuMicros();
    sender0 = testing::CpuMicros(sender);
    f.expected = static_cast<long>(o.burst) * o.machines;
    order('b');
    await(f.expected);
    const double cpu = SelfCpuMicros() - cpu0;
    const double senderCpu = testing::CpuMicros(sender) - sender0;
    // Each worker's delivery state is read on its io thread through sync. first is the earliest
    // firstPush, and last is the latest final delivery of any seq.
    Clock::time_point first = Clock::time_point::max(), last{};
    for (auto& w : workers) {
        w->sync([&] {
            if (w->pushes > 0) first = std::min(first, w->firstPush);
            for (const auto& t : w->deliveries.last) last = std::max(last, t);
            for (uint32_t c : w->deliveries.count) f.delivered += c;
        });
    }
    // For example, 30,000 deliveries over 0.5 s from first to last give 60,000 messages a second.
    const double seconds = f.delivered > 0 ? std::chrono::duration<double>(last - first).count() : 0;
    f.messagesPerSecond = seconds > 0 ? static_cast<double>(f.delivered) / seconds : 0;
    f.cpuUsPerMessage = f.delivered > 0 ? cpu / static_cast<double>(f.delivered) : 0;
    f.senderCpuUsBurst = f.delivered > 0 ? senderCpu / static_cast<double>(f.delivered) : 0;
    // Workers stop before the pipe closes. Closing it lets the child's command loop end before
    // StopChild waits for it.
    for (auto& w : workers) w->stop();
    ::close(command[1]);
    testing::StopChild(sender, kStopBound);
    return f;
}

}  // namespace velquon::load
