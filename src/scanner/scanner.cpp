/*
 * Pings every address in the computer, "ac" and "light" tables on a fixed interval and keeps a
 * per-address online record, reporting changes through presence callbacks. Scanner holds a shared
 * Impl whose loop runs on an asio strand. Each pass builds a Pass: its pings run concurrently up
 * to a computed limit, answers are collected under the pass's mutex from pinger threads, and they
 * are applied on the strand once the last one arrives. A generation number taken by Start and
 * checked throughout lets a Stop or restart abandon old passes and timers. Callbacks run on a
 * thread pool, the scanner's own when none is given. The destructor marks Impl closed under
 * lifeMu, after which Guard-checked work does nothing.
 */
#include "scanner/scanner.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>

#include "logger/logger.h"
#include "platform/pinger.h"
#include "storage/shared_tables.h"
#include "util/clock.h"
#include "util/executor.h"
#include "util/text.h"
#include "util/thread_annotations.h"

namespace velquon::scanner {

namespace asio = boost::asio;
using Map = std::map<std::string, std::string>;

namespace {

// Size of the pool the scanner makes for itself when the constructor is given none.
constexpr std::size_t kOwnCallbackThreads = 4;
// A safety bound on CheckAndUpdateIP's wait; the pinger answers within its own time-out.
constexpr std::chrono::seconds kCheckWait{5};

// Answers an empty string for a missing key, so an unmapped address gets an empty name or room.
std::string lookup(const Map& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

// Only valid inside a catch handler: it rethrows the exception being handled so its message can be
// logged.
void logException(const char* where) {
    try {
        throw;
    } catch (const std::exception& e) {
        logger::Error("IP扫描器异常", util::Json{{"where", where}, {"error", e.what()}});
    } catch (...) {
        logger::Error("IP扫描器异常", util::Json{{"where", where}});
    }
}

}  // namespace

// A record never seen answering carries the zero time point, written as kZeroTimeText instead of a
// formatted date.
util::OrderedJson ToJson(const IPStatus& status) {
    util::OrderedJson j;
    j["IP"] = status.IP;
    j["ComputerName"] = status.ComputerName;
    j["RoomNo"] = status.RoomNo;
    j["Online"] = status.Online;
    j["LastSeen"] = status.LastSeen == std::chrono::system_clock::time_point{}
                        ? std::string(kZeroTimeText)
                        : util::FormatRfc3339(status.LastSeen);
    return j;
}

// Held by shared_ptr so posted work, timer waits and ping callbacks can keep weak pointers.
// Anything that outlives the Scanner finds the lock failing or the Guard closed.
struct Scanner::Impl : std::enable_shared_from_this<Impl> {
    using Strand = asio::strand<asio::io_context::executor_type>;

    // The addresses of one pass and their answers, filled from the ping callbacks.
    struct Pass {
        // The run this pass belongs to; applying results and scheduling check it against the
        // current generation.
        std::uint64_t gen = 0;
        std::vector<std::string> addresses;
        // Replaced by PingsInFlight's answer before the first ping starts.
        std::size_t limit = Scanner::kPingsInFlight;
        util::Mutex mu;
        // next is the index of the next address to ping, inFlight counts the outstanding pings,
        // and delivered counts the answers recorded.
        std::size_t next GUARDED_BY(mu) = 0;
        std::size_t inFlight GUARDED_BY(mu) = 0;
        std::size_t delivered GUARDED_BY(mu) = 0;
        // Sized before the pings start, written under mu, read once every answer is in.
        std::vector<std::optional<bool>> answers;
    };

    // Held while the pinger, the pool, the strand or the timer is used; false once closed.
    class SCOPED_CAPABILITY Guard {
    public:
        // The shared lock is held for the Guard's whole life. close(), which takes it exclusively,
        // therefore waits until nothing is using the strand, timer or pinger, and no Guard opens
        // after closed is set.
        explicit Guard(Impl& impl) ACQUIRE_SHARED(impl.lifeMu) : lock_(impl.lifeMu), open_(!impl.closed) {}
        ~Guard() RELEASE() = default;
        explicit operator bool() const { return open_; }

    private:
        util::ReaderLock lock_;
        bool open_;
    };

    Impl(asio::io_context& io, platform::Pinger& pinger, std::chrono::milliseconds interval,
         util::ThreadPool& pool)
        : pinger(pinger),
          pool(pool),
          interval(interval > std::chrono::milliseconds::zero() ? interval : std::chrono::milliseconds(1)),
          strand(std::in_place, asio::make_strand(io)),
          timer(std::in_place, *strand) {}

    // Both tests matter: a Stop clears running, and a Stop followed by a Start raises the
    // generation, so work from the old run stops either way.
    bool isCurrent(std::uint64_t gen) const {
        util::ReaderLock lock(mu);
        return running && generation == gen;
    }

    // Runs fn on the strand unless the scanner is gone by then. The caller holds a Guard.
    void postToStrand(std::function<void()> fn) {
        // The function holds only a weak pointer, so queued work does not keep Impl alive, and the
        // Guard rechecks closed before fn runs.
        asio::post(*strand, [weak = weak_from_this(), fn = std::move(fn)] {
            auto self = weak.lock();
            if (!self) return;
            Guard guard(*self);
            if (!guard) return;
            try {
                fn();
            } catch (...) {
                logException("loop");
            }
        });
    }

    util::Status loadIPMappings() {
        // All three tables are read before anything is replaced, so any failure returns with the
        // previous maps left intact.
        auto computers = storage::GetAllKnownComputerIPs();
        if (!computers) return computers.status();
        auto ac = storage::GetIPToRoomMapping("ac");
        if (!ac) return ac.status();
        auto light = storage::GetIPToRoomMapping("light");
        if (!light) return light.status();

        Map merged = *ac;
        // emplace keeps existing keys, so an address present in both tables takes its room from
        // "ac".
        for (const auto& [ip, room] : *light) merged.emplace(ip, room);
        util::Json sizes;
        {
            util::WriterLock lock(mu);
            ipToComputer = std::move(*computers);
            ipToAcRoom = std::move(*ac);
            ipToLightRoom = std::move(*light);
            ipToRoom = std::move(merged);
            // The sizes are taken under the lock and logged after it is released.
            sizes = util::Json{{"totalComputers", ipToComputer.size()},
                               {"boundToRoom", ipToRoom.size()},
                               {"acMappings", ipToAcRoom.size()},
                               {"lightMappings", ipToLightRoom.size()}};
        }
        logger::Info("IP映射已加载", sizes);
        return {};
    }

    // The loop, on the strand. A run's first pass waits while another run's pass is still going.
    void beginRun(std::uint64_t gen) {
        if (!isCurrent(gen)) return;
        // A previous run's pass is still going (a Stop then a Start). Only the newest generation
        // is remembered, and passFinished starts it.
        if (passActive) {
            waitingGen = gen;
            return;
        }
        firstPass(gen);
    }

    void firstPass(std::uint64_t gen) {
        // The tick is counted from the start of the pass, so passes are spaced start to start.
        nextTick = std::chrono::steady_clock::now() + interval;
        runPass(gen);
    }

    void runPass(std::uint64_t gen) {
        passActive = true;
        auto pass = std::make_shared<Pass>();
        pass->gen = gen;
        {
            util::ReaderLock lock(mu);
            // The set removes addresses listed in more than one table, so each address is pinged
            // once per pass.
            std::set<std::string> seen;
            for (const auto* map : {&ipToComputer, &ipToAcRoom, &ipToLightRoom}) {
                for (const auto& entry : *map) {
                    if (seen.insert(entry.first).second) pass->addresses.push_back(entry.first);
                }
            }
        }
        // With nothing to ping, the pass ends at once but still schedules the next tick, so
        // addresses added by a later reload get pinged.
        if (pass->addresses.empty()) {
            passFinished(gen);
            return;
        }
        pass->answers.resize(pass->addresses.size());
        pass->limit = PingsInFlight(pass->addresses.size(), pinger.Timeout(), interval);
        launchPings(pass);
    }

    // Starts pings until the pass has its limit outstanding or none left. The caller holds a Guard.
    void launchPings(const std::shared_ptr<Pass>& pass) {
        for (;;) {
            std::size_t index;
            {
                util::MutexLock lock(pass->mu);
                // The lock covers only the bookkeeping; Ping is called outside it. Answers
                // arriving on other threads may call launchPings at the same time, and the mutex
                // gives each caller a distinct index.
                if (pass->next >= pass->addresses.size() || pass->inFlight >= pass->limit) return;
                index = pass->next++;
                pass->inFlight++;
            }
            try {
                // The callback owns the Pass through its shared_ptr, keeping it alive until the
                // last answer; Impl is held only weakly.
                pinger.Ping(pass->addresses[index], [weak = weak_from_this(), pass, index](bool answered) {
                    onPingDone(weak, pass, index, answered);
                });
            } catch (...) {
                logException("ping");
                // A throwing Ping counts as no answer. If that was the last address, the pass is
                // finished on the strand; otherwise the loop moves on to the next address.
                if (deliver(*pass, index, false)) postToStrand([this, pass] { finishPass(pass); });
            }
        }
    }

    // Records one answer; true when it was the last one of the pass.
    static bool deliver(Pass& pass, std::size_t index, bool answered) {
        util::MutexLock lock(pass.mu);
        // An answer already recorded is ignored, so a repeated delivery neither lowers inFlight
        // twice nor completes the pass twice.
        if (pass.answers[index]) return false;
        pass.answers[index] = answered;
        pass.inFlight--;
        pass.delivered++;
        // delivered reaches the address count once, so exactly one delivery answers true.
        return pass.delivered == pass.addresses.size();
    }

    static void onPingDone(const std::weak_ptr<Impl>& weak, const std::shared_ptr<Pass>& pass,
                           std::size_t index, bool answered) {
        try {
            auto self = weak.lock();
            if (!self) return;
            Guard guard(*self);
            if (!guard) return;
            // This runs on a pinger thread. The last answer hands the pass to the strand; any
            // other answer uses its freed slot to start the next address.
            if (self->deliver(*pass, index, answered)) {
                self->postToStrand([impl = self.get(), pass] { impl->finishPass(pass); });
            } else {
                self->launchPings(pass);
            }
        } catch (...) {
            logException("ping result");
        }
    }

    void finishPass(const std::shared_ptr<Pass>& pass) {
        try {
            applyResults(*pass);
        } catch (...) {
            logException("apply");
        }
        passFinished(pass->gen);
    }

    struct Change {
        bool online;
        std::string room;
        std::string name;
        std::string ip;
        std::int64_t misses;
    };

    // A record's computer name is set only when the record is created, while its room is refreshed
    // on every pass.
    void applyResults(const Pass& pass) {
        const auto stamp = util::WallNow();
        std::vector<Change> changes;
        PresenceCallback online;
        PresenceCallback offline;
        {
            util::WriterLock lock(mu);
            for (std::size_t i = 0; i < pass.addresses.size(); i++) {
                const std::string& ip = pass.addresses[i];
                std::string name = lookup(ipToComputer, ip);
                std::string room = lookup(ipToRoom, ip);
                auto [it, created] = ipStatus.try_emplace(ip);
                IPStatus& record = it->second;
                if (created) {
                    record.IP = ip;
                    record.ComputerName = name;
                }
                record.RoomNo = room;
                if (pass.answers[i].value_or(false)) {
                    record.LastSeen = stamp;
                    // An answer resets the miss count; each silence adds one, and the count is
                    // reported with the offline change. An online address silent for one pass goes
                    // offline with failCount 1.
                    offlineCount[ip] = 0;
                    if (!record.Online) {
                        record.Online = true;
                        changes.push_back({true, std::move(room), std::move(name), ip, 0});
                    }
                } else {
                    std::int64_t misses = ++offlineCount[ip];
                    if (record.Online) {
                        record.Online = false;
                        changes.push_back({false, std::move(room), std::move(name), ip, misses});
                    }
                }
            }
            // The callbacks are copied under the lock and called after it is released, so they may
            // call back into the scanner without deadlocking on mu.
            online = onOnline;
            offline = onOffline;
        }
        for (auto& c : changes) {
            if (c.online) {
                logger::Success("设备上线",
                                util::Json{{"ip", c.ip}, {"computerName", c.name}, {"roomNo", c.room}});
            } else {
                logger::Warn(
                    "设备下线",
                    util::Json{
                        {"ip", c.ip}, {"computerName", c.name}, {"roomNo", c.room}, {"failCount", c.misses}});
            }
            const PresenceCallback& callback = c.online ? online : offline;
            if (!callback) continue;
            // Callbacks run on the pool instead of the strand, so a slow callback does not delay
            // the loop.
            pool.Post([callback, room = std::move(c.room), name = std::move(c.name), ip = std::move(c.ip)] {
                callback(room, name, ip);
            });
        }
    }

    // A pass that overran its tick is followed at once by the next; further missed ticks are dropped.
    void passFinished(std::uint64_t gen) {
        // A run waiting to start takes precedence over scheduling the rest of this pass's run.
        passActive = false;
        if (waitingGen != 0) {
            std::uint64_t waiting = std::exchange(waitingGen, 0);
            if (isCurrent(waiting)) {
                firstPass(waiting);
                return;
            }
        }
        if (!isCurrent(gen)) return;
        auto now = std::chrono::steady_clock::now();
        if (now >= nextTick) {
            // With a 10 s interval, nextTick at 100 s and a pass that ends at 125 s: 25 / 10 + 1 =
            // 3, so nextTick becomes 130 s. The next pass starts at once, and the ticks at 110 s
            // and 120 s are dropped.
            nextTick += interval * ((now - nextTick) / interval + 1);
            // The next pass is posted instead of started directly, and both checks are repeated
            // because a Stop or another run may intervene before it runs.
            postToStrand([this, gen] {
                if (isCurrent(gen) && !passActive) runPass(gen);
            });
            return;
        }
        // Records which run owns the pending wait, so a Stop cancels only that run's timer.
        timerGen = gen;
        timer->expires_at(nextTick);
        timer->async_wait(
            asio::bind_executor(*strand, [weak = weak_from_this(), gen](boost::system::error_code ec) {
                // A cancelled wait reports an error code, so cancelTimer ends the loop here.
                if (ec) return;
                auto self = weak.lock();
                if (!self) return;
                Guard guard(*self);
                if (!guard) return;
                try {
                    self->onTick(gen);
                } catch (...) {
                    logException("tick");
                }
            }));
    }

    void onTick(std::uint64_t gen) {
        // Ignores ticks from an old run, and ticks that arrive while a pass is still active.
        if (!isCurrent(gen) || passActive) return;
        // Advances from the scheduled tick, not from the current time, so the schedule does not
        // drift.
        nextTick += interval;
        runPass(gen);
    }

    void cancelTimer(std::uint64_t gen) {
        // A timer started by a newer Start is left running.
        if (timerGen == gen) timer->cancel();
    }

    void close() {
        // The exclusive lock waits for every Guard holder to finish, so the timer and strand are
        // destroyed while nothing uses them.
        util::WriterLock lock(lifeMu);
        closed = true;
        timer.reset();
        strand.reset();
    }

    // Records, maps, callbacks and the run state.
    mutable util::SharedMutex mu;
    bool running GUARDED_BY(mu) = false;
    std::uint64_t generation GUARDED_BY(mu) = 0;
    Map ipToComputer GUARDED_BY(mu);
    Map ipToAcRoom GUARDED_BY(mu);
    Map ipToLightRoom GUARDED_BY(mu);
    Map ipToRoom GUARDED_BY(mu);
    std::map<std::string, IPStatus> ipStatus GUARDED_BY(mu);
    std::map<std::string, std::int64_t> offlineCount GUARDED_BY(mu);
    PresenceCallback onOnline GUARDED_BY(mu);
    PresenceCallback onOffline GUARDED_BY(mu);

    util::SharedMutex lifeMu;
    bool closed GUARDED_BY(lifeMu) = false;
    platform::Pinger& pinger;
    util::ThreadPool& pool;
    const std::chrono::milliseconds interval;
    // Under lifeMu too: a Guard holds it across the posted functions that use them, where the
    // analysis cannot follow.
    std::optional<Strand> strand;
    std::optional<asio::steady_timer> timer;

    // Loop state, used on the strand only.
    bool passActive = false;
    // Generation of a run whose first pass waits for the active pass to end; 0 means none.
    std::uint64_t waitingGen = 0;
    std::uint64_t timerGen = 0;
    std::chrono::steady_clock::time_point nextTick;
};

// Spreads the addresses over the rounds of pings that fit in half the interval. With a 1000 ms
// time-out, a 60000 ms interval and 300 addresses: rounds = 30 and needed = 10, which is then
// clamped to [kPingsInFlight, kMostPingsInFlight]. When the interval is shorter than two
// time-outs, rounds is 0 and the maximum is used.
std::size_t Scanner::PingsInFlight(std::size_t addresses, std::chrono::milliseconds pingTimeout,
                                   std::chrono::milliseconds interval) {
    const std::int64_t timeout = pingTimeout.count();
    if (timeout <= 0) return kPingsInFlight;
    // Rounds of pings, each as long as the time-out, that fit in half the interval.
    const std::int64_t rounds = interval.count() / 2 / timeout;
    if (rounds <= 0) return kMostPingsInFlight;
    const std::uint64_t needed =
        (static_cast<std::uint64_t>(addresses) + static_cast<std::uint64_t>(rounds) - 1) /
        static_cast<std::uint64_t>(rounds);
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(needed, kPingsInFlight, kMostPingsInFlight));
}

Scanner::Scanner(asio::io_context& io, platform::Pinger& pinger, std::chrono::milliseconds interval,
                 util::ThreadPool* callbackPool) {
    if (!callbackPool) {
        ownedPool_ = std::make_unique<util::ThreadPool>(kOwnCallbackThreads, "scanner-callbacks");
        callbackPool = ownedPool_.get();
    }
    impl_ = std::make_shared<Impl>(io, pinger, interval, *callbackPool);
}

// running is cleared first so isCurrent fails; close then waits out every Guard; the owned pool is
// shut down last, after no new callback can be posted.
Scanner::~Scanner() {
    {
        util::WriterLock lock(impl_->mu);
        impl_->running = false;
    }
    impl_->close();
    if (ownedPool_) ownedPool_->Shutdown();
}

void Scanner::SetCallbacks(PresenceCallback onOnline, PresenceCallback onOffline) {
    util::WriterLock lock(impl_->mu);
    impl_->onOnline = std::move(onOnline);
    impl_->onOffline = std::move(onOffline);
}

void Scanner::Start() {
    std::uint64_t gen;
    {
        util::WriterLock lock(impl_->mu);
        // A Start while the scanner is running does nothing; each real start takes a new
        // generation.
        if (impl_->running) return;
        impl_->running = true;
        gen = ++impl_->generation;
    }
    // A failed load is only logged, and the run goes on with the maps it already had.
    if (auto st = impl_->loadIPMappings(); !st) {
        logger::Error("加载IP映射失败", util::Json{{"error", st.message()}});
    }
    std::size_t count;
    {
        util::ReaderLock lock(impl_->mu);
        count = impl_->ipToRoom.size();
    }
    logger::Success("单中控模式IP扫描器已启动",
                    util::Json{{"interval", util::FormatDuration(impl_->interval)}, {"ipCount", count}});
    // The Guard keeps the strand alive while the work is posted.
    Impl::Guard guard(*impl_);
    if (!guard) return;
    // The wrapper in postToStrand locks the weak pointer and checks the Guard before this function
    // runs, so the raw pointer is used only while Impl lives.
    impl_->postToStrand([impl = impl_.get(), gen] { impl->beginRun(gen); });
}

void Scanner::Stop() {
    std::uint64_t gen;
    {
        util::WriterLock lock(impl_->mu);
        if (!impl_->running) return;
        impl_->running = false;
        gen = impl_->generation;
    }
    logger::Info("单中控模式IP扫描器已停止");
    Impl::Guard guard(*impl_);
    if (!guard) return;
    // Only the timer is cancelled. A pass in flight still finishes and its results are applied,
    // but passFinished then schedules nothing.
    impl_->postToStrand([impl = impl_.get(), gen] { impl->cancelTimer(gen); });
}

bool Scanner::IsRunning() const {
    util::ReaderLock lock(impl_->mu);
    return impl_->running;
}

// Allowed while the scanner is running; the next pass pings the new tables.
util::Status Scanner::ReloadMappings() { return impl_->loadIPMappings(); }

std::vector<IPStatus> Scanner::GetOnlineIPs() const {
    util::ReaderLock lock(impl_->mu);
    std::vector<IPStatus> out;
    for (const auto& [ip, record] : impl_->ipStatus) {
        if (record.Online) out.push_back(record);
    }
    return out;
}

std::vector<IPStatus> Scanner::GetAllStatus() const {
    util::ReaderLock lock(impl_->mu);
    std::vector<IPStatus> out;
    out.reserve(impl_->ipStatus.size());
    for (const auto& [ip, record] : impl_->ipStatus) out.push_back(record);
    return out;
}

namespace {

bool anyIn(const Map& map, const std::string& room) {
    for (const auto& [ip, r] : map) {
        if (r == room) return true;
    }
    return false;
}

}  // namespace

bool Scanner::HasRoomIPs(const std::string& roomNo) const {
    util::ReaderLock lock(impl_->mu);
    // Looks only at the "ac" table.
    return anyIn(impl_->ipToAcRoom, roomNo);
}

bool Scanner::HasLightRoomIPs(const std::string& roomNo) const {
    util::ReaderLock lock(impl_->mu);
    return anyIn(impl_->ipToLightRoom, roomNo);
}

// Counts the "ac"-mapped addresses of the room whose records are online; addresses without a
// record count as offline.
int Scanner::CountRoomOnlineIPs(const std::string& roomNo) const {
    util::ReaderLock lock(impl_->mu);
    int count = 0;
    for (const auto& [ip, room] : impl_->ipToAcRoom) {
        if (room != roomNo) continue;
        auto it = impl_->ipStatus.find(ip);
        if (it != impl_->ipStatus.end() && it->second.Online) count++;
    }
    return count;
}

bool Scanner::IsLightRoomIPOnline(const std::string& roomNo) const {
    util::ReaderLock lock(impl_->mu);
    for (const auto& [ip, room] : impl_->ipToLightRoom) {
        if (room != roomNo) continue;
        auto it = impl_->ipStatus.find(ip);
        if (it != impl_->ipStatus.end() && it->second.Online) return true;
    }
    return false;
}

std::string Scanner::GetAcRoomByIP(const std::string& ip) const {
    util::ReaderLock lock(impl_->mu);
    return lookup(impl_->ipToAcRoom, ip);
}

std::string Scanner::GetLightRoomByIP(const std::string& ip) const {
    util::ReaderLock lock(impl_->mu);
    return lookup(impl_->ipToLightRoom, ip);
}

// A one-off ping outside the loop. It blocks the caller for up to kCheckWait.
bool Scanner::CheckAndUpdateIP(const std::string& ip, const std::string& computerName,
                               const std::string& roomNo) {
    if (ip.empty()) return false;
    // The promise is shared with the callback, so an answer that arrives after the wait gave up
    // still finds it alive. future_error, thrown if a value is set twice, is swallowed.
    auto promise = std::make_shared<std::promise<bool>>();
    auto answer = promise->get_future();
    {
        // The Guard is released before the wait, so close is not held up for the whole five
        // seconds.
        Impl::Guard guard(*impl_);
        if (!guard) return false;
        try {
            impl_->pinger.Ping(ip, [promise](bool answered) {
                try {
                    promise->set_value(answered);
                } catch (const std::future_error&) {
                }
            });
        } catch (...) {
            logException("check");
            return false;
        }
    }
    // An answer that has not arrived within kCheckWait counts as no answer.
    bool answered = answer.wait_for(kCheckWait) == std::future_status::ready && answer.get();
    const auto now = util::WallNow();
    {
        util::WriterLock lock(impl_->mu);
        auto [it, created] = impl_->ipStatus.try_emplace(ip);
        IPStatus& record = it->second;
        // Unlike a pass, this overwrites the name and room with the caller's values.
        record.IP = ip;
        record.ComputerName = computerName;
        record.RoomNo = roomNo;
        // Silence leaves Online and the miss count untouched: only the loop turns a record
        // offline, and no callback is called here.
        if (answered) {
            record.Online = true;
            record.LastSeen = now;
            impl_->offlineCount[ip] = 0;
        }
    }
    logger::Info(
        "即时检测IP状态",
        util::Json{{"ip", ip}, {"computerName", computerName}, {"roomNo", roomNo}, {"online", answered}});
    return answered;
}

}  // namespace velquon::scanner
