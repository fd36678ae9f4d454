#pragma once

#include <array>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/text.h"
#include "util/utf8.h"

namespace velquon::app {

// The names the page saves and the program stores and passes on (to the backend, the client PCs
// and the terminals): trimmed, and held to a length the backend's fields keep. The page checks the
// same maxima (frontend/src/lib/names.ts).
enum class NameKind { RoomNo, GroupName, Username, DisplayName, SwitchName, DisplayText };

namespace names_detail {

struct NameRuleRow {
    std::size_t min;
    std::size_t max;
    const char* empty;
    const char* length;
};

// Indexed by NameKind.
constexpr std::array<NameRuleRow, 6> kNameRules{{
    {1, 20, "房间号不能为空", "房间号最多20个字符"},
    {1, 20, "分组名称不能为空", "分组名称最多20个字符"},
    {0, 32, "", "用户名最多32个字符"},
    {0, 32, "", "显示名称最多32个字符"},
    {0, 10, "", "开关名称最多10个字符"},
    {0, 20, "", "客户端显示文字最多20个字符"},
}};

}  // namespace names_detail

// Characters of UTF-8 text; a byte that starts no valid sequence counts as one.
inline std::size_t CharCount(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i += util::Utf8CharWidth(text, i)) n++;
    return n;
}

// The name as it is stored (without the blanks around it), or the rule's text for a name that is
// empty where one is needed or outside the kind's length.
inline util::Result<std::string> CheckName(NameKind kind, std::string_view raw) {
    const names_detail::NameRuleRow& rule = names_detail::kNameRules[static_cast<std::size_t>(kind)];
    std::string name(util::TrimSpace(raw));
    if (name.empty() && rule.min > 0) return util::Error::Failed(rule.empty);
    std::size_t n = CharCount(name);
    if (n < rule.min || n > rule.max) return util::Error::Failed(rule.length);
    return name;
}

}  // namespace velquon::app
