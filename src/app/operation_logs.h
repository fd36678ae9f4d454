#pragma once

#include "app/layout_types.h"
#include "app/types.h"
#include "util/json.h"

namespace velquon::app {

// The operation log as the page reads and clears it.
class OperationLogs {
public:
    util::Json GetOperationLogs(const GetLogsParams& params);
    util::Json GetRoomLogs(const GetRoomLogsParams& params);
    SaveResult ClearOperationLogs();
};

}  // namespace velquon::app
