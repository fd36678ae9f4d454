#pragma once

#include <string>
#include <string_view>

namespace velquon::util {

// The Content-Type of a page file by its name's ending; texts are UTF-8, anything unknown is bytes.
std::string ContentTypeForPath(std::string_view path);

}  // namespace velquon::util
