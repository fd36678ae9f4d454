/*
 * A platform::Shell test double that appends each emitted event with its payload, and each window
 * or tray call's name, to lists guarded by one mutex. The code under test may call it from any
 * thread while the test reads copies. Quit also runs onQuit when it is set. WaitForEvent polls
 * Events every 5 ms until enough events have arrived or the timeout passes.
 */
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"
#include "support/wait.h"
#include "util/json.h"

namespace velquon::testing {

// A shell that records every event and window call.
class RecordingShell : public platform::Shell {
public:
    struct Event {
        std::string name;
        util::Json payload;
    };

    void Emit(const std::string& event, const util::Json& payload) override {
        std::lock_guard lock(mu_);
        events_.push_back({event, payload});
    }
    void ShowWindow() override { call("show"); }
    void HideWindow() override { call("hide"); }
    void MinimiseWindow() override { call("minimise"); }
    void ToggleMaximiseWindow() override { call("toggleMaximise"); }
    void RaiseWindow() override { call("raise"); }
    void Quit() override {
        call("quit");
        // call's lock is already released here, so onQuit may call back into the shell.
        if (onQuit) onQuit();
    }
    void StartTray() override { call("startTray"); }
    void EndTray() override { call("endTray"); }

    // An empty name returns every event; the result is a copy, so callers hold no lock while using
    // it.
    std::vector<Event> Events(const std::string& name = "") const {
        std::lock_guard lock(mu_);
        std::vector<Event> out;
        for (const auto& e : events_) {
            if (name.empty() || e.name == name) out.push_back(e);
        }
        return out;
    }
    std::vector<util::Json> Payloads(const std::string& name) const {
        std::vector<util::Json> out;
        for (const auto& e : Events(name)) out.push_back(e.payload);
        return out;
    }
    std::vector<std::string> Calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    int CallCount(const std::string& name) const {
        int n = 0;
        for (const auto& c : Calls()) n += c == name ? 1 : 0;
        return n;
    }
    bool WaitForEvent(const std::string& name, std::size_t n = 1,
                      std::chrono::milliseconds timeout = kWaitBound) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // With n of 0 this answers true at once.
            if (Events(name).size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A last check after the deadline counts an event that arrived during the final sleep.
        return Events(name).size() >= n;
    }

    std::function<void()> onQuit;

private:
    void call(const std::string& name) {
        std::lock_guard lock(mu_);
        calls_.push_back(name);
    }
    // Mutable so that the const readers can lock it.
    mutable std::mutex mu_;
    std::vector<Event> events_;
    std::vector<std::string> calls_;
};

}  // namespace velquon::testing
