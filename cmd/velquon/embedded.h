#pragma once

#include <map>
#include <string>
#include <string_view>

namespace velquon::desktop {

// The built pages by their path inside the pages folder; generated at build time.
const std::map<std::string, std::string_view>& EmbeddedPages();

// The program icon (an ICO file); generated at build time.
std::string_view EmbeddedIcon();

}  // namespace velquon::desktop
