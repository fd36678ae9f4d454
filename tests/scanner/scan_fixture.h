/*
 * Shared fixture for scanner tests. It provides a test database of known computers, two network
 * threads for the scanner's context, a one-thread pool for presence callbacks and a Recorder that
 * keeps what those callbacks report. A test adds computers, builds scanner_ on io_.Context() and
 * pool_, installs the recorder and starts it. TearDown destroys the scanner before it stops the
 * pool and the threads the scanner uses.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "scanner/scanner.h"
#include "storage/shared_tables.h"
#include "support/db_fixture.h"
#include "support/wait.h"
#include "util/executor.h"
#include "util/io_runner.h"

namespace velquon::scanner::testing {

using namespace std::chrono_literals;

using velquon::testing::WaitUntil;

// Ordered field by field, so tests can compare events as multisets when the order between
// addresses is not fixed; operator<< makes failed comparisons readable.
struct Event {
    std::string kind;  // "online" or "offline"
    std::string room;
    std::string name;
    std::string ip;
    bool operator==(const Event&) const = default;
    bool operator<(const Event& o) const {
        return std::tie(kind, room, name, ip) < std::tie(o.kind, o.room, o.name, o.ip);
    }
};

inline std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << e.kind << "(" << e.room << "," << e.name << "," << e.ip << ")";
}

// Collects the presence callbacks.
class Recorder {
public:
    // Both callbacks capture this, so the Recorder must outlive the scanner's use of them; the
    // fixture declares it before scanner_ and resets the scanner first.
    void Install(Scanner& scanner) {
        scanner.SetCallbacks(
            [this](const std::string& r, const std::string& n, const std::string& ip) {
                add({"online", r, n, ip});
            },
            [this](const std::string& r, const std::string& n, const std::string& ip) {
                add({"offline", r, n, ip});
            });
    }
    std::vector<Event> Events() const {
        // Callbacks arrive on pool threads, so every access takes the mutex; Events returns a
        // copy.
        std::lock_guard lock(mu_);
        return events_;
    }
    std::size_t Count() const {
        std::lock_guard lock(mu_);
        return events_.size();
    }

private:
    void add(Event e) {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(e));
    }
    mutable std::mutex mu_;
    std::vector<Event> events_;
};

// The database with running network threads and a serial callback pool.
class ScanTest : public velquon::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        io_.Start();
    }
    void TearDown() override {
        scanner_.reset();
        pool_.Shutdown();
        io_.Stop();
        DbTest::TearDown();
    }

    void addComputer(const std::string& name, const std::string& ip, const std::string& acRoom = "",
                     const std::string& lightRoom = "") {
        // The computer is saved first; a binding is added only for a non-empty room, with the kind
        // ac or light.
        ASSERT_TRUE(storage::SaveKnownComputer({name, ip, 0, false}).ok());
        if (!acRoom.empty()) {
            ASSERT_TRUE(storage::SaveComputerBinding(name, "ac", acRoom).ok());
        }
        if (!lightRoom.empty()) {
            ASSERT_TRUE(storage::SaveComputerBinding(name, "light", lightRoom).ok());
        }
    }

    // Runs what the callback pool holds so far.
    void drainCallbacks() {
        // pool_ has one thread and runs tasks in order, so when this marker runs, every callback
        // posted before it has already run.
        std::promise<void> done;
        ASSERT_TRUE(pool_.Post([&] { done.set_value(); }));
        ASSERT_EQ(done.get_future().wait_for(velquon::testing::kWaitBound), std::future_status::ready);
    }

    static std::optional<IPStatus> find(const std::vector<IPStatus>& records, const std::string& ip) {
        for (const auto& r : records) {
            if (r.IP == ip) return r;
        }
        return std::nullopt;
    }

    // Two threads run the scanner's network work, and one pool thread keeps callbacks in sequence.
    util::IoRunner io_{2};
    util::ThreadPool pool_{1, "test-callbacks"};
    Recorder recorder_;
    std::unique_ptr<Scanner> scanner_;
};

}  // namespace velquon::scanner::testing
