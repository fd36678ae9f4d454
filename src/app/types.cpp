/*
 * JSON conversions for the room command and the two result types the page operations return.
 */
#include "app/types.h"

namespace velquon::app {

// A missing string field becomes empty. Value keeps its default when "value" is absent.
ControlParams ControlParamsFromJson(const util::Json& j) {
    ControlParams p;
    p.RoomNo = util::GetString(j, "roomNo").value_or("");
    p.Action = util::GetString(j, "action").value_or("");
    p.Type = util::GetString(j, "type").value_or("");
    if (const util::Json* v = util::GetMember(j, "value")) p.Value = *v;
    p.Operator = util::GetString(j, "operator").value_or("");
    return p;
}

util::Json ToJson(const ControlParams& p) {
    return util::Json{{"roomNo", p.RoomNo},
                      {"action", p.Action},
                      {"type", p.Type},
                      {"value", p.Value},
                      {"operator", p.Operator}};
}

util::Json ToJson(const ControlResult& r) { return util::Json{{"code", r.Code}, {"msg", r.Msg}}; }

// For example, SaveResult::Ok() gives {"success":true}, and Fail("x") gives
// {"success":false,"error":"x"}.
util::Json ToJson(const SaveResult& r) {
    util::Json j{{"success", r.Success}};
    if (!r.Error.empty()) j["error"] = r.Error;
    if (!r.Message.empty()) j["message"] = r.Message;
    return j;
}

}  // namespace velquon::app
