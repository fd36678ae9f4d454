#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logger/logger.h"

namespace velquon::testsupport {

// Collects the log lines written from any thread while it lives.
class LogCapture {
public:
    LogCapture() {
        logger::SetSinkForTest([this](std::string_view l) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(l);
        });
    }
    ~LogCapture() { logger::SetSinkForTest(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard lock(mu_);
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
    std::size_t Count(std::string_view text) const { return Matching({text}).size(); }
    // Waits, at most the timeout, until n lines contain every one of the texts; answers the count.
    std::size_t WaitFor(std::initializer_list<std::string_view> texts, std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::size_t got = Matching(texts).size();
            if (got >= n || std::chrono::steady_clock::now() >= deadline) return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void Clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace velquon::testsupport
