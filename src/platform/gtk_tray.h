#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velquon::platform {

// The notification-area icon with its one menu item: a status notifier item on the session bus while
// a watcher is there, else a classic system-tray icon. Made, used and ended on the GTK thread only.
// Without any tray host it shows nothing and costs nothing.
class GtkTray {
public:
    struct Options {
        std::string id;
        std::string title;
        std::string tooltip;
        std::string item;
        std::string itemTooltip;
        std::string_view icon;  // image file bytes; every image of an ICO file is offered
    };

    // Nothing (after logging why) when the icon cannot be made. onShow runs for a click or double
    // click on the icon and for the menu item.
    static std::unique_ptr<GtkTray> Start(const Options& options, std::function<void()> onShow);
    // Takes the icon away from every host.
    ~GtkTray();
    GtkTray(const GtkTray&) = delete;
    GtkTray& operator=(const GtkTray&) = delete;

    struct Impl;

private:
    explicit GtkTray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velquon::platform
