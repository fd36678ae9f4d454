/*
 * Answers the page's questions about the IP scanner and reloads its address maps, asking the
 * source for the scanner afresh on each call. When the source yields no scanner, the status
 * reports not running with an empty list, and a reload counts as success. The page's reload turns
 * a scanner failure into a failed result, while the internal reload only logs it.
 */
#include "app/scanner_status.h"

#include <utility>

#include "logger/logger.h"
#include "scanner/scanner.h"

namespace velquon::app {

namespace {

// The scanner's record with the hardware address the page's record carries, always empty here.
util::Json ipStatusJson(const scanner::IPStatus& status) {
    // The fields are copied one by one into a fresh ordered object, so the output keeps exactly
    // this key order.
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

ScannerStatus::ScannerStatus(ScannerSource scanner) : scanner_(std::move(scanner)) {}

util::Json ScannerStatus::GetIPScannerStatus() {
    auto sc = scanner_();
    util::Json online = util::Json::array();
    if (sc) {
        for (const auto& s : sc->GetOnlineIPs()) online.push_back(ipStatusJson(s));
    }
    return util::Json{{"running", sc && sc->IsRunning()}, {"onlineIPs", std::move(online)}};
}

util::Json ScannerStatus::GetSingleCentralModeStatus() {
    auto sc = scanner_();
    return util::Json{{"enabled", true}, {"running", sc && sc->IsRunning()}};
}

SaveResult ScannerStatus::SetSingleCentralMode(bool) { return SaveResult::Ok(); }

SaveResult ScannerStatus::ReloadIPMappings() {
    auto sc = scanner_();
    if (!sc) return SaveResult::Ok();
    if (auto s = sc->ReloadMappings(); !s) return SaveResult::Fail(s.message());
    return SaveResult::Ok();
}

void ScannerStatus::reloadScannerMappings() {
    auto sc = scanner_();
    if (!sc) return;
    if (auto s = sc->ReloadMappings(); !s) {
        logger::Warn("刷新scanner映射失败", util::Json{{"error", s.message()}});
    }
}

}  // namespace velquon::app
