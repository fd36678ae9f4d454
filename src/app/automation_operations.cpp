// The page operations of the presence automation's components; apart from the components, which
// know nothing of the application object.
#include "app/app.h"
#include "app/countdowns.h"
#include "app/page_operations.h"
#include "app/patrols.h"
#include "app/scanner_status.h"

namespace velquon::app {

// Each entry takes the application and the page's argument list and returns JSON; these status
// reads ignore their arguments.
void addScannerStatusOperations(PageOperationTable& t) {
    t["GetIPScannerStatus"] = [](App& a, const util::Json&) {
        return a.scannerStatus().GetIPScannerStatus();
    };
    t["GetSingleCentralModeStatus"] = [](App& a, const util::Json&) {
        return a.scannerStatus().GetSingleCentralModeStatus();
    };
    t["SetSingleCentralMode"] = [](App& a, const util::Json& args) {
        // The page's first argument is read as a boolean through ArgBool.
        return ToJson(a.scannerStatus().SetSingleCentralMode(ArgBool(args, 0)));
    };
    t["ReloadIPMappings"] = [](App& a, const util::Json&) {
        return ToJson(a.scannerStatus().ReloadIPMappings());
    };
}

void addPatrolOperations(PageOperationTable& t) {
    t["PatrolRooms"] = [](App& a, const util::Json& args) {
        // The first argument is read as an object and converted into patrol parameters before the
        // call.
        return ToJson(a.patrols().PatrolRooms(PatrolRoomsParamsFromJson(ArgObject(args, 0))));
    };
    t["PatrolLightRooms"] = [](App& a, const util::Json&) { return ToJson(a.patrols().PatrolLightRooms()); };
    t["GetPatrolStatus"] = [](App& a, const util::Json&) { return ToJson(a.patrols().GetPatrolStatus()); };
    t["RestartLightPatrol"] = [](App& a, const util::Json&) {
        // restartLightPatrol returns nothing, so the page receives a null JSON value.
        a.patrols().restartLightPatrol();
        return util::Json();
    };
}

// Neither countdown query reads its arguments; each result is converted through ToJson.
void addCountdownOperations(PageOperationTable& t) {
    t["GetRoomShutdownCountdowns"] = [](App& a, const util::Json&) {
        return ToJson(a.countdowns().GetRoomShutdownCountdowns());
    };
    t["GetRoomTimedShutdownCountdowns"] = [](App& a, const util::Json&) {
        return ToJson(a.countdowns().GetRoomTimedShutdownCountdowns());
    };
}

}  // namespace velquon::app
