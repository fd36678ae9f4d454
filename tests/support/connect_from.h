#pragma once

#include <cstdint>
#include <string>

namespace velquon::testing {

// A TCP connection to a loopback port from the local address `source` (any 127.x.y.z), so one
// process can stand for many peers; -1 when it could not connect.
int ConnectFrom(const std::string& source, uint16_t port);

}  // namespace velquon::testing
