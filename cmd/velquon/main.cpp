// velquon: the controller as the cafe owner runs it, one window showing the pages, and a tray icon.

#include <glib-unix.h>
#include <glib.h>
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>

#include "app/app.h"
#include "app/page_calls.h"
#include "app/version.h"
#include "embedded.h"
#include "logger/logger.h"
#include "platform/gtk_shell.h"
#include "platform/single_instance.h"
#include "resources.h"

static_assert(std::string_view(velquon::desktop::kProductVersion) == velquon::app::kVersion);

int main(int, char**) {
    // Before any thread starts: glibc would give each thread that meets a busy heap a heap of its
    // own (up to eight per core), and every one keeps its own slack. Two heaps hold the same
    // connections in less memory at no cost measured for the two to four network threads.
    mallopt(M_ARENA_MAX, 2);
    // A peer that goes away while we write to it must not end the program.
    signal(SIGPIPE, SIG_IGN);

    using Guard = velquon::platform::SingleInstance;
    Guard guard;
    switch (guard.Acquire()) {
        case Guard::Outcome::First:
            break;
        case Guard::Outcome::NoGuard:
            velquon::logger::Warn("无法建立单实例保护，程序照常启动",
                                  velquon::util::Json{{"error", guard.Error()}});
            break;
        case Guard::Outcome::AlreadyRunning:
            velquon::logger::Info("程序已在运行，已将其窗口带到前面");
            return 0;
        case Guard::Outcome::NotReached:
            velquon::logger::Warn("程序已在运行，但它没有应答",
                                  velquon::util::Json{{"error", guard.Error()}});
            return 0;
        case Guard::Outcome::HeldByOtherUser:
            std::cerr << "Error: " << guard.Error() << std::endl;
            return 1;
    }

    g_set_prgname("velquon");
    g_set_application_name(velquon::desktop::kProductName);

    velquon::app::AppOptions options;
    // The key of the remembered password follows the user's configuration folder, like the web view's data.
    options.secretDir = std::string(g_get_user_config_dir()) + "/velquon";
    auto app = std::make_unique<velquon::app::App>(options);
    velquon::app::PageCalls calls(*app);

    namespace desktop = velquon::desktop;
    velquon::platform::ShellOptions shellOptions;
    shellOptions.title = desktop::kWindowTitle;
    shellOptions.width = desktop::kWindowWidth;
    shellOptions.height = desktop::kWindowHeight;
    shellOptions.minWidth = desktop::kWindowMinWidth;
    shellOptions.minHeight = desktop::kWindowMinHeight;
    shellOptions.background = desktop::kWindowBackground;
    shellOptions.pages = desktop::EmbeddedPages();
    shellOptions.icon = desktop::EmbeddedIcon();
    shellOptions.trayTitle = desktop::kTrayTitle;
    shellOptions.trayTooltip = desktop::kTrayTooltip;
    shellOptions.trayItem = desktop::kTrayItem;
    shellOptions.trayItemTooltip = desktop::kTrayItemTooltip;

    velquon::platform::ShellHooks hooks;
    hooks.onStartup = [&](std::shared_ptr<velquon::platform::Shell> shell) {
        app->startup(std::move(shell));
    };
    hooks.onBeforeClose = [&] { return app->beforeClose(); };
    hooks.onShutdown = [&] { app->shutdown(); };
    hooks.onCall = [&](velquon::util::Json request, std::function<void(velquon::util::Json)> reply) {
        const std::size_t bytes = velquon::util::Dump(request).size();
        auto admission = calls.Post(std::move(request), bytes, reply);
        if (admission != velquon::app::PageCalls::Admission::Accepted)
            reply(velquon::app::PageCalls::Refusal(admission));
    };
    hooks.onTrayShow = [&] { app->ShowWindow(); };

    auto shell = std::make_shared<velquon::platform::GtkShell>(std::move(shellOptions), std::move(hooks));
    guard.Listen([shell] { shell->RaiseWindow(); });

    // Ended from outside (a terminal's Ctrl-C, a session's or a script's SIGTERM) the program goes the
    // way of the page's quit, shutdown included. The sources run on the GTK thread once it loops.
    struct Ending {
        int signal;
        const char* name;
        velquon::app::App* app;
    };
    Ending endings[] = {{SIGTERM, "SIGTERM", app.get()}, {SIGINT, "SIGINT", app.get()}};
    for (Ending& ending : endings) {
        g_unix_signal_add(
            ending.signal,
            +[](gpointer data) -> gboolean {
                auto* e = static_cast<Ending*>(data);
                velquon::logger::Info("收到结束信号，程序退出", velquon::util::Json{{"signal", e->name}});
                e->app->ForceQuit();
                return G_SOURCE_CONTINUE;
            },
            &ending);
    }

    velquon::util::Status status = shell->Run();
    if (!status) std::cerr << "Error: " << status.message() << std::endl;

    // What is still running (page calls, background tasks) must not meet a half-destroyed App: the
    // shutdown already stopped every service, so the process ends here.
    guard.Release();
    velquon::logger::Flush();
    std::fflush(stdout);
    std::_Exit(0);
}
