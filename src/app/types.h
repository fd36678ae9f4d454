#pragma once

#include <cstdint>
#include <string>

#include "util/json.h"

namespace velquon::app {

// A room command from the page or a terminal.
struct ControlParams {
    std::string RoomNo;
    std::string Action;
    std::string Type;  // the command key when Action is empty
    util::Json Value;
    std::string Operator;
};

ControlParams ControlParamsFromJson(const util::Json& j);
util::Json ToJson(const ControlParams& p);

// code 0 sent, -1 refused, -3 mode refused.
struct ControlResult {
    int64_t Code = 0;
    std::string Msg;
};

util::Json ToJson(const ControlResult& r);

// The answer of the page's changing operations; error and message are left out when empty.
struct SaveResult {
    bool Success = false;
    std::string Error;
    std::string Message;

    static SaveResult Ok(std::string message = "") { return SaveResult{true, "", std::move(message)}; }
    static SaveResult Fail(std::string error) { return SaveResult{false, std::move(error), ""}; }
};

util::Json ToJson(const SaveResult& r);

}  // namespace velquon::app
