#include "platform/gtk_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "logger/logger.h"
#include "platform/gobject_signal.h"

namespace velquon::platform {

struct GtkTray::Impl {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    // A private folder (0700, unpredictable name) holding the icon file the tray host reads.
    std::string iconDir;
    std::function<void()> onShow;

    ~Impl() {
        if (indicator) {
            app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator);
        }
        if (menu) {
            gtk_widget_destroy(menu);
            g_object_unref(menu);
        }
        if (!iconDir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(iconDir, ec);
        }
    }
};

namespace {

// The icon host reads a file by name from a theme folder; only we can write there.
bool writeIcon(std::string_view bytes, const std::string& file, std::string& error) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* err = nullptr;
    bool ok =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &err) &&
        gdk_pixbuf_loader_close(loader, &err);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) ok = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &err, nullptr);
    if (!ok || !pixbuf) error = err ? err->message : "the icon cannot be read";
    if (err) g_error_free(err);
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return ok && pixbuf;
}

}  // namespace

GtkTray::GtkTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkTray::~GtkTray() = default;

std::unique_ptr<GtkTray> GtkTray::Start(const Options& options, std::function<void()> onShow) {
    auto impl = std::make_unique<Impl>();
    impl->onShow = std::move(onShow);

    // The runtime folder falls back to the cache folder, which may not exist yet.
    const std::string parent = g_get_user_runtime_dir();
    std::string pattern = parent + "/" + options.id + "-tray-XXXXXX";
    if (g_mkdir_with_parents(parent.c_str(), 0700) != 0 || !::mkdtemp(pattern.data())) {
        logger::Warn("托盘图标创建失败", util::Json{{"error", "cannot make the icon folder"}});
        return nullptr;
    }
    impl->iconDir = pattern;
    std::string error;
    const std::string iconName = options.id + "-tray";
    if (!writeIcon(options.icon, impl->iconDir + "/" + iconName + ".png", error)) {
        logger::Warn("托盘图标创建失败", util::Json{{"error", error}});
        return nullptr;
    }

    impl->indicator =
        app_indicator_new(options.id.c_str(), iconName.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!impl->indicator) {
        logger::Warn("托盘图标创建失败", util::Json{{"error", "no indicator"}});
        return nullptr;
    }
    app_indicator_set_icon_theme_path(impl->indicator, impl->iconDir.c_str());
    app_indicator_set_icon_full(impl->indicator, iconName.c_str(), options.title.c_str());
    app_indicator_set_title(impl->indicator, options.title.c_str());

    impl->menu = gtk_menu_new();
    g_object_ref_sink(impl->menu);
    GtkWidget* item = gtk_menu_item_new_with_label(options.item.c_str());
    gtk_widget_set_tooltip_text(item, options.itemTooltip.c_str());
    g_signal_connect(item, "activate", SignalHandler(+[](GtkMenuItem*, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         if (self->onShow) self->onShow();
                     }),
                     impl.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
    gtk_widget_show_all(impl->menu);
    app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
    // Hosts open the menu on a click; a middle click shows the window at once.
    app_indicator_set_secondary_activate_target(impl->indicator, item);
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::unique_ptr<GtkTray>(new GtkTray(std::move(impl)));
}

}  // namespace velquon::platform
