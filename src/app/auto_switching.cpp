/*
 * Turns automatic-on delay texts into seconds and picks the light switches the presence automation
 * toggles, chosen by the room's switch count.
 */
#include "app/auto_switching.h"

#include <limits>
#include <map>

#include "util/text.h"

namespace velquon::app {

int64_t parseDelayToSeconds(const std::string& text) {
    static const std::map<std::string, int64_t> table = {
        {"", -1},      {"disabled", -1}, {"0", 0},      {"immediate", 0}, {"30s", 30},   {"1min", 60},
        {"2min", 120}, {"3", 180},       {"3min", 180}, {"5", 300},       {"5min", 300}, {"10min", 600}};
    // Table entries win before any parsing: "" and "disabled" give -1, and "3" gives 180.
    if (auto it = table.find(text); it != table.end()) return it->second;
    // Any other text is read through ParseLeadingInt as minutes, so a result of 15 gives 900
    // seconds; no number gives -1.
    auto minutes = util::ParseLeadingInt(text);
    if (!minutes) return -1;
    // This bound keeps the multiplication by 60 inside int64; a larger magnitude gives -1 and does
    // not wrap.
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 60;
    if (*minutes > kLimit || *minutes < -kLimit) return -1;
    return *minutes * 60;
}

std::vector<std::string> getAutoOnSwitchesForLight(const config::LightSettings& settings,
                                                   std::size_t switchCount) {
    // Both lists come from the column settings that ColSettingsOfSize picks for this switch count.
    return config::ColSettingsOfSize(settings, switchCount).AutoOnSwitches;
}

std::vector<std::string> getAutoOffSwitchesForLight(const config::LightSettings& settings,
                                                    std::size_t switchCount) {
    return config::ColSettingsOfSize(settings, switchCount).AutoOffSwitches;
}

}  // namespace velquon::app
