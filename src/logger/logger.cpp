#include "logger/logger.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "util/text.h"
#include "util/thread_annotations.h"
#include "util/utf8.h"

namespace velquon::logger {

namespace {

// What waits for standard output; past it lines are dropped and counted, so that a reader that
// stalls never stops the thread that logs.
constexpr std::size_t kQueueBytes = std::size_t{1} << 20;
// How long the end of the process waits for the queue to be written.
constexpr auto kExitFlushWait = std::chrono::seconds(2);
// A batch this large gives its memory back once written.
constexpr std::size_t kKeptBatchBytes = 64 * 1024;
constexpr char kDroppedMessage[] = "日志输出受阻，已丢弃日志";
// More than the line that tells of dropped lines takes.
constexpr std::size_t kNoticeRoom = 128;

void formatLine(std::string& line, std::string_view level, std::string_view msg, const util::Json* data,
                const std::string_view* dataText);

// Writes all of it, waiting for a descriptor someone made non-blocking; a failure drops the rest.
void writeAll(std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd pfd{STDOUT_FILENO, POLLOUT, 0};
                if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Whole lines in writes of at most PIPE_BUF bytes (a longer line alone), so that a pipe shared with
// other processes never mixes their lines into ours.
void writeLines(std::string_view text) {
    while (!text.empty()) {
        std::size_t n = text.size();
        if (n > PIPE_BUF) {
            const void* end = ::memrchr(text.data(), '\n', PIPE_BUF);
            if (!end) end = std::memchr(text.data() + PIPE_BUF, '\n', text.size() - PIPE_BUF);
            if (end) n = static_cast<std::size_t>(static_cast<const char*>(end) - text.data()) + 1;
        }
        writeAll(text.substr(0, n));
        text.remove_prefix(n);
    }
}

// The queue to standard output and the one thread that writes it. Lives until the process ends.
class Output {
public:
    Output() {
        // The lock is held across the fork, from the first handler to the parent's or the child's.
        pthread_atfork([]() NO_THREAD_SAFETY_ANALYSIS { Get().mu_.lock(); },
                       []() NO_THREAD_SAFETY_ANALYSIS { Get().mu_.unlock(); }, [] { Get().afterFork(); });
        std::atexit([] { Get().Flush(kExitFlushWait); });
    }

    static Output& Get() {
        static Output* output = new Output();
        return *output;
    }

    // Queues whole lines, or drops them (counted) when the reader is too far behind.
    void Put(std::string_view text, std::size_t lines) {
        bool direct = false;
        {
            util::MutexLock lock(mu_);
            if (!started_) start();
            const bool wake = pending_.empty() && idle_;
            if (!started_) {
                direct = true;
            } else if (dropped_ > 0) {
                // The notice goes before anything queued after the loss.
                if (pending_.size() + kNoticeRoom + text.size() > kQueueBytes) {
                    dropped_ += lines;
                    return;
                }
                pending_ += droppedNotice();
                dropped_ = 0;
            } else if (!pending_.empty() && pending_.size() + text.size() > kQueueBytes) {
                dropped_ += lines;
                return;
            }
            if (!direct) {
                pending_.append(text);
                if (wake) wake_.notify_one();
            }
        }
        // Without a writer thread, the old way: the caller writes.
        if (direct) writeLines(text);
    }

    // Waits, at most the bound, until everything queued so far is written.
    bool Flush(std::chrono::milliseconds bound) {
        util::MutexLock lock(mu_);
        if (!started_) return true;
        return lock.WaitFor(drained_, bound, [&]() REQUIRES(mu_) { return pending_.empty() && idle_; });
    }

private:
    void start() REQUIRES(mu_) {
        try {
            std::thread([this] { run(); }).detach();
            started_ = true;
        } catch (...) {
        }
    }

    void run() EXCLUDES(mu_) {
        std::string batch;
        util::MutexLock lock(mu_);
        for (;;) {
            while (pending_.empty()) {
                idle_ = true;
                drained_.notify_all();
                lock.Wait(wake_);
            }
            idle_ = false;
            batch.swap(pending_);
            // Writing goes on: the loss is told right after what was queued before it.
            if (dropped_ > 0) {
                pending_ = droppedNotice();
                dropped_ = 0;
            }
            lock.Unlock();
            writeLines(batch);
            batch.clear();
            if (batch.capacity() > kKeptBatchBytes) std::string().swap(batch);
            lock.Lock();
        }
    }

    std::string droppedNotice() const REQUIRES(mu_) {
        std::string line;
        std::string data = "{\"count\":" + std::to_string(dropped_) + "}";
        const std::string_view text = data;
        formatLine(line, "WARN", kDroppedMessage, nullptr, &text);
        return line;
    }

    // The child has no writer thread, and what was queued is the parent's to write. The condition
    // variables may still count the parent's writer among their waiters: they start afresh.
    void afterFork() NO_THREAD_SAFETY_ANALYSIS {
        new (&wake_) std::condition_variable();
        new (&drained_) std::condition_variable();
        started_ = false;
        idle_ = true;
        dropped_ = 0;
        pending_.clear();
        mu_.unlock();
    }

    // Guards every member below.
    util::Mutex mu_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::string pending_ GUARDED_BY(mu_);
    uint64_t dropped_ GUARDED_BY(mu_) = 0;
    bool started_ GUARDED_BY(mu_) = false;
    bool idle_ GUARDED_BY(mu_) = true;  // the writer waits for lines
};

// A test's sink replaces standard output; lines reach it at once, from the thread that logs.
util::Mutex& sinkMutex() {
    static util::Mutex* mu = new util::Mutex();
    return *mu;
}
std::atomic<bool> g_haveSink{false};

std::function<void(std::string_view)>& sink() REQUIRES(sinkMutex()) {
    static std::function<void(std::string_view)> s;
    return s;
}

constexpr std::size_t kMaxFieldBytes = 256;

// What a value needs before it can be written: floats to rewrite, texts to cut.
struct Scan {
    bool needsCopy = false;
    bool nonFinite = false;
};

void scanValue(const util::Json& v, Scan& f) {
    if (v.is_number_float()) {
        f.needsCopy = true;
        if (!std::isfinite(v.get<double>())) f.nonFinite = true;
    } else if (v.is_string()) {
        if (v.get_ref<const std::string&>().size() > kMaxFieldBytes) f.needsCopy = true;
    } else if (v.is_structured()) {
        for (const auto& el : v) {
            scanValue(el, f);
            if (f.nonFinite) return;
        }
    }
}

// A text longer than the bound (often outside text) is cut at a character boundary and marked,
// so one message cannot flood the log.
void cutLongText(std::string& text) {
    if (text.size() <= kMaxFieldBytes) return;
    std::string marker = "…[cut, " + std::to_string(text.size()) + " bytes]";
    text.resize(util::Utf8Prefix(text, kMaxFieldBytes).size());
    text += marker;
}

// Whole doubles are written as integers, like every other JSON the program writes; long texts
// are cut.
void normalise(util::Json& v) {
    if (v.is_number_float()) {
        v = util::Number(v.get<double>());
    } else if (v.is_string()) {
        cutLongText(v.get_ref<std::string&>());
    } else if (v.is_structured()) {
        for (auto& el : v) normalise(el);
    }
}

bool needsEscape(const std::string& in) {
    for (char c : in) {
        if (c == '<' || c == '>' || c == '&' || c == '\xE2') return true;
    }
    return false;
}

std::string escapeHtml(std::string in) {
    if (!needsEscape(in)) return in;
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); i++) {
        char c = in[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
                   (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
            out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The time text changes once a second; each thread formats it again only then.
const std::string& timeText() {
    thread_local std::string text;
    thread_local int64_t second = INT64_MIN;
    const auto now = std::chrono::system_clock::now();
    const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (s != second) {
        text = util::FormatLocalDateTime(now);
        second = s;
    }
    return text;
}

// Whole lines of one thread kept for one write while a Gather scope is open; never more than
// PIPE_BUF bytes, so that the write stays whole.
struct Gathered {
    int depth = 0;
    std::string text;
    std::vector<std::size_t> ends;  // where each line ends, for a test sink
};

Gathered& gathered() {
    thread_local Gathered g;
    return g;
}

// To the test's sink, one line at a time, when there is one; else to the queue.
void emit(std::string_view text, const std::vector<std::size_t>* ends) {
    if (g_haveSink.load(std::memory_order_acquire)) {
        util::MutexLock lock(sinkMutex());
        if (sink()) {
            if (!ends) {
                sink()(text);
                return;
            }
            std::size_t from = 0;
            for (std::size_t end : *ends) {
                sink()(text.substr(from, end - from));
                from = end;
            }
            return;
        }
    }
    Output::Get().Put(text, ends ? ends->size() : 1);
}

void flushGathered(Gathered& g) noexcept {
    if (g.text.empty()) return;
    try {
        emit(g.text, &g.ends);
    } catch (...) {
    }
    g.text.clear();
    g.ends.clear();
}

void formatLine(std::string& line, std::string_view level, std::string_view msg, const util::Json* data,
                const std::string_view* dataText) {
    line.assign(timeText());
    line += " [";
    line += level;
    line += "] [central] ";
    line += msg;
    if (data) {
        line += ' ';
        line += FormatData(*data);
    } else if (dataText) {
        line += ' ';
        line += *dataText;
    }
    line += '\n';
}

void log(std::string_view level, std::string_view msg, const util::Json* data,
         const std::string_view* dataText = nullptr) noexcept {
    try {
        // Built in the thread's own buffer; only the queue's append is under a lock.
        thread_local std::string line;
        formatLine(line, level, msg, data, dataText);
        Gathered& g = gathered();
        if (g.depth > 0) {
            if (g.text.size() + line.size() > PIPE_BUF) flushGathered(g);
            if (line.size() <= PIPE_BUF) {
                g.text += line;
                g.ends.push_back(g.text.size());
                return;
            }
        }
        emit(line, nullptr);
        // A rare huge line does not keep its memory in every thread.
        if (line.capacity() > 64 * 1024) std::string().swap(line);
    } catch (...) {
    }
}

}  // namespace

int GetLevel() { return INFO; }

std::string FormatData(const util::Json& data) {
    Scan scan;
    scanValue(data, scan);
    try {
        // Invalid UTF-8 is written replaced rather than losing the line's JSON form.
        if (!scan.needsCopy) return escapeHtml(util::Dump(data));
        util::Json copy = data;
        normalise(copy);
        if (!scan.nonFinite) return escapeHtml(util::Dump(copy));
        return util::ValueText(copy);
    } catch (...) {
        return "";
    }
}

void InfoPrepared(std::string_view msg, std::string_view dataText) {
    if (GetLevel() <= INFO) log("INFO", msg, nullptr, &dataText);
}

void AppendText(std::string& out, std::string_view text) {
    // What FormatData leaves as it is: short text that needs no HTML-safe escape.
    bool plain = text.size() <= kMaxFieldBytes;
    for (std::size_t i = 0; plain && i < text.size(); i++) {
        const char c = text[i];
        plain = c != '<' && c != '>' && c != '&' && c != '\xE2';
    }
    if (plain) {
        util::AppendJsonText(out, text);
    } else {
        out += FormatData(util::Json(std::string(text)));
    }
}

void AppendData(std::string& out, const util::Json& data) { out += FormatData(data); }

Fields::Fields(std::string& out) : out_(out) {
    out_.clear();
    out_ += '{';
}

void Fields::key(std::string_view key) {
    if (out_.size() > 1) out_ += ',';
    out_ += '"';
    out_ += key;
    out_ += "\":";
}

Fields& Fields::Text(std::string_view k, std::string_view value) {
    key(k);
    AppendText(out_, value);
    return *this;
}

Fields& Fields::Flag(std::string_view k, bool value) {
    key(k);
    out_ += value ? "true" : "false";
    return *this;
}

Fields& Fields::Value(std::string_view k, const util::Json* value) {
    key(k);
    if (!value) {
        out_ += "null";
    } else if (value->is_string()) {
        AppendText(out_, value->get_ref<const std::string&>());
    } else {
        AppendData(out_, *value);
    }
    return *this;
}

Fields& Fields::Formatted(std::string_view k, std::string_view value) {
    key(k);
    out_ += value;
    return *this;
}

const std::string& Fields::Done() {
    out_ += '}';
    return out_;
}

Gather::Gather() noexcept { gathered().depth++; }

Gather::~Gather() {
    Gathered& g = gathered();
    if (--g.depth == 0) flushGathered(g);
}

void Debug(std::string_view msg) {
    if (GetLevel() <= DEBUG) log("DEBUG", msg, nullptr);
}
void Debug(std::string_view msg, const util::Json& data) {
    if (GetLevel() <= DEBUG) log("DEBUG", msg, &data);
}
void Info(std::string_view msg) {
    if (GetLevel() <= INFO) log("INFO", msg, nullptr);
}
void Info(std::string_view msg, const util::Json& data) {
    if (GetLevel() <= INFO) log("INFO", msg, &data);
}
void Warn(std::string_view msg) {
    if (GetLevel() <= WARN) log("WARN", msg, nullptr);
}
void Warn(std::string_view msg, const util::Json& data) {
    if (GetLevel() <= WARN) log("WARN", msg, &data);
}
void Error(std::string_view msg) { log("ERROR", msg, nullptr); }
void Error(std::string_view msg, const util::Json& data) { log("ERROR", msg, &data); }
void Success(std::string_view msg) { log("SUCCESS", msg, nullptr); }
void Success(std::string_view msg, const util::Json& data) { log("SUCCESS", msg, &data); }

bool Flush(std::chrono::milliseconds bound) { return Output::Get().Flush(bound); }

void SetSinkForTest(std::function<void(std::string_view line)> s) {
    // What was queued for standard output goes there before the sink takes over, and back.
    Output::Get().Flush(kExitFlushWait);
    util::MutexLock lock(sinkMutex());
    g_haveSink.store(static_cast<bool>(s), std::memory_order_release);
    sink() = std::move(s);
}

}  // namespace velquon::logger
