/*
 * Turns an air-conditioning command into its operation-log wording, working from the value's text.
 */
#include "app/action_text.h"

#include <map>

#include "util/text.h"

namespace velquon::app {

std::string getActionText(const std::string& wsAction, const util::Json& value) {
    std::string text = util::ValueText(value);
    if (wsAction == "set_hvac_mode") {
        // A mode given as anything but a string skips the lookup and reads as 模式 followed by its
        // text.
        if (value.is_string()) {
            static const std::map<std::string, std::string> modes = {
                {"cool", "制冷"}, {"heat", "制热"}, {"dry", "除湿"}, {"fan_only", "送风"}, {"auto", "自动"}};
            if (auto it = modes.find(text); it != modes.end()) return it->second;
        }
        return "模式" + text;
    }
    if (wsAction == "set_temperature") return "设温度" + text + "℃";
    if (wsAction == "set_fan_mode") {
        // English and Chinese spellings map to the same wording, so a text that reads middle
        // becomes 风速中速; an unknown speed is kept as it is.
        static const std::map<std::string, std::string> fans = {
            {"low", "低速"},  {"低风", "低速"},   {"auto", "自动"},   {"自动", "自动"}, {"high", "高速"},
            {"高风", "高速"}, {"medium", "中速"}, {"middle", "中速"}, {"中风", "中速"}};
        auto it = fans.find(text);
        return "风速" + (it != fans.end() ? it->second : text);
    }
    // Any other action is logged under its own name.
    return wsAction;
}

}  // namespace velquon::app
