/*
 * Reads and writes the shared operation_logs table; each call is one statement under
 * withConnection.
 */
#include "storage/operation_logs.h"

#include <algorithm>

#include "storage/connection.h"

namespace velquon::storage {

using detail::Conn;
using detail::Row;

util::Result<int64_t> AddOperationLog(const std::string& time, const std::string& deviceType,
                                      const std::string& roomNo, const std::string& op,
                                      const std::string& action) {
    // The time is taken before waiting for the connection, so created_at is the moment of the
    // call.
    const int64_t now = detail::unixNow();
    return detail::withConnection([&](Conn& c) {
        return c.ExecInsert(
            "INSERT INTO operation_logs (time, device_type, room_no, operator, action, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            {time, deviceType, roomNo, op, action, now});
    });
}

util::Result<std::vector<OperationLogRecord>> GetOperationLogs(int64_t limit) {
    // Non-positive limits fall back to 200. Id order, not created_at, decides which rows count as
    // newest.
    if (limit <= 0) limit = 200;
    return detail::withConnection([&](Conn& c) -> util::Result<std::vector<OperationLogRecord>> {
        std::vector<OperationLogRecord> out;
        auto st = c.Query(
            "SELECT id, time, device_type, room_no, operator, action, created_at FROM operation_logs "
            "ORDER BY id DESC LIMIT ?",
            {limit}, [&](const Row& r) {
                // A null device_type reads as the column's declared default.
                out.push_back({r.Int(0), r.Text(1), r.IsNull(2) ? "空调" : r.Text(2), r.Text(3), r.Text(4),
                               r.Text(5), r.Int(6)});
            });
        if (!st) return st.error();
        return out;
    });
}

util::Status ClearOperationLogs() {
    return detail::withConnection([](Conn& c) { return c.Exec("DELETE FROM operation_logs"); });
}

util::Status TrimOperationLogs(int64_t keep) {
    // A negative keep counts as 0, whose empty subquery deletes every row. With 150 rows and keep
    // 100, the 50 lowest ids go.
    keep = std::max<int64_t>(keep, 0);
    return detail::withConnection([&](Conn& c) {
        return c.Exec(
            "DELETE FROM operation_logs WHERE id NOT IN (SELECT id FROM operation_logs ORDER BY id DESC "
            "LIMIT ?)",
            {keep});
    });
}

}  // namespace velquon::storage
