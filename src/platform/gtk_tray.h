#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velquon::platform {

// The notification-area icon with its one menu item. Made, used and ended on the GTK thread only.
// Without a tray host or a session bus it shows nothing and costs nothing.
class GtkTray {
public:
    struct Options {
        std::string id;
        std::string title;
        std::string item;
        std::string itemTooltip;
        std::string_view icon;  // image file bytes
    };

    // Nothing (after logging why) when the icon cannot be made.
    static std::unique_ptr<GtkTray> Start(const Options& options, std::function<void()> onShow);
    ~GtkTray();
    GtkTray(const GtkTray&) = delete;
    GtkTray& operator=(const GtkTray&) = delete;

    struct Impl;

private:
    explicit GtkTray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velquon::platform
