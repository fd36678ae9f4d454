#pragma once

#include "util/json.h"

namespace velquon::backend {

// What the link's users need of it: whether it is up, and a way to queue a message.
class ClientInterface {
public:
    virtual ~ClientInterface() = default;
    // True while a connection is up, also before the backend has accepted the token.
    virtual bool IsConnected() const = 0;
    // Queues the message without waiting; false when it was not queued (link down or queue full).
    virtual bool Send(const util::Json& message) = 0;
};

}  // namespace velquon::backend
