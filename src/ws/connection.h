#pragma once

// Starts the session of one accepted connection. Shared by the listener and the session only: it
// brings in Asio.

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "ws/connection_caps.h"
#include "ws/options.h"
#include "ws/session.h"
#include "ws/strand_call.h"

namespace velquon::ws {

// The line logged for a fault at the edge of a session's, the listener's or the fan-out's handler.
inline constexpr const char* kSessionFault = "WebSocket会话异常";

// The session's strand as the socket's executor: every operation on the connection carries that
// small executor instead of a type-erased one, which makes each outstanding read and write
// smaller; its timers likewise.
using SessionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, IoStrand>;

// Reads the upgrade request, answers it, and runs the session until the connection ends; the
// slot is given back when the session is gone.
void StartSession(IoStrand strand, SessionSocket socket, std::string path, const WsOptions& options,
                  std::shared_ptr<WsHandler> handler, std::unique_ptr<ConnectionCaps::Slot> slot);

}  // namespace velquon::ws
