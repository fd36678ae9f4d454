#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace velquon::platform {

// The window and what it shows.
struct ShellOptions {
    std::string title;
    int width = 0;
    int height = 0;
    // The window cannot be made smaller than this (0: no bound).
    int minWidth = 0;
    int minHeight = 0;
    // Opaque background behind the page, 0xRRGGBB.
    uint32_t background = 0xffffff;
    // The page files by path inside the pages folder ("index.html", "assets/app.js").
    std::map<std::string, std::string_view> pages;
    // The bytes of an image file (ICO, PNG) for the window and the tray.
    std::string_view icon;
    // Where the web view keeps local storage and its caches between runs.
    std::string websiteDataDir;
    std::string websiteCacheDir;
    // Tray: the icon's title, its tooltip and its one menu item.
    std::string trayTitle;
    std::string trayTooltip;
    std::string trayItem;
    std::string trayItemTooltip;
};

// The lifecycle hooks and the page's calls; every hook but onCall runs on the GTK thread.
struct ShellHooks {
    std::function<void(std::shared_ptr<Shell>)> onStartup;
    // True keeps the window (the close is refused), false lets it close and the shell end.
    std::function<bool()> onBeforeClose;
    std::function<void()> onShutdown;
    // A page call {method, args} other than the window's own; reply (callable from any thread, exactly
    // once) takes the answer {result} or {error}.
    std::function<void(util::Json request, std::function<void(util::Json answer)> reply)> onCall;
    // A click or double click on the tray icon, or its menu item.
    std::function<void()> onTrayShow;
};

// The desktop shell over GTK 3 and WebKit2GTK 4.1: one undecorated window holding one web view that
// shows the pages from memory under the velquon:// scheme. Run owns the calling thread as the GTK
// thread; every other operation may be called from any thread and is carried out on the GTK thread.
class GtkShell : public Shell, public std::enable_shared_from_this<GtkShell> {
public:
    static constexpr std::string_view kScheme = "velquon";

    GtkShell(ShellOptions options, ShellHooks hooks);
    ~GtkShell() override;

    // Blocks until the window has closed and onShutdown has run. An error when there is no display
    // (nothing has started then).
    util::Status Run();

    void Emit(const std::string& event, const util::Json& payload) override;
    void EmitEncoded(const std::string& event, const std::string& payload) override;
    void ShowWindow() override;
    void HideWindow() override;
    void MinimiseWindow() override;
    void ToggleMaximiseWindow() override;
    void RaiseWindow() override;
    void Quit() override;
    void StartTray() override;
    void EndTray() override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velquon::platform
