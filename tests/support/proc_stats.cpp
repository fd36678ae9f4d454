/*
 * Reads per-process figures from Linux /proc: named lines of status, the space-separated fields of
 * stat, and the entries of the fd directory. StatusNumber builds on StatusField, and CpuMicros
 * builds on StatFields. Each call opens its file again, so it sees current values, and a process
 * that is gone yields the "not there" value.
 */
#include "support/proc_stats.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velquon::testing {

namespace {

std::string procPath(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

}  // namespace

std::string StatusField(pid_t pid, std::string_view name) {
    std::ifstream in(procPath(pid, "status"));
    for (std::string line; std::getline(in, line);) {
        // The length check and the ':' test make "Vm" fail to match a "VmRSS:" line, because the
        // byte after the name must be the colon.
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            line[name.size()] == ':') {
            // Skips the colon and any spaces or tabs after it, so "VmRSS:\t  1234 kB" gives "1234
            // kB".
            const auto at = line.find_first_not_of(" \t", name.size() + 1);
            return at == std::string::npos ? "" : line.substr(at);
        }
    }
    return "";
}

long StatusNumber(pid_t pid, std::string_view name) {
    const std::string value = StatusField(pid, name);
    // atol stops at the first non-digit, so "1234 kB" gives 1234; a value with no leading number
    // gives 0, not -1.
    return value.empty() ? -1 : std::atol(value.c_str());
}

std::vector<std::string> StatFields(pid_t pid) {
    std::ifstream in(procPath(pid, "stat"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold spaces and parentheses of its own.
    const auto close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) return fields;
    // Parsing starts after the last ')', so stat field k lands at index k-3.
    std::istringstream rest(text.substr(close + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

double CpuMicros(pid_t pid) {
    const auto fields = StatFields(pid);
    // utime and stime are fields 14 and 15.
    if (fields.size() < 13) return 0;
    const unsigned long long ticks =
        std::strtoull(fields[11].c_str(), nullptr, 10) + std::strtoull(fields[12].c_str(), nullptr, 10);
    // At 100 ticks per second, 250 ticks gives 2,500,000 µs.
    return static_cast<double>(ticks) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long DescriptorCount(pid_t pid) {
    std::error_code ec;
    long n = 0;
    // The error_code overloads turn a missing directory into -1 instead of an exception, and the
    // count stops at the first error.
    for (std::filesystem::directory_iterator it(procPath(pid, "fd"), ec), end; !ec && it != end;
         it.increment(ec))
        n++;
    return ec ? -1 : n;
}

std::vector<std::string> Descriptors(pid_t pid) {
    std::vector<std::string> fds;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(procPath(pid, "fd"), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code linkEc;
        auto target = std::filesystem::read_symlink(it->path(), linkEc);
        // Entries whose link cannot be read, such as a descriptor closed meanwhile, are left out.
        if (!linkEc) fds.push_back(it->path().filename().string() + " " + target.string());
    }
    // The sort is by text, so "10 ..." comes before "2 ...".
    std::sort(fds.begin(), fds.end());
    return fds;
}

}  // namespace velquon::testing
