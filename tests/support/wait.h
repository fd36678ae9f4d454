#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velquon::testing {

// How long a test waits for something that is bound to happen. Generous, so that a loaded or small
// machine never fails a test that works: it only costs time when the test fails anyway.
inline constexpr std::chrono::seconds kWaitBound{20};

// Polls until the condition holds; after the timeout answers the condition's last value. A
// condition that reads a file or a database polls less often, so as not to contend with its writer.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kWaitBound,
                      std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace velquon::testing
