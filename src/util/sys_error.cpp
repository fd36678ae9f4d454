#include "util/sys_error.h"

#include <cstring>

namespace velquon::util {

std::string ErrnoText(int err) {
    char buf[256];
    // The GNU form answers a pointer that may or may not be buf.
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return text ? std::string(text) : "errno " + std::to_string(err);
}

std::string SysErrorText(std::string_view op, std::string_view path, int err) {
    std::string out(op);
    out += ' ';
    out += path;
    out += ": ";
    out += ErrnoText(err);
    return out;
}

}  // namespace velquon::util
