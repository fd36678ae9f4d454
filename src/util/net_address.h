#pragma once

#include <string>
#include <string_view>

namespace velquon::util {

// The form in which peer addresses are compared and shown: an IPv4-mapped IPv6 address
// ("::ffff:a.b.c.d", any letter case) becomes "a.b.c.d"; anything else is returned unchanged.
std::string NormalizeAddress(std::string_view address);

}  // namespace velquon::util
