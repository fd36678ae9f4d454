#include "oplog/oplog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "logger/logger.h"
#include "storage/operation_logs.h"
#include "util/clock.h"
#include "util/executor.h"
#include "util/text.h"
#include "util/thread_annotations.h"

namespace velquon::oplog {

namespace {

constexpr int64_t kKeepEntries = 1000;
constexpr int64_t kRoomWindow = 500;
// Entries waiting to be stored; past this an addition is logged as failed instead of held.
constexpr std::size_t kMaxQueued = 10000;
// How long one entry waits for a database that another connection has locked, and the pauses
// between its tries.
constexpr auto kBusyPatience = std::chrono::seconds(10);
constexpr auto kFirstBusyPause = std::chrono::milliseconds(5);
constexpr auto kLongestBusyPause = std::chrono::milliseconds(200);

// The log's own serial executor: stores, trims and reads run on it in the order they were asked
// for, so the callers (network threads among them) never wait for the database and a read sees
// every addition made before it.
struct Writer {
    util::ThreadPool pool{1, "oplog-writer"};
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> queued{0};
};

struct State {
    util::Mutex mu;  // guards the hook and the executors and makes each addition's queueing whole
    LogAddedCallback hook GUARDED_BY(mu);
    std::shared_ptr<Writer> writer GUARDED_BY(mu);
    std::shared_ptr<util::ThreadPool> hookPool GUARDED_BY(mu);
    bool shutDown GUARDED_BY(mu) = false;
};

State& state() {
    static State s;
    return s;
}

std::shared_ptr<Writer> writerLocked(State& s) REQUIRES(s.mu) {
    if (!s.writer) s.writer = std::make_shared<Writer>();
    return s.writer;
}

std::shared_ptr<Writer> currentWriter() {
    auto& s = state();
    util::MutexLock lock(s.mu);
    return writerLocked(s);
}

// Runs a database step again while another connection holds the lock, until it succeeds, fails
// otherwise, the patience is spent or the log is shutting down.
template <typename Step>
auto patiently(const Writer& w, Step step) {
    const auto giveUp = std::chrono::steady_clock::now() + kBusyPatience;
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBusyPause);
    for (;;) {
        auto result = step();
        if (result.ok() || !result.IsBusy() || w.stopping.load() ||
            std::chrono::steady_clock::now() >= giveUp) {
            return result;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestBusyPause));
    }
}

void logStoreFailure(const std::string& error, const LogEntry& e) {
    logger::Error("保存操作日志失败", util::Json{{"error", error},
                                                 {"deviceType", e.DeviceType},
                                                 {"roomNo", e.RoomNo},
                                                 {"operator", e.Operator},
                                                 {"action", e.Action}});
}

void store(const Writer& w, const LogEntry& entry, const LogAddedCallback& hook,
           const std::shared_ptr<util::ThreadPool>& hookPool) {
    auto id = patiently(w, [&] {
        return storage::AddOperationLog(entry.Time, entry.DeviceType, entry.RoomNo, entry.Operator,
                                        entry.Action);
    });
    if (!id) return logStoreFailure(id.message(), entry);
    if (auto st = patiently(w, [] { return storage::TrimOperationLogs(kKeepEntries); }); !st) {
        logger::Error("清理旧日志失败", util::Json{{"error", st.message()}});
    }
    if (hook && hookPool) hookPool->Post([hook, entry] { hook(entry); });
}

// Runs fn on the writer after everything queued before it and waits for its result. For callers
// that may block (the page's calls, tests); network threads use the asynchronous forms.
template <typename F>
auto onWriter(F fn) -> decltype(fn()) {
    auto w = currentWriter();
    if (w->pool.RunsInThisThread()) return fn();
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto result = task->get_future();
    // Refused only while the log shuts down, when nothing is left to wait for.
    if (!w->pool.Post([task] { (*task)(); })) (*task)();
    return result.get();
}

std::vector<LogEntry> readAll(int64_t limit) {
    auto rows = storage::GetOperationLogs(limit);
    if (!rows) {
        logger::Error("获取操作日志失败", util::Json{{"error", rows.message()}});
        return {};
    }
    std::vector<LogEntry> out;
    out.reserve(rows->size());
    for (auto& r : *rows) {
        out.push_back({std::move(r.Time), std::move(r.DeviceType), std::move(r.RoomNo), std::move(r.Operator),
                       std::move(r.Action)});
    }
    return out;
}

}  // namespace

util::OrderedJson ToJson(const LogEntry& e) {
    util::OrderedJson out = util::OrderedJson::object();
    out["time"] = e.Time;
    out["deviceType"] = e.DeviceType;
    out["roomNo"] = e.RoomNo;
    out["operator"] = e.Operator;
    out["action"] = e.Action;
    return out;
}

void SetCallback(LogAddedCallback hook) {
    auto& s = state();
    util::MutexLock lock(s.mu);
    s.hook = std::move(hook);
    s.shutDown = false;
}

void AddWithDevice(const std::string& deviceType, const std::string& roomNo, const std::string& op,
                   const std::string& action) {
    auto& s = state();
    LogEntry entry;
    const char* refused = nullptr;
    {
        util::MutexLock lock(s.mu);
        entry = LogEntry{util::FormatLocalMonthDayTime(util::WallNow()), deviceType, roomNo, op, action};
        auto w = writerLocked(s);
        if (w->queued.load() >= kMaxQueued) {
            refused = "operation log queue full";
        } else {
            LogAddedCallback hook = s.shutDown ? nullptr : s.hook;
            if (hook && !s.hookPool) s.hookPool = std::make_shared<util::ThreadPool>(1, "oplog");
            std::shared_ptr<util::ThreadPool> hookPool = hook ? s.hookPool : nullptr;
            w->queued++;
            // The writer outlives its tasks: Shutdown drains it before letting it go.
            bool posted = w->pool.Post([w = w.get(), entry, hook = std::move(hook), hookPool] {
                struct Done {
                    Writer* w;
                    ~Done() { w->queued--; }
                } done{w};
                store(*w, entry, hook, hookPool);
            });
            if (!posted) {
                w->queued--;
                refused = "operation log shut down";
            }
        }
    }
    if (refused) logStoreFailure(refused, entry);
}

void Add(const std::string& roomNo, const std::string& op, const std::string& action) {
    AddWithDevice(kDeviceAC, roomNo, op, action);
}

void AddLight(const std::string& roomNo, const std::string& op, const std::string& action) {
    AddWithDevice(kDeviceLight, roomNo, op, action);
}

std::vector<LogEntry> GetAll(int64_t limit) {
    return onWriter([limit] { return readAll(limit); });
}

void GetAllAsync(int64_t limit, std::function<void(std::vector<LogEntry>)> done) {
    auto w = currentWriter();
    auto read = [limit, done] {
        try {
            done(readAll(limit));
        } catch (const std::exception& e) {
            logger::Error("获取操作日志失败", util::Json{{"error", e.what()}});
        }
    };
    if (!w->pool.Post(read)) read();
}

std::vector<LogEntry> GetByRoom(const std::string& roomNo, int64_t limit) {
    std::vector<LogEntry> out;
    for (auto& e : GetAll(kRoomWindow)) {
        if (e.RoomNo != roomNo) continue;
        out.push_back(std::move(e));
        if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
    }
    return out;
}

util::Status Clear() {
    return onWriter([] {
        auto st = storage::ClearOperationLogs();
        if (!st) logger::Error("清空操作日志失败", util::Json{{"error", st.message()}});
        return st;
    });
}

void Flush() {
    onWriter([] { return 0; });
}

void Shutdown() {
    auto& s = state();
    std::shared_ptr<Writer> writer;
    std::shared_ptr<util::ThreadPool> pool;
    {
        util::MutexLock lock(s.mu);
        s.shutDown = true;
        writer = std::move(s.writer);
        pool = std::move(s.hookPool);
    }
    // What is queued is still stored, without waiting for a locked database, and its hook calls
    // are queued before the hook's executor drains.
    if (writer) {
        writer->stopping = true;
        writer->pool.Shutdown();
    }
    if (pool) pool->Shutdown();
    // The drained hook belongs to whoever set it; a later SetCallback starts afresh.
    util::MutexLock lock(s.mu);
    if (s.shutDown) s.hook = nullptr;
}

}  // namespace velquon::oplog
