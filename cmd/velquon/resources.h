#pragma once

namespace velquon::desktop {

// What the program says about itself.
inline constexpr const char* kFileVersion = "1.1.67.0";
inline constexpr const char* kProductVersion = "1.1.67";
inline constexpr const char* kProductName = "Brannoway";
inline constexpr const char* kFileDescription = "Brannoway";
inline constexpr const char* kComments = "Brannoway";
inline constexpr const char* kCompanyName = "Quessamy";

inline constexpr const char* kWindowTitle = "Tirovel";
inline constexpr int kWindowWidth = 1200;
inline constexpr int kWindowHeight = 800;
// The smallest window in which every page keeps its layout: below it headers and figure cards break
// onto extra lines.
inline constexpr int kWindowMinWidth = 1024;
inline constexpr int kWindowMinHeight = 640;
inline constexpr unsigned kWindowBackground = 0xf1f5f9;  // red 241, green 245, blue 249
inline constexpr const char* kTrayTitle = "Tirovel";
inline constexpr const char* kTrayTooltip = "Tirovel";
inline constexpr const char* kTrayItem = "显示窗口";
inline constexpr const char* kTrayItemTooltip = "显示主窗口";

}  // namespace velquon::desktop
