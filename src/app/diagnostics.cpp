/*
 * Reads for the page's debugging view: the online clients from client::Manager and the room maps
 * from the current config snapshot. Both reads run under guardOperation, whose fallback gives an
 * empty result of the same shape.
 */
#include "app/diagnostics.h"

#include "app/app.h"
#include "app/operation_edge.h"
#include "app/page_operations.h"
#include "client/manager.h"
#include "config/config.h"
#include "logger/logger.h"

namespace velquon::app {

using util::Json;

namespace {

Json onlineClientsJson(const client::Manager& clients) {
    Json out = Json::array();
    for (const auto& c : clients.GetAll()) out.push_back(Json(client::ToJson(c)));
    return out;
}

}  // namespace

Json Diagnostics::GetOnlineClients() {
    return guardOperation(
        "GetOnlineClients", [this] { return onlineClientsJson(clients_); },
        [](const std::string&) { return Json::array(); });
}

util::OrderedJson Diagnostics::GetDebugInfo() {
    return guardOperation(
        "GetDebugInfo",
        [this] {
            // c refers into cSnapshot, which is held in a local so the snapshot outlives every use
            // of c.
            const config::ConfigPtr cSnapshot = config_.Get();
            const config::Config& c = *cSnapshot;
            // The client list is built once and serves both the logged count and the returned
            // array.
            Json clients = onlineClientsJson(clients_);
            logger::Info("获取调试信息", Json{{"machineToRoomCount", c.MachineToRoom.size()},
                                              {"deviceToRoomCount", c.DeviceToRoom.size()},
                                              {"onlineClientsCount", clients.size()},
                                              {"roomsCount", c.Rooms.size()}});
            util::OrderedJson j;
            j["machineToRoom"] = util::OrderedJson(c.MachineToRoom);
            j["deviceToRoom"] = util::OrderedJson(c.DeviceToRoom);
            j["onlineClients"] = util::OrderedJson(clients);
            j["roomsCount"] = c.Rooms.size();
            return j;
        },
        [](const std::string&) {
            // The fallback keeps the same four keys with empty values, so the page reads one shape
            // whether the read succeeded or not.
            util::OrderedJson j;
            j["machineToRoom"] = util::OrderedJson::object();
            j["deviceToRoom"] = util::OrderedJson::object();
            j["onlineClients"] = util::OrderedJson::array();
            j["roomsCount"] = 0;
            return j;
        });
}

void addDiagnosticOperations(PageOperationTable& t) {
    t["GetOnlineClients"] = [](App& a, const Json&) { return a.diagnostics().GetOnlineClients(); };
    t["GetDebugInfo"] = [](App& a, const Json&) { return Json(a.diagnostics().GetDebugInfo()); };
}

}  // namespace velquon::app
