#pragma once

#include <cstdint>

namespace velquon::peers {

// The frame opcodes the peers' own WebSocket framing reads and writes.
enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

}  // namespace velquon::peers
