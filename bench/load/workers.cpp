/*
 * Runs one io_context thread per Worker for its share of the PCs. All PC state is touched only in
 * handlers on that thread, while the main thread reads the atomic counters or uses sync. Each PC
 * opens a connection from its own loopback source address and completes Beast's handshake, then
 * reads in a loop. parse splits raw frames, and message counts pushes by sequence number and
 * matches registration acks. A registration round keeps at most window registrations in flight,
 * sending the next one as each ack arrives. Outgoing frames queue in out and go out one
 * async_write at a time.
 */
#include "workers.h"

#include <algorithm>
#include <cstring>

#include "util/json.h"

namespace velquon::load {

using velquon::util::Json;

void Worker::start() {
    // The work guard keeps run from returning while there is nothing to do.
    thread = std::thread([this] { io_.run(); });
}

void Worker::stop() {
    // Dropping the guard and stopping io_ from a posted task lets run return, so the join below
    // completes.
    guard_.reset();
    asio::post(io_, [this] {
        for (auto& pc : pcs) {
            if (pc->ws) {
                beast::error_code ec;
                pc->ws->next_layer().close(ec);
            }
        }
        io_.stop();
    });
    if (thread.joinable()) thread.join();
}

void Worker::connectAll(uint16_t port) {
    // Posted, so each PC's stream is created and used on the io thread.
    asio::post(io_, [this, port] {
        for (auto& pc : pcs) connect(*pc, port);
    });
}

void Worker::startRound(int r, int w) {
    // Round state is reset on the io thread, in order with the previous round's handlers.
    asio::post(io_, [this, r, w] {
        round = r;
        window = std::max(1, w);
        nextToRegister = 0;
        inflight = 0;
        regLatencyUs.clear();
        regLatencyUs.reserve(pcs.size());
        fill();
    });
}

void Worker::resetDeliveries(std::size_t n) {
    std::promise<void> done;
    // The reference captures stay valid because the caller blocks on done until the task has run.
    asio::post(io_, [&] {
        deliveries.resize(n);
        done.set_value();
    });
    done.get_future().wait();
}

void Worker::connect(Pc& pc, uint16_t port) {
    pc.ws = std::make_unique<beast::websocket::stream<tcp::socket>>(io_);
    // Each PC from an address of its own, as in a cafe (the server caps connections per address).
    const unsigned n = nextSource_++;
    beast::error_code bindEc;
    pc.ws->next_layer().open(tcp::v4(), bindEc);
    pc.ws->next_layer().bind(
        tcp::endpoint(
            asio::ip::make_address_v4(asio::ip::address_v4::uint_type((127u << 24) | ((1u << 16) + n + 1))),
            0),
        bindEc);
    pc.ws->next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                      [this, &pc, port](beast::error_code ec) {
                                          // A failure at either the connect or the handshake
                                          // counts once; main waits for opened + failed to reach
                                          // n.
                                          if (ec) return failed++, void();
                                          pc.ws->async_handshake("127.0.0.1:" + std::to_string(port), "/ws",
                                                                 [this, &pc](beast::error_code ec2) {
                                                                     if (ec2) return failed++, void();
                                                                     // Raw reading starts only after the handshake, with
                                                                     // an 8 KiB buffer.
                                                                     pc.open = true;
                                                                     pc.in.resize(8192);
                                                                     opened++;
                                                                     read(pc);
                                                                 });
                                      });
}

void Worker::fill() {
    // A PC that is not open is passed over without taking a slot, since it could never produce an
    // ack.
    while (inflight < window && nextToRegister < pcs.size()) {
        Pc& pc = *pcs[nextToRegister++];
        if (!pc.open) continue;
        register_(pc);
        inflight++;
    }
}

void Worker::register_(Pc& pc) {
    const int i = pc.index;
    Json m{{"cmd", "CLIENT_REGISTER"},
           {"clientId", "load-pc-" + std::to_string(i)},
           {"machineNo", std::to_string(i + 1)},
           {"computerName", "LOAD-PC-" + std::to_string(i + 1)},
           {"ip", "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)}};
    pc.regSent = Clock::now();
    pc.regPending = true;
    sendText(pc, velquon::util::Dump(m));
}

void Worker::appendFrame(std::string& out, uint8_t opcode, std::string_view payload) {
    // FIN plus the opcode. The mask bit (0x80) is always set in the length byte, as a client's
    // frames require.
    out.push_back(static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int s = 7; s >= 0; s--)
            out.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * s)) & 0xFF));
    }
    out.append(4, '\0');  // a zero masking key leaves the payload as it is
    out.append(payload);
}

void Worker::sendText(Pc& pc, std::string_view text) {
    appendFrame(pc.out, 1, text);
    flush(pc);
}

void Worker::flush(Pc& pc) {
    // Only one write is in flight at a time. Frames appended meanwhile wait in out, and the
    // completion's flush sends them.
    if (pc.writing || pc.out.empty() || !pc.open) return;
    pc.writing = true;
    // The swap keeps sending's bytes fixed for the whole async_write while out takes new frames.
    pc.sending.swap(pc.out);
    pc.out.clear();
    asio::async_write(pc.ws->next_layer(), asio::buffer(pc.sending),
                      [this, &pc](beast::error_code ec, std::size_t) {
                          pc.writing = false;
                          pc.sending.clear();
                          // After a write error, queued frames stay in out and are not sent.
                          if (ec) return;
                          flush(pc);
                      });
}

void Worker::read(Pc& pc) {
    // The buffer doubles when full, so a frame longer than the buffer can still arrive whole.
    if (pc.used == pc.in.size()) pc.in.resize(pc.in.size() * 2);
    pc.ws->next_layer().async_read_some(asio::buffer(pc.in.data() + pc.used, pc.in.size() - pc.used),
                                        [this, &pc](beast::error_code ec, std::size_t n) {
                                            if (ec) {
                                                // The open check counts a PC once, even if a close
                                                // frame already counted it.
                                                if (pc.open) closedByPeer++;
                                                pc.open = false;
                                                return;
                                            }
                                            pc.used += n;
                                            parse(pc);
                                            if (pc.open) read(pc);
                                        });
}

void Worker::parse(Pc& pc) {
    std::size_t pos = 0;
    const auto* d = reinterpret_cast<const uint8_t*>(pc.in.data());
    const Clock::time_point now = Clock::now();
    // Server frames are unmasked, so the header is 2, 4 or 10 bytes. A partial frame ends the loop
    // and is kept for the next read.
    while (pc.used - pos >= 2) {
        const uint8_t opcode = d[pos] & 0x0F;
        uint64_t len = d[pos + 1] & 0x7F;
        std::size_t head = 2;
        if (len == 126) {
            if (pc.used - pos < 4) break;
            len = (static_cast<uint64_t>(d[pos + 2]) << 8) | d[pos + 3];
            head = 4;
        } else if (len == 127) {
            if (pc.used - pos < 10) break;
            len = 0;
            for (int i = 0; i < 8; i++) len = (len << 8) | d[pos + 2 + i];
            head = 10;
        }
        if (pc.used - pos < head + len) break;
        std::string_view payload(pc.in.data() + pos + head, len);
        pos += head + len;
        // Continuation frames are handled as messages too. A ping is answered with a pong carrying
        // the same payload. A close marks the PC closed and returns without compacting.
        if (opcode == 1 || opcode == 0) {
            message(pc, payload, now);
        } else if (opcode == 9) {
            appendFrame(pc.out, 10, payload);
            flush(pc);
        } else if (opcode == 8) {
            pc.open = false;
            closedByPeer++;
            return;
        }
    }
    // The unparsed tail moves to the front of the buffer, and used counts only it.
    if (pos > 0) {
        std::memmove(pc.in.data(), pc.in.data() + pos, pc.used - pos);
        pc.used -= pos;
    }
}

void Worker::message(Pc& pc, std::string_view text, Clock::time_point now) {
    static constexpr std::string_view kPush = "\"cmd\":\"AC_STATUS_PUSH\"";
    static constexpr std::string_view kTemp = "\"currentTemp\":";
    // Found by substring, without parsing the JSON. A push counts in pushes even if it carries no
    // sequence number.
    if (text.find(kPush) != std::string_view::npos) {
        if (pushes++ == 0) firstPush = now;
        auto at = text.find(kTemp);
        if (at == std::string_view::npos) return;
        std::size_t seq = 0;
        // Reads the digits after "currentTemp": as the seq, so "currentTemp":42, gives 42. A seq
        // beyond the delivery slots counts only in pushes.
        for (std::size_t i = at + kTemp.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
            seq = seq * 10 + static_cast<std::size_t>(text[i] - '0');
        if (seq < deliveries.count.size()) {
            deliveries.count[seq]++;
            deliveries.last[seq] = std::max(deliveries.last[seq], now);
        }
        return;
    }
    // An ack counts only while a registration is pending, so an extra ack falls through to
    // otherMessages. Each ack frees one window slot, and fill then sends the next registration.
    if (pc.regPending && text.find("\"cmd\":\"CLIENT_REGISTER_ACK\"") != std::string_view::npos) {
        pc.regPending = false;
        regLatencyUs.push_back(std::chrono::duration<double, std::micro>(now - pc.regSent).count());
        acks++;
        inflight--;
        fill();
        return;
    }
    otherMessages++;
}

}  // namespace velquon::load
