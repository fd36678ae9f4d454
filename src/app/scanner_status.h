#pragma once

#include "app/hooks.h"
#include "app/types.h"
#include "util/json.h"

namespace velquon::app {

// What the page reads of the running scanner, and the reload of its address maps.
class ScannerStatus {
public:
    explicit ScannerStatus(ScannerSource scanner);

    util::Json GetIPScannerStatus();
    util::Json GetSingleCentralModeStatus();
    SaveResult SetSingleCentralMode(bool enabled);
    SaveResult ReloadIPMappings();

    // Reloads the scanner's address maps after the rooms or bindings changed (a failure is logged).
    void reloadScannerMappings();

private:
    const ScannerSource scanner_;
};

}  // namespace velquon::app
