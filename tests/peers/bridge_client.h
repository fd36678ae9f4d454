#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace velquon::peers {

// A client of the test host's page bridge: calls operations by name and records every event.
class BridgeClient {
public:
    BridgeClient();
    ~BridgeClient();
    BridgeClient(const BridgeClient&) = delete;
    BridgeClient& operator=(const BridgeClient&) = delete;

    // Connects to ws://127.0.0.1:<port>/bridge?token=<token>; answers the HTTP status of the
    // upgrade (101 on success, 0 when nothing answered).
    int Connect(uint16_t port, const std::string& token);
    // Calls an operation and waits for its answer: {"id","result"} or {"id","error"}.
    std::optional<util::Json> Call(const std::string& method, util::Json args = util::Json::array(),
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for an event whose data satisfies the predicate (any data when none is given).
    std::optional<util::Json> WaitEvent(const std::string& name, std::chrono::milliseconds timeout,
                                        const std::function<bool(const util::Json&)>& pred = nullptr);
    std::vector<util::Json> Events(const std::string& name) const;
    void Close();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velquon::peers
