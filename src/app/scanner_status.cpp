#include "app/app.h"
#include "app/page_operations.h"
#include "scanner/scanner.h"

namespace velquon::app {

namespace {

// The scanner's record with the hardware address the page's record carries, always empty here.
util::Json ipStatusJson(const scanner::IPStatus& status) {
    util::OrderedJson base = scanner::ToJson(status);
    util::OrderedJson j;
    j["IP"] = base["IP"];
    j["ComputerName"] = base["ComputerName"];
    j["RoomNo"] = base["RoomNo"];
    j["Online"] = base["Online"];
    j["MAC"] = "";
    j["LastSeen"] = base["LastSeen"];
    return util::Json(j);
}

}  // namespace

util::Json App::GetIPScannerStatus() {
    auto sc = scanner();
    util::Json online = util::Json::array();
    if (sc) {
        for (const auto& s : sc->GetOnlineIPs()) online.push_back(ipStatusJson(s));
    }
    return util::Json{{"running", sc && sc->IsRunning()}, {"onlineIPs", std::move(online)}};
}

util::Json App::GetSingleCentralModeStatus() {
    auto sc = scanner();
    return util::Json{{"enabled", true}, {"running", sc && sc->IsRunning()}};
}

SaveResult App::SetSingleCentralMode(bool) { return SaveResult::Ok(); }

SaveResult App::ReloadIPMappings() {
    auto sc = scanner();
    if (!sc) return SaveResult::Ok();
    if (auto s = sc->ReloadMappings(); !s) return SaveResult::Fail(s.message());
    return SaveResult::Ok();
}

void addScannerStatusOperations(PageOperationTable& t) {
    t["GetIPScannerStatus"] = [](App& a, const util::Json&) { return a.GetIPScannerStatus(); };
    t["GetSingleCentralModeStatus"] = [](App& a, const util::Json&) {
        return a.GetSingleCentralModeStatus();
    };
    t["SetSingleCentralMode"] = [](App& a, const util::Json& args) {
        return ToJson(a.SetSingleCentralMode(ArgBool(args, 0)));
    };
    t["ReloadIPMappings"] = [](App& a, const util::Json&) { return ToJson(a.ReloadIPMappings()); };
}

}  // namespace velquon::app
