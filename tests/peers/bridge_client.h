#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/wait.h"
#include "util/json.h"

namespace velquon::peers {

// The test host's flags that hand it the bridge token: the token is written to <dir>/bridge-token,
// readable by its owner only, and the host is told the file's name.
std::vector<std::string> BridgeTokenArgs(const std::filesystem::path& dir, const std::string& token);

// How the host ended a bridge connection.
struct BridgeClose {
    int code = 0;  // of its close frame; 0 when the connection ended without one
    std::string reason;
};

// A client of the test host's page bridge: calls operations by name and records every event.
class BridgeClient {
public:
    BridgeClient();
    ~BridgeClient();
    BridgeClient(const BridgeClient&) = delete;
    BridgeClient& operator=(const BridgeClient&) = delete;

    // Connects to ws://127.0.0.1:<port>/bridge?token=<token>; answers the HTTP status of the
    // upgrade (101 on success, 0 when nothing answered). A non-empty origin is sent as the
    // request's Origin header, as a browser would.
    int Connect(uint16_t port, const std::string& token, const std::string& origin = "");
    // Calls an operation and waits for its answer: {"id","result"} or {"id","error"}.
    std::optional<util::Json> Call(const std::string& method, util::Json args = util::Json::array(),
                                   std::chrono::milliseconds timeout = velquon::testing::kWaitBound);
    // Waits for an event whose data satisfies the predicate (any data when none is given).
    std::optional<util::Json> WaitEvent(const std::string& name, std::chrono::milliseconds timeout,
                                        const std::function<bool(const util::Json&)>& pred = nullptr);
    std::vector<util::Json> Events(const std::string& name) const;
    // Waits for the answer with this id, for calls sent with SendRaw.
    std::optional<util::Json> WaitAnswer(int64_t id, std::chrono::milliseconds timeout);
    // Sends one text frame as it is, for frames no page would send.
    bool SendRaw(const std::string& text);
    // Waits until the host has ended the connection; nothing when it is still open.
    std::optional<BridgeClose> WaitClosed(std::chrono::milliseconds timeout);
    void Close();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velquon::peers
