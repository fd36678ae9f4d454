#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "backend/client.h"
#include "peers/fake_backend.h"
#include "support/wait.h"
#include "util/json.h"

namespace velquon::app::testing {

// Makes the backend stop reading, then fills the socket and the link's queue with large messages
// until the link refuses them for good: a refusal alone may only mean that the writer, held up on a
// loaded machine, has not yet put the queue into the socket's room. Once the backend's side is full
// too the writer never takes another, so the queue is taken as full when every offer has been
// refused for a while. False when it never stayed full.
inline bool FillTheLinkQueue(peers::FakeBackend& backend, backend::Client& link) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kStaysFull = std::chrono::seconds(2);
    backend.Silence();
    const util::Json filler{{"type", "filler"}, {"pad", std::string(256 * 1024, 'x')}};
    const auto giveUp = Clock::now() + 3 * velquon::testing::kWaitBound;
    bool refusedBefore = false;
    // Every offer since `refusedSince` was refused while the link was up. (Not an optional: g++
    // takes its value for uninitialised at -O1.)
    bool refusedWhileUp = false;
    Clock::time_point refusedSince;
    for (int taken = 0; taken < 2000 && Clock::now() < giveUp;) {
        if (link.Send(filler)) {
            taken++;
            // Taken after refusals: the writer ran into its write deadline and the link came back on
            // a new connection, which the backend reads until it is told not to as well.
            if (refusedBefore) backend.Silence();
            refusedBefore = false;
            refusedWhileUp = false;
            continue;
        }
        refusedBefore = true;
        // Only a refusal of a link that is up is one of a full queue.
        if (!link.IsConnected()) {
            refusedWhileUp = false;
        } else {
            if (!refusedWhileUp) refusedSince = Clock::now();
            refusedWhileUp = true;
            if (Clock::now() - refusedSince >= kStaysFull) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace velquon::app::testing
