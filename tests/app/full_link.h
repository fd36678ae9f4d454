#pragma once

#include <string>

#include "peers/fake_backend.h"
#include "util/json.h"
#include "websocket/client.h"

namespace velquon::app::testing {

// Makes the backend stop reading, then fills the socket and the link's queue with large messages
// until the link refuses one. False when it never did.
inline bool FillTheLinkQueue(peers::FakeBackend& backend, websocket::Client& link) {
    backend.Silence();
    const util::Json filler{{"type", "filler"}, {"pad", std::string(256 * 1024, 'x')}};
    for (int i = 0; i < 2000; i++) {
        if (!link.Send(filler)) return true;
    }
    return false;
}

}  // namespace velquon::app::testing
