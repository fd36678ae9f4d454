#include "ws/fan_out.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "util/thread_annotations.h"
#include "ws/connection.h"
#include "ws/guarded.h"

namespace velquon::ws {

namespace asio = boost::asio;

struct WsFanOut::Impl : std::enable_shared_from_this<WsFanOut::Impl> {
    struct Item {
        std::shared_ptr<const std::string> message;
        WsSession::Overflow overflow;
        std::vector<std::shared_ptr<WsSession>> sessions;
    };
    struct Lane {
        util::Mutex mu;
        std::vector<Item> pending GUARDED_BY(mu);
        bool scheduled GUARDED_BY(mu) = false;  // a drain is posted or running
    };

    asio::io_context& io;
    std::vector<std::unique_ptr<Lane>> lanes;
    std::atomic<bool> stopped{false};

    // Lanes are one bit each in a start mask.
    static constexpr std::size_t kMaxLanes = 64;

    Impl(asio::io_context& io, std::size_t count) : io(io) {
        for (std::size_t i = 0; i < std::clamp<std::size_t>(count, 1, kMaxLanes); i++)
            lanes.push_back(std::make_unique<Lane>());
    }

    std::size_t laneOf(const WsSession* s) const {
        auto v = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(s));
        v ^= v >> 29;
        v *= 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(v >> 32) % lanes.size();
    }

    void send(std::vector<std::shared_ptr<WsSession>> sessions, std::shared_ptr<const std::string> message,
              WsSession::Overflow overflow) {
        if (stopped || sessions.empty()) return;
        if (lanes.size() == 1) {
            if (queue(0, Item{std::move(message), overflow, std::move(sessions)})) start(1);
            return;
        }
        std::array<std::size_t, kMaxLanes> count{};
        for (const auto& s : sessions) count[laneOf(s.get())]++;
        std::array<std::vector<std::shared_ptr<WsSession>>, kMaxLanes> split;
        for (std::size_t i = 0; i < lanes.size(); i++) split[i].reserve(count[i]);
        for (auto& s : sessions) {
            const std::size_t lane = laneOf(s.get());
            split[lane].push_back(std::move(s));
        }
        uint64_t idle = 0;
        for (std::size_t i = 0; i < lanes.size(); i++) {
            if (!split[i].empty() && queue(i, Item{message, overflow, std::move(split[i])}))
                idle |= uint64_t{1} << i;
        }
        if (idle) start(idle);
    }

    // Answers whether the lane was idle, so that its drain must be started.
    bool queue(std::size_t i, Item item) {
        Lane& lane = *lanes[i];
        util::MutexLock lock(lane.mu);
        if (stopped) return false;
        lane.pending.push_back(std::move(item));
        return !std::exchange(lane.scheduled, true);
    }

    // One post for all the lanes to start: the drain that runs first posts the others before its
    // own sends. Posts made in a row from outside the network threads mostly wake only one of them
    // (the io_context still counts the thread it just signalled as idle), so the second lane waited
    // for the first one's sends; a post from the running network thread wakes another at once.
    void start(uint64_t mask) {
        asio::post(io, [self = shared_from_this(), mask] { self->run(mask); });
    }

    void run(uint64_t mask) {
        const auto i = static_cast<std::size_t>(std::countr_zero(mask));
        if (uint64_t rest = mask & (mask - 1)) start(rest);
        drain(i);
    }

    void drain(std::size_t i) {
        Lane& lane = *lanes[i];
        std::vector<Item> items;
        {
            util::MutexLock lock(lane.mu);
            items.swap(lane.pending);
        }
        if (!stopped) Guarded(kSessionFault, "fan-out", [&] { hand(items); });
        items.clear();
        {
            util::MutexLock lock(lane.mu);
            if (lane.pending.empty()) {
                lane.scheduled = false;
                return;
            }
        }
        // More arrived meanwhile: after whatever else is ready on this thread.
        asio::defer(io, [self = shared_from_this(), i] { self->drain(i); });
    }

    static void hand(std::vector<Item>& items) {
        if (items.size() == 1) {
            Item& item = items.front();
            for (const auto& s : item.sessions) s->SendMany({item.message}, item.overflow);
            return;
        }
        // Everything for one session in one SendMany, in order; a change of overflow rule hands
        // over what was gathered before it.
        struct Group {
            std::shared_ptr<WsSession> session;
            WsSession::Overflow overflow;
            std::vector<std::shared_ptr<const std::string>> messages;
        };
        std::vector<Group> groups;
        std::unordered_map<const WsSession*, std::size_t> at;
        for (Item& item : items) {
            for (auto& s : item.sessions) {
                auto [it, added] = at.try_emplace(s.get(), groups.size());
                if (added) {
                    groups.push_back({s, item.overflow, {}});
                } else if (Group& g = groups[it->second]; g.overflow != item.overflow) {
                    if (!g.messages.empty()) g.session->SendMany(std::move(g.messages), g.overflow);
                    g.messages.clear();
                    g.overflow = item.overflow;
                }
                groups[it->second].messages.push_back(item.message);
            }
        }
        for (Group& g : groups) {
            if (!g.messages.empty()) g.session->SendMany(std::move(g.messages), g.overflow);
        }
    }

    void stop() {
        stopped = true;
        for (auto& lane : lanes) {
            std::vector<Item> dropped;
            util::MutexLock lock(lane->mu);
            dropped.swap(lane->pending);
        }
    }
};

WsFanOut::WsFanOut(asio::io_context& io, std::size_t lanes) : impl_(std::make_shared<Impl>(io, lanes)) {}

WsFanOut::~WsFanOut() { impl_->stop(); }

void WsFanOut::Send(const std::vector<std::shared_ptr<WsSession>>& sessions,
                    std::shared_ptr<const std::string> message, WsSession::Overflow overflow) {
    impl_->send(sessions, std::move(message), overflow);
}

void WsFanOut::Send(std::vector<std::shared_ptr<WsSession>>&& sessions,
                    std::shared_ptr<const std::string> message, WsSession::Overflow overflow) {
    impl_->send(std::move(sessions), std::move(message), overflow);
}

void WsFanOut::Stop() { impl_->stop(); }

}  // namespace velquon::ws
