// Bytes after the upgrade through the frame reader: the first byte picks the message cap, the
// second whose frames they are (its top bit: a server's, unmasked), whether a budget of half the cap
// holds the unfinished messages (its next bit) and where they are cut into reads. The reader must
// take any input without overrunning it, keep every message within the cap, and report the same
// events however the reads cut the bytes; with a budget it never charges more than the budget has
// and gives back all it took.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ws/frames.h"

using velquon::ws::FrameReader;
using velquon::ws::FrameSender;
using velquon::ws::MessageBudget;

namespace {

struct Seen {
    FrameReader::Event event;
    std::string payload;
    int code;
    bool operator==(const Seen& o) const {
        return event == o.event && payload == o.payload && code == o.code;
    }
};

std::vector<Seen> read(const uint8_t* data, size_t size, size_t cap, FrameSender sender, size_t step,
                       MessageBudget* budget) {
    FrameReader reader(cap, sender);
    if (budget) reader.SetBudget(budget);
    std::vector<Seen> seen;
    size_t at = 0;
    while (at < size) {
        const size_t end = step == 0 ? size : std::min(size, at + step);
        while (at < end) {
            size_t used = 0;
            const auto e = reader.Feed(data + at, end - at, used);
            if (used > end - at) std::abort();
            if (budget && budget->Used() > budget->Limit()) std::abort();
            at += used;
            switch (e) {
                case FrameReader::Event::NeedMore:
                    if (at != end) std::abort();
                    break;
                case FrameReader::Event::Message: {
                    std::string m = reader.TakeMessage();
                    if (m.size() > cap) std::abort();
                    seen.push_back({e, std::move(m), 0});
                    break;
                }
                case FrameReader::Event::Ping:
                case FrameReader::Event::Pong:
                    if (reader.Control().size() > 125) std::abort();
                    seen.push_back({e, std::string(reader.Control()), 0});
                    break;
                case FrameReader::Event::Close:
                    seen.push_back({e, std::string(reader.Control()), reader.CloseCode()});
                    return seen;
                case FrameReader::Event::Fail:
                    seen.push_back({e, {}, reader.FailCode()});
                    return seen;
            }
        }
    }
    return seen;
}

std::vector<Seen> run(const uint8_t* data, size_t size, size_t cap, FrameSender sender, size_t step,
                      bool withBudget) {
    MessageBudget budget(cap / 2 + 1);
    std::vector<Seen> seen = read(data, size, cap, sender, step, withBudget ? &budget : nullptr);
    if (budget.Used() != 0) std::abort();
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t cap = 1 + static_cast<size_t>(data[0]) * 64;
    const FrameSender sender = (data[1] & 0x80) ? FrameSender::Server : FrameSender::Client;
    const bool withBudget = (data[1] & 0x40) != 0;
    const size_t step = (data[1] & 0x3f) % 17;
    data += 2;
    size -= 2;
    if (run(data, size, cap, sender, 0, withBudget) !=
        run(data, size, cap, sender, step == 0 ? 1 : step, withBudget))
        std::abort();
    return 0;
}
