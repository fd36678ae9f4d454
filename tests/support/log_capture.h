#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "support/wait.h"
#include "util/json.h"

namespace velquon::testing {

// Collects the log lines written from any thread while it lives.
class LogCapture {
public:
    LogCapture() {
        logger::SetSinkForTest([this](std::string_view l) {
            std::lock_guard lock(*mu_);
            lines_.emplace_back(l);
        });
    }
    ~LogCapture() { logger::SetSinkForTest(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard lock(*mu_);
        return lines_;
    }
    // Lines that contain every one of the texts.
    std::vector<std::string> Matching(std::initializer_list<std::string_view> texts) const {
        std::vector<std::string> out;
        for (auto& l : Lines()) {
            bool all = true;
            for (auto t : texts) all = all && l.find(t) != std::string::npos;
            if (all) out.push_back(l);
        }
        return out;
    }
    bool Has(std::initializer_list<std::string_view> texts) const { return !Matching(texts).empty(); }
    bool Contains(std::string_view text) const { return Has({text}); }
    // Lines that contain the text.
    std::size_t Count(std::string_view text) const { return Matching({text}).size(); }

    // The data of every line whose message is exactly msg (null for a line without data).
    std::vector<util::Json> Data(const std::string& msg) const {
        std::vector<util::Json> out;
        for (const auto& line : Lines()) {
            auto at = line.find("[central] ");
            if (at == std::string::npos) continue;
            std::string rest = line.substr(at + 10);
            while (!rest.empty() && rest.back() == '\n') rest.pop_back();
            if (rest == msg) {
                out.emplace_back(nullptr);
            } else if (rest.compare(0, msg.size() + 1, msg + " ") == 0) {
                out.push_back(util::ParseJson(rest.substr(msg.size() + 1)).value_or(nullptr));
            }
        }
        return out;
    }
    // Lines whose message is exactly msg.
    std::size_t CountMessage(const std::string& msg) const { return Data(msg).size(); }

    // Waits, at most the timeout, until n lines contain every one of the texts; answers the count.
    std::size_t WaitFor(std::initializer_list<std::string_view> texts, std::size_t n,
                        std::chrono::milliseconds timeout = kWaitBound) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::size_t got = Matching(texts).size();
            if (got >= n || std::chrono::steady_clock::now() >= deadline) return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void Clear() {
        std::lock_guard lock(*mu_);
        lines_.clear();
    }

private:
    // On the heap: the thread sanitizer never learns that a mutex on the stack has gone, and would
    // take a later lock at the same address (held while logging) for this one.
    std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
    std::vector<std::string> lines_;
};

}  // namespace velquon::testing
