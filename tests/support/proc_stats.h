#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace velquon::testing {

// What /proc says of a process. Each reader answers its "not there" value once the process is gone.

// The value of a "Name:\tvalue" line of /proc/<pid>/status; "" when there is none.
std::string StatusField(pid_t pid, std::string_view name);
// The number at the start of such a line (kB for memory: "VmRSS", "VmHWM"; "Threads"); -1 when
// there is none.
long StatusNumber(pid_t pid, std::string_view name);
inline long ResidentKiB(pid_t pid) { return StatusNumber(pid, "VmRSS"); }

// The fields of /proc/<pid>/stat after the command name, from the state (field 3) on.
std::vector<std::string> StatFields(pid_t pid);
// utime + stime of the whole process, in microseconds; 0 when it cannot be read.
double CpuMicros(pid_t pid);

// The number of open descriptors; -1 when they cannot be listed.
long DescriptorCount(pid_t pid);
// Each open descriptor as "<number> <target>", sorted.
std::vector<std::string> Descriptors(pid_t pid);

}  // namespace velquon::testing
