#pragma once

// The operation-log table; the log itself (trimming, hook) is the oplog package.

#include <cstdint>
#include <string>
#include <vector>

#include "storage/types.h"
#include "util/result.h"

namespace velquon::storage {

// Stores an entry created now; answers its id.
util::Result<int64_t> AddOperationLog(const std::string& time, const std::string& deviceType,
                                      const std::string& roomNo, const std::string& op,
                                      const std::string& action);
// The newest rows first, at most `limit` (200 when it is not positive).
util::Result<std::vector<OperationLogRecord>> GetOperationLogs(int64_t limit);
util::Status ClearOperationLogs();
// Deletes every row but the `keep` newest.
util::Status TrimOperationLogs(int64_t keep);

}  // namespace velquon::storage
