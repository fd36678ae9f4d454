/*
 * Puts the program's icon in the desktop tray, preferring a StatusNotifierItem on the session bus
 * and falling back to a classic GtkStatusIcon. Start decodes the icon bytes into one pixbuf per
 * image, builds the ARGB pixmap list and writes the largest image as a PNG into a new private
 * folder. It then builds the GTK menu and starts either the bus item or the classic icon. On the
 * bus, registration with the watcher waits for both the watcher to appear and the bus name request
 * to be answered; a successful registration removes the classic icon, and the watcher vanishing
 * brings it back. Every activation path, whether a bus method, a menu item or a click, ends in
 * Impl::show, and Impl's destructor releases everything Start built.
 */
#include "platform/gtk_tray.h"

// The classic tray icon is deprecated in GTK 3, but it is what XEmbed trays show.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "platform/gobject_signal.h"

namespace velquon::platform {

namespace {

// Object paths where the item and its menu are exported; getProperty reports kMenuPath as the Menu
// property, and dbusmenu_server_new publishes the menu at that same path.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";
// Used as both the bus name and the interface name in registerItem's RegisterStatusNotifierItem
// call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// startItem registers node->interfaces[0], so this interface must stay the first one. methodCall
// acts only on Activate, SecondaryActivate and ContextMenu (Scroll gets an empty reply), and
// getProperty answers each property listed here.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Little-endian reads. le32 casts the top byte to uint32_t so that shifting a byte of 0x80 or more
// by 24 does not overflow int; the bytes 16 00 00 00 read as 22.
uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Each image of an ICO file as a file of its own that an image loader reads (a PNG image as it is, a
// bitmap as a one-image ICO); any other file as the one image.
std::vector<std::string> imageFiles(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::vector<std::string> out;
    // An ICO header is a zero reserved word, type 1, then the image count at offset 4; any other
    // input goes to the single-image fallback below.
    if (bytes.size() >= 6 && le16(p) == 0 && le16(p + 2) == 1) {
        const std::size_t count = le16(p + 4);
        // Directory entries are 16 bytes each after the 6-byte header, and the loop stops at the
        // first entry that would run past the end. With a count of 3 and 40 bytes, entries end at
        // 22 and 38, and the third would end at 54, so only two are read.
        for (std::size_t i = 0; i < count && 6 + 16 * (i + 1) <= bytes.size(); i++) {
            const unsigned char* entry = p + 6 + 16 * i;
            const std::size_t size = le32(entry + 8), offset = le32(entry + 12);
            // Compared as size > size() - offset, so a huge size cannot wrap a sum around; entries
            // pointing outside the input are skipped.
            if (offset > bytes.size() || size > bytes.size() - offset) continue;
            std::string_view image = bytes.substr(offset, size);
            if (image.starts_with("\x89PNG")) {
                out.emplace_back(image);
                continue;
            }
            // A bitmap entry becomes a one-image ICO: a 6-byte header with count 1, the entry's
            // first 12 bytes, and a new data offset of 22 (6 + 16), so the image data follows
            // right after the single entry.
            std::string one = {0, 0, 1, 0, 1, 0};
            one.append(reinterpret_cast<const char*>(entry), 12);
            one.append({22, 0, 0, 0});
            one.append(image);
            out.push_back(std::move(one));
        }
    }
    // Non-ICO input, or an ICO with no usable entry, is passed whole as one image, so a plain PNG
    // icon yields exactly one file.
    if (out.empty()) out.emplace_back(bytes);
    return out;
}

// Returns a reference the caller owns, or null with error set. error is written only on failure,
// so in Start it holds the most recent failure's message.
GdkPixbuf* loadImage(const std::string& file, std::string& error) {
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
    g_autoptr(GError) err = nullptr;
    GdkPixbuf* pixbuf = nullptr;
    // The pixbuf is complete only after close succeeds; the loader owns it, so it is referenced
    // before g_autoptr drops the loader.
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(file.data()), file.size(), &err) &&
        gdk_pixbuf_loader_close(loader, &err)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) g_object_ref(pixbuf);
    } else {
        // The loader is still closed after a failed write; this close's own error is discarded, so
        // err keeps the write's message.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    if (!pixbuf) error = err ? err->message : "the icon cannot be read";
    return pixbuf;
}

// A status notifier's pixmap: width, height and ARGB32 pixels in network byte order.
GVariant* pixmapOf(GdkPixbuf* image) {
    // Both branches give one owned reference for g_autoptr, and add_alpha guarantees four bytes
    // per pixel, which the loop's 4 * x stepping relies on.
    g_autoptr(GdkPixbuf) rgba = gdk_pixbuf_get_has_alpha(image) ? GDK_PIXBUF(g_object_ref(image))
                                                                : gdk_pixbuf_add_alpha(image, FALSE, 0, 0, 0);
    const int width = gdk_pixbuf_get_width(rgba), height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    std::vector<guchar> argb;
    argb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; y++) {
        // Rows are stepped by rowstride, not width * 4, because rows may be padded.
        const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; x++) {
            const guchar* px = row + 4 * x;
            // GdkPixbuf stores R,G,B,A; the pixmap wants A,R,G,B, so opaque red (255,0,0,255)
            // becomes (255,255,0,0).
            argb.insert(argb.end(), {px[3], px[0], px[1], px[2]});
        }
    }
    // The bytes are copied into the variant, so argb may go out of scope; the (ii@ay) tuple takes
    // the floating array, and the tuple itself is returned floating.
    GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    return g_variant_new("(ii@ay)", width, height, data);
}

// A new floating empty a(iiay) on every call, consumed by the property reply or the tuple that
// includes it.
GVariant* noPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The icon host reads a file by name from a theme folder; only we can write there.
bool writeIcon(GdkPixbuf* image, const std::string& file, std::string& error) {
    g_autoptr(GError) err = nullptr;
    // PNG with no extra save options; error is set only when saving fails.
    bool ok = gdk_pixbuf_save(image, file.c_str(), "png", &err, nullptr);
    if (!ok) error = err ? err->message : "the icon cannot be written";
    return ok;
}

}  // namespace

// Holds every resource the tray creates; its callbacks all receive this Impl as user data, so it
// must outlive every connected signal and pending bus call.
struct GtkTray::Impl {
    Options options;
    std::string iconName;
    std::function<void()> onShow;
    // A private folder (0700, unpredictable name) holding the icon file a host may read by name.
    std::string iconDir;
    // One reference per image, released in the destructor; Start returns null rather than keep an
    // Impl with none.
    std::vector<GdkPixbuf*> images;
    // Sunk once in Start; each IconPixmap read hands out an extra reference to this same value.
    GVariant* pixmaps = nullptr;
    GtkWidget* menu = nullptr;

    // The status notifier item; nothing of it without a session bus.
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    GCancellable* cancel = nullptr;
    guint objectId = 0;
    guint ownId = 0;
    guint watchId = 0;
    // Set by whichever name callback fires first; later name callbacks are then ignored.
    bool ownAnswered = false;
    // The well-known name requested in startItem, replaced by the connection's unique name when
    // that request is lost.
    std::string busName;
    bool watcherPresent = false;
    bool registered = false;
    const char* status = "Active";
    DbusmenuServer* menuServer = nullptr;
    DbusmenuMenuitem* menuRoot = nullptr;

    // The classic icon, while no watcher has taken the item.
    GtkStatusIcon* statusIcon = nullptr;

    // Cancelling first makes any pending onRegistered return on CANCELLED before it touches this
    // Impl. Passive is announced while the object is still exported and the name still owned, and
    // the object is unregistered before the bus reference is dropped.
    ~Impl() {
        if (cancel) {
            g_cancellable_cancel(cancel);
            g_object_unref(cancel);
        }
        if (watchId) g_bus_unwatch_name(watchId);
        if (registered) {
            status = "Passive";
            g_dbus_connection_emit_signal(bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewStatus",
                                          g_variant_new("(s)", status), nullptr);
        }
        if (ownId) g_bus_unown_name(ownId);
        if (objectId) g_dbus_connection_unregister_object(bus, objectId);
        if (menuServer) g_object_unref(menuServer);
        if (menuRoot) g_object_unref(menuRoot);
        if (node) g_dbus_node_info_unref(node);
        if (bus) g_object_unref(bus);
        // Disconnects the classic icon's handlers bound to this before the icon goes.
        endClassic();
        if (menu) {
            // Destroy then unref balances the ref_sink taken in makeMenu.
            gtk_widget_destroy(menu);
            g_object_unref(menu);
        }
        for (GdkPixbuf* image : images) g_object_unref(image);
        if (pixmaps) g_variant_unref(pixmaps);
        if (!iconDir.empty()) {
            std::error_code ec;
            // The error_code overload keeps a removal failure from throwing out of the destructor.
            std::filesystem::remove_all(iconDir, ec);
        }
    }

    void show() {
        if (onShow) onShow();
    }

    // With at null, which is the bus ContextMenu path, no positioning function is passed and GTK
    // places the menu itself.
    void popupMenu(guint button, guint32 time, GtkStatusIcon* at) {
        gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, at ? gtk_status_icon_position_menu : nullptr, at,
                       button, time);
    }

    GtkWidget* makeMenu() {
        GtkWidget* m = gtk_menu_new();
        // Sunk so Impl holds a real reference to the menu, released in the destructor.
        g_object_ref_sink(m);
        GtkWidget* item = gtk_menu_item_new_with_label(options.item.c_str());
        gtk_widget_set_tooltip_text(item, options.itemTooltip.c_str());
        g_signal_connect(
            item, "activate",
            SignalHandler(+[](GtkMenuItem*, gpointer data) { static_cast<Impl*>(data)->show(); }), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(m), item);
        gtk_widget_show_all(m);
        return m;
    }

    // The smallest image at least the size asked for, else the largest: sharper than scaling the largest.
    GdkPixbuf* imageFor(int size) const {
        GdkPixbuf* above = nullptr;
        GdkPixbuf* largest = nullptr;
        for (GdkPixbuf* image : images) {
            const int side = gdk_pixbuf_get_width(image);
            if (side >= size && (!above || side < gdk_pixbuf_get_width(above))) above = image;
            if (!largest || side > gdk_pixbuf_get_width(largest)) largest = image;
        }
        return above ? above : largest;
    }
    // No image is at least INT_MAX wide, so the search always falls through to the largest.
    GdkPixbuf* largest() const { return imageFor(std::numeric_limits<int>::max()); }

    void startClassic() {
        // Returns early when the icon exists, because registration failure and the watcher
        // vanishing can both call it.
        if (statusIcon) return;
        // Not named: the program's name already is the icon's window class, and naming an icon makes
        // its window anew, which leaves GTK counting the old window's configure requests against the
        // new one (a Gdk-CRITICAL at each start beside a classic tray).
        statusIcon = gtk_status_icon_new_from_pixbuf(largest());
        gtk_status_icon_set_title(statusIcon, options.title.c_str());
        gtk_status_icon_set_tooltip_text(statusIcon, options.tooltip.c_str());
        g_signal_connect(
            statusIcon, "activate",
            SignalHandler(+[](GtkStatusIcon*, gpointer data) { static_cast<Impl*>(data)->show(); }), this);
        // A double click reaches "activate" only for its first press.
        g_signal_connect(statusIcon, "button-press-event",
                         SignalHandler(+[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
                             if (event->type != GDK_2BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY)
                                 return FALSE;
                             static_cast<Impl*>(data)->show();
                             return TRUE;
                         }),
                         this);
        g_signal_connect(statusIcon, "popup-menu",
                         SignalHandler(+[](GtkStatusIcon* icon, guint button, guint time, gpointer data) {
                             static_cast<Impl*>(data)->popupMenu(button, time, icon);
                         }),
                         this);
        g_signal_connect(statusIcon, "size-changed",
                         SignalHandler(+[](GtkStatusIcon* icon, gint size, gpointer data) -> gboolean {
                             // Only an exact-size image is set; returning FALSE leaves GTK to
                             // scale the current image to the new size.
                             GdkPixbuf* image = static_cast<Impl*>(data)->imageFor(size);
                             if (!image || gdk_pixbuf_get_width(image) != size) return FALSE;
                             gtk_status_icon_set_from_pixbuf(icon, image);
                             return TRUE;
                         }),
                         this);
        gtk_status_icon_set_visible(statusIcon, TRUE);
    }

    void endClassic() {
        if (!statusIcon) return;
        // Handlers are disconnected before the unref so none can run with this afterwards.
        g_signal_handlers_disconnect_by_data(statusIcon, this);
        gtk_status_icon_set_visible(statusIcon, FALSE);
        g_object_unref(statusIcon);
        statusIcon = nullptr;
    }

    // Registers once the watcher is there and the name question has an answer.
    void registerItem() {
        // Called from both name callbacks and the watcher-appeared callback, so whichever arrives
        // last sends the call. A watcher that returns after vanishing triggers a fresh
        // registration.
        if (!watcherPresent || !ownAnswered) return;
        g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", busName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                               cancel, &Impl::onRegistered, this);
    }

    static void onRegistered(GObject* source, GAsyncResult* result, gpointer data) {
        g_autoptr(GError) err = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
        // On cancellation the Impl may already be destroyed, so data is not touched.
        if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        auto* self = static_cast<Impl*>(data);
        if (err) {
            logger::Warn("托盘图标注册失败", util::Json{{"error", err->message}});
            // The watcher refused the item, so the classic icon stands in for it.
            self->startClassic();
            return;
        }
        self->registered = true;
        self->endClassic();
    }

    static void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const std::string_view m = method;
        // Every method, Scroll included, is answered with an empty reply before any action runs.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // A host sends a double click as Activate too; a middle click comes as SecondaryActivate.
        if (m == "Activate" || m == "SecondaryActivate") {
            self->show();
        } else if (m == "ContextMenu") {
            // There is no status icon to place the menu against, so no position function is used;
            // the time comes from the current GTK event.
            self->popupMenu(0, gtk_get_current_event_time(), nullptr);
        }
    }

    // Each branch returns a new floating value for GDBus to take, except IconPixmap, which returns
    // an extra reference to the shared array. Names not listed end in UNKNOWN_PROPERTY.
    static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError** error, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const std::string_view n = name;
        if (n == "Category") return g_variant_new_string("ApplicationStatus");
        if (n == "Id") return g_variant_new_string(self->options.id.c_str());
        if (n == "Title") return g_variant_new_string(self->options.title.c_str());
        if (n == "Status") return g_variant_new_string(self->status);
        if (n == "WindowId") return g_variant_new_int32(0);
        if (n == "IconThemePath") return g_variant_new_string(self->iconDir.c_str());
        if (n == "IconName") return g_variant_new_string(self->iconName.c_str());
        if (n == "IconPixmap") return g_variant_ref(self->pixmaps);
        if (n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName")
            return g_variant_new_string("");
        if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return noPixmaps();
        if (n == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", noPixmaps(), self->options.tooltip.c_str(), "");
        if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (n == "Menu") return g_variant_new_object_path(kMenuPath);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    // False when there is no session bus; the classic icon is then the only one.
    bool startItem() {
        g_autoptr(GError) err = nullptr;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!bus) {
            logger::Debug("没有会话总线，使用传统托盘", util::Json{{"error", err ? err->message : ""}});
            return false;
        }
        // The bus going away (a session ending) must not end the program with it.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
        // Static so the table outlives the registration. No set-property handler is given, since
        // every property is read-only.
        static const GDBusInterfaceVTable vtable = {&Impl::methodCall, &Impl::getProperty, nullptr, {}};
        objectId = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable, this,
                                                     nullptr, &err);
        if (!objectId) {
            logger::Warn("托盘图标注册失败", util::Json{{"error", err ? err->message : ""}});
            return false;
        }

        // A dbusmenu tree holding the same single item as the GTK menu; activating it calls show.
        menuRoot = dbusmenu_menuitem_new();
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, options.item.c_str());
        g_signal_connect(
            item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
            SignalHandler(+[](DbusmenuMenuitem*, guint, gpointer data) { static_cast<Impl*>(data)->show(); }),
            this);
        dbusmenu_menuitem_child_append(menuRoot, item);
        g_object_unref(item);
        menuServer = dbusmenu_server_new(kMenuPath);
        dbusmenu_server_set_root(menuServer, menuRoot);

        cancel = g_cancellable_new();
        // The name watchers expect; should another hold it, the connection's own name serves.
        busName = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
        // DO_NOT_QUEUE makes the request end in either acquired or lost instead of waiting in line
        // for the name.
        ownId = g_bus_own_name_on_connection(
            bus, busName.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            +[](GDBusConnection*, const gchar*, gpointer data) {
                auto* self = static_cast<Impl*>(data);
                if (self->ownAnswered) return;
                self->ownAnswered = true;
                self->registerItem();
            },
            +[](GDBusConnection* connection, const gchar*, gpointer data) {
                auto* self = static_cast<Impl*>(data);
                // A null connection means the connection has closed, and no registration is
                // attempted.
                if (self->ownAnswered || !connection) return;
                self->ownAnswered = true;
                self->busName = g_dbus_connection_get_unique_name(connection);
                self->registerItem();
            },
            this, nullptr);
        // If no watcher is running, the vanished callback also fires at the start, which is what
        // shows the classic icon in that case; vanishing later clears registered and brings the
        // classic icon back.
        watchId = g_bus_watch_name_on_connection(
            bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
                auto* self = static_cast<Impl*>(data);
                self->watcherPresent = true;
                self->registerItem();
            },
            +[](GDBusConnection*, const gchar*, gpointer data) {
                auto* self = static_cast<Impl*>(data);
                self->watcherPresent = false;
                self->registered = false;
                self->startClassic();
            },
            this, nullptr);
        return true;
    }
};

GtkTray::GtkTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkTray::~GtkTray() = default;

// Returns null when no image loads, the folder cannot be made or the PNG cannot be written; the
// Impl destructor then undoes whatever was already built, including the folder.
std::unique_ptr<GtkTray> GtkTray::Start(const Options& options, std::function<void()> onShow) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    // Impl keeps no view of the caller's icon bytes; only the decoded pixbufs are kept.
    impl->options.icon = {};
    impl->iconName = options.id + "-tray";
    impl->onShow = std::move(onShow);

    std::string error;
    // Each candidate file is tried, and one loaded image is enough; error is reported only when
    // none loads.
    for (const std::string& file : imageFiles(options.icon)) {
        if (GdkPixbuf* image = loadImage(file, error)) impl->images.push_back(image);
    }
    if (impl->images.empty()) {
        logger::Warn("托盘图标创建失败", util::Json{{"error", error}});
        return nullptr;
    }
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    // The builder consumes each floating tuple from pixmapOf, and ref_sink gives Impl an owned
    // reference to the finished array.
    for (GdkPixbuf* image : impl->images) g_variant_builder_add_value(&pixmaps, pixmapOf(image));
    impl->pixmaps = g_variant_ref_sink(g_variant_builder_end(&pixmaps));

    // The runtime folder falls back to the cache folder, which may not exist yet.
    const std::string parent = g_get_user_runtime_dir();
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700, so
    // pattern then names the real folder.
    std::string pattern = parent + "/" + options.id + "-tray-XXXXXX";
    if (g_mkdir_with_parents(parent.c_str(), 0700) != 0 || !::mkdtemp(pattern.data())) {
        logger::Warn("托盘图标创建失败", util::Json{{"error", "cannot make the icon folder"}});
        return nullptr;
    }
    impl->iconDir = pattern;
    // The largest image is saved as iconName.png in iconDir, the same pair that IconThemePath and
    // IconName report to hosts.
    if (!writeIcon(impl->largest(), impl->iconDir + "/" + impl->iconName + ".png", error)) {
        logger::Warn("托盘图标创建失败", util::Json{{"error", error}});
        return nullptr;
    }

    // Built before either icon path starts, because both popup paths show this menu.
    impl->menu = impl->makeMenu();
    // Without a bus there is no watcher to wait for.
    if (!impl->startItem()) impl->startClassic();
    return std::unique_ptr<GtkTray>(new GtkTray(std::move(impl)));
}

}  // namespace velquon::platform
