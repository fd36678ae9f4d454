#pragma once

// The decoding of the two UDP listeners' datagrams, apart from their sockets.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/json.h"

namespace velquon::config {
class Store;
}

namespace velquon::server {

// The reply to one client-PC datagram from `fromText`; none when it is dropped (logged as a parse
// error unless it is merely not a discovery request).
std::optional<util::OrderedJson> ClientDiscoveryReply(config::Store& config, const std::string& data,
                                                      bool oversized, const std::string& fromText,
                                                      uint16_t wsPort,
                                                      const std::function<std::string()>& localIP);

// Whether a datagram is a terminal's discovery request: a JSON object whose magic is exact and
// whose version, when present, is a text.
bool IsDiscoveryRequest(const std::string& data);

}  // namespace velquon::server
