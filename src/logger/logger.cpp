#include "logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "util/text.h"
#include "util/utf8.h"

namespace velquon::logger {

namespace {

// Shared by lines that one write() puts out whole (a write of at most PIPE_BUF bytes to a pipe
// or a file is never mixed with another); held alone by longer lines and while a test sink is in
// place, so that lines never mix.
std::shared_mutex& lineMutex() {
    static std::shared_mutex mu;
    return mu;
}
std::atomic<bool> g_haveSink{false};

std::function<void(std::string_view)>& sink() {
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

void writeAll(std::string_view line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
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

// Writes lines that together fit one write of at most PIPE_BUF bytes (or any line, alone).
void writeLines(std::string_view text, const std::vector<std::size_t>* ends) {
    if (text.size() <= PIPE_BUF && !g_haveSink.load()) {
        std::shared_lock lock(lineMutex());
        if (!sink()) {
            writeAll(text);
            return;
        }
    }
    std::unique_lock lock(lineMutex());
    if (!sink()) {
        writeAll(text);
    } else if (!ends) {
        sink()(text);
    } else {
        std::size_t from = 0;
        for (std::size_t end : *ends) {
            sink()(text.substr(from, end - from));
            from = end;
        }
    }
}

void flushGathered(Gathered& g) noexcept {
    if (g.text.empty()) return;
    try {
        writeLines(g.text, &g.ends);
    } catch (...) {
    }
    g.text.clear();
    g.ends.clear();
}

void log(std::string_view level, std::string_view msg, const util::Json* data,
         const std::string_view* dataText = nullptr) noexcept {
    try {
        // Built in the thread's own buffer; the lock covers only the write, so that lines of
        // several threads never mix.
        thread_local std::string line;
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
        Gathered& g = gathered();
        if (g.depth > 0) {
            if (g.text.size() + line.size() > PIPE_BUF) flushGathered(g);
            if (line.size() <= PIPE_BUF) {
                g.text += line;
                g.ends.push_back(g.text.size());
                return;
            }
        }
        writeLines(line, nullptr);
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

void SetSinkForTest(std::function<void(std::string_view line)> s) {
    std::unique_lock lock(lineMutex());
    g_haveSink = static_cast<bool>(s);
    sink() = std::move(s);
}

}  // namespace velquon::logger
