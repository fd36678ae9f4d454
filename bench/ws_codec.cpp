// Micro-benchmarks of WebSocket framing: our frame reader and writer against Beast's WebSocket
// stream on the same frames, for a server reading its clients' masked frames and a client reading
// its server's, and both writing. The bytes come from and go to memory, so what is measured is the
// framing alone. The instruction counts in bench/README.md come from these, each benchmark on its
// own under
//   valgrind --tool=callgrind --toggle-collect='*Round*' bin/bench_ws_codec --benchmark_filter=...
// with VELQUON_BENCH_ROUNDS=1, which prints the rounds called; the instructions divided by them
// and by the messages of a round are the figures.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ws/frames.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using velquon::ws::FrameInput;
using velquon::ws::FrameReader;
using velquon::ws::FrameSender;

// Message sizes of one round: the small JSON messages both sides send most (a request, a state
// report, a push), and now and then a device list or a full state.
const std::vector<std::size_t> kSmall = {180};
const std::vector<std::size_t> kMixed = {60, 180, 180, 450, 180, 1200, 180, 6000, 180, 40000};
constexpr std::size_t kRoundMessages = 200;

// The rounds run, told at exit for the instruction counts.
struct Rounds {
    std::size_t n = 0;
    ~Rounds() {
        if (std::getenv("VELQUON_BENCH_ROUNDS")) std::fprintf(stderr, "rounds: %zu\n", n);
    }
} g_rounds;

const std::vector<std::size_t>& sizesOf(int64_t workload) { return workload == 0 ? kSmall : kMixed; }

std::string payload(std::size_t n, std::size_t seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
    return s;
}

std::vector<std::string> messages(int64_t workload) {
    const auto& sizes = sizesOf(workload);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kRoundMessages; i++) out.push_back(payload(sizes[i % sizes.size()], i));
    return out;
}

// One round of frames as the sender puts them on the wire: binary frames (Beast checks text
// frames for UTF-8, which our peers' messages are not held to), masked when a client sends them.
std::string wire(const std::vector<std::string>& texts, FrameSender sender) {
    std::string out;
    for (const auto& t : texts) {
        unsigned char header[velquon::ws::kMaxFrameHeader];
        unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
        const bool masked = sender == FrameSender::Client;
        const std::size_t n =
            velquon::ws::EncodeFrameHeader(0x2, t.size(), header, true, masked ? key : nullptr);
        out.append(reinterpret_cast<const char*>(header), n);
        std::string p = t;
        if (masked) velquon::ws::MaskPayload(p.data(), p.size(), key);
        out += p;
    }
    return out;
}

// A byte stream over memory for Beast's stream: reads take from `in` (at most what was asked),
// writes count their bytes; during the opening handshake a client's request is answered.
class MemoryStream {
public:
    using executor_type = asio::io_context::executor_type;

    explicit MemoryStream(asio::io_context& io) : executor_(io.get_executor()) {}
    executor_type get_executor() noexcept { return executor_; }

    std::string in;
    std::size_t at = 0;
    std::size_t written = 0;
    std::size_t reads = 0;
    bool answerHandshake = false;

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        reads++;
        if (at == in.size()) {
            ec = asio::error::eof;
            return 0;
        }
        const std::size_t n = asio::buffer_copy(buffers, asio::buffer(in.data() + at, in.size() - at));
        at += n;
        ec = {};
        return n;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, error_code& ec) {
        const std::size_t n = asio::buffer_size(buffers);
        if (answerHandshake) {
            std::string request(n, '\0');
            asio::buffer_copy(asio::buffer(request), buffers);
            const std::string field = "Sec-WebSocket-Key: ";
            const std::size_t k = request.find(field) + field.size();
            const std::string key = request.substr(k, request.find("\r\n", k) - k);
            in = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
                 "Sec-WebSocket-Accept: " +
                 velquon::ws::WebSocketAcceptKey(key) + "\r\n\r\n";
            at = 0;
            answerHandshake = false;
        }
        written += n;
        ec = {};
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        error_code ec;
        return write_some(buffers, ec);
    }

private:
    executor_type executor_;
};

void teardown(beast::role_type, MemoryStream&, error_code& ec) { ec = {}; }

// Beast's stream, opened as a server (an upgrade request read and answered) or as a client.
struct BeastSide {
    asio::io_context io;
    websocket::stream<MemoryStream> ws{io};
    beast::flat_buffer buffer;

    explicit BeastSide(FrameSender reads) {
        ws.read_message_max(std::size_t{32} << 20);
        if (reads == FrameSender::Client) {
            ws.next_layer().in =
                "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
            ws.accept();
        } else {
            ws.next_layer().answerHandshake = true;
            ws.handshake("127.0.0.1", "/ws");
        }
        ws.binary(true);
    }
};

// The reads of one round of frames; answers the bytes of the messages read.
__attribute__((noinline)) std::size_t beastReadRound(BeastSide& side, const std::string& bytes) {
    g_rounds.n++;
    MemoryStream& s = side.ws.next_layer();
    s.in = bytes;
    s.at = 0;
    std::size_t got = 0;
    for (std::size_t i = 0; i < kRoundMessages; i++) {
        side.buffer.clear();
        got += side.ws.read(side.buffer);
    }
    return got;
}

// The reading side of a connection of ours: reads of Step bytes, longer payloads straight into
// the message, as the sessions read.
template <std::size_t Step>
struct OurSide {
    FrameInput<Step> input;
    std::size_t reads = 0;
    explicit OurSide(FrameSender from) : input(std::size_t{32} << 20, from) {}
};

template <std::size_t Step>
__attribute__((noinline)) std::size_t ourReadRound(OurSide<Step>& side, const std::string& bytes) {
    g_rounds.n++;
    std::size_t at = 0;
    std::size_t got = 0;
    std::size_t messages = 0;
    while (messages < kRoundMessages) {
        FrameReader::Event e = side.input.Next();
        if (e == FrameReader::Event::NeedMore) {
            auto [into, room] = side.input.ReadBuffer();
            const std::size_t n = std::min(room, bytes.size() - at);
            std::memcpy(into, bytes.data() + at, n);
            at += n;
            side.reads++;
            e = side.input.Commit(n);
        }
        if (e == FrameReader::Event::Message) {
            got += side.input.Reader().TakeMessage().size();
            messages++;
        } else if (e != FrameReader::Event::NeedMore) {
            std::abort();
        }
    }
    return got;
}

void BM_ReadBeast(benchmark::State& state) {
    const auto from = state.range(0) == 0 ? FrameSender::Client : FrameSender::Server;
    const std::string bytes = wire(messages(state.range(1)), from);
    BeastSide side(from);
    std::size_t reads = 0;
    for (auto _ : state) {
        side.ws.next_layer().reads = 0;
        benchmark::DoNotOptimize(beastReadRound(side, bytes));
        reads += side.ws.next_layer().reads;
    }
    state.SetItemsProcessed(state.iterations() * kRoundMessages);
    state.counters["reads/msg"] =
        static_cast<double>(reads) / static_cast<double>(state.iterations() * kRoundMessages);
}

// The servers read in steps of 256 bytes, the backend link in steps of 4096.
void BM_ReadOurs(benchmark::State& state) {
    const auto from = state.range(0) == 0 ? FrameSender::Client : FrameSender::Server;
    const std::string bytes = wire(messages(state.range(1)), from);
    std::size_t reads = 0;
    auto run = [&](auto& side) {
        for (auto _ : state) {
            side.reads = 0;
            benchmark::DoNotOptimize(ourReadRound(side, bytes));
            reads += side.reads;
        }
    };
    if (from == FrameSender::Client) {
        OurSide<256> side(from);
        run(side);
    } else {
        OurSide<4096> side(from);
        run(side);
    }
    state.SetItemsProcessed(state.iterations() * kRoundMessages);
    state.counters["reads/msg"] =
        static_cast<double>(reads) / static_cast<double>(state.iterations() * kRoundMessages);
}

__attribute__((noinline)) std::size_t beastWriteRound(BeastSide& side,
                                                      const std::vector<std::string>& texts) {
    g_rounds.n++;
    std::size_t n = 0;
    for (const auto& t : texts) n += side.ws.write(asio::buffer(t));
    return n;
}

// A server's writer puts a header before the shared payload (one gather write); a client's masks
// a copy of the payload behind its header, the copy the link owns.
__attribute__((noinline)) std::size_t ourWriteRound(FrameSender writer, const std::vector<std::string>& texts,
                                                    std::string& scratch) {
    g_rounds.n++;
    std::size_t n = 0;
    for (const auto& t : texts) {
        unsigned char header[velquon::ws::kMaxFrameHeader];
        if (writer == FrameSender::Server) {
            n += velquon::ws::EncodeFrameHeader(0x1, t.size(), header);
            benchmark::DoNotOptimize(header);
            n += t.size();
        } else {
            unsigned char key[4];
            velquon::ws::NewMaskKey(key);
            n += velquon::ws::EncodeFrameHeader(0x1, t.size(), header, true, key);
            scratch.assign(t);
            velquon::ws::MaskPayload(scratch.data(), scratch.size(), key);
            benchmark::DoNotOptimize(scratch.data());
            n += scratch.size();
        }
    }
    return n;
}

void BM_WriteBeast(benchmark::State& state) {
    const auto writer = state.range(0) == 0 ? FrameSender::Server : FrameSender::Client;
    const auto texts = messages(state.range(1));
    // A server writes what its clients read, and the other way round.
    BeastSide side(writer == FrameSender::Server ? FrameSender::Client : FrameSender::Server);
    side.ws.text(true);
    for (auto _ : state) benchmark::DoNotOptimize(beastWriteRound(side, texts));
    state.SetItemsProcessed(state.iterations() * kRoundMessages);
}

void BM_WriteOurs(benchmark::State& state) {
    const auto writer = state.range(0) == 0 ? FrameSender::Server : FrameSender::Client;
    const auto texts = messages(state.range(1));
    std::string scratch;
    // The random source's first draw sets it up: not a cost of each frame.
    unsigned char key[4];
    velquon::ws::NewMaskKey(key);
    for (auto _ : state) benchmark::DoNotOptimize(ourWriteRound(writer, texts, scratch));
    state.SetItemsProcessed(state.iterations() * kRoundMessages);
}

// Arguments: the side (0: a server reading or writing, 1: the backend link), the workload (0: small
// messages, 1: mixed sizes).
void sides(benchmark::internal::Benchmark* b) {
    b->ArgNames({"link", "mixed"});
    for (int side : {0, 1})
        for (int workload : {0, 1}) b->Args({side, workload});
}

BENCHMARK(BM_ReadOurs)->Apply(sides);
BENCHMARK(BM_ReadBeast)->Apply(sides);
BENCHMARK(BM_WriteOurs)->Apply(sides);
BENCHMARK(BM_WriteBeast)->Apply(sides);

}  // namespace
