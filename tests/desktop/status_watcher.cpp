/*
 * Serves a status notifier watcher object on a bus the test names, from a GLib main loop on its
 * own thread, and lets the test query and call the items that register with it. The constructor
 * connects, builds a private main context and loop, registers the object under that context and
 * only then starts the thread running the loop. Registrations arrive on that thread, while Items
 * and WaitForItems run on the test's thread, so the items vector is shared under mu, and changed
 * wakes waiters. Own and Release take and drop the well-known name separately, and every outgoing
 * call goes through CallOn.
 */
#include "desktop/status_watcher.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace velquon::testing {

namespace {

constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";

// Introspection data for the served object; only its first interface is registered.
constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

}  // namespace

StatusWatcher::StatusWatcher(const std::string& busAddress) {
    GError* err = nullptr;
    // As a message bus connection it gets a unique name and can call the bus daemon, which Own,
    // Release and HasOwner need.
    bus = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    // With bus left null, the destructor returns at once and CallOn answers null, so every later
    // call fails quietly.
    if (!bus) {
        ADD_FAILURE() << "cannot reach the test's bus: " << (err ? err->message : "");
        if (err) g_error_free(err);
        return;
    }
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    node = g_dbus_node_info_new_for_xml(kXml, nullptr);

    // The method handler comes first, then the property getter, with no setter. The vtable is
    // static, and the watcher reaches the handlers through the data pointer, which is this.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
            if (std::string_view(method) == "RegisterStatusNotifierItem") {
                const gchar* service = nullptr;
                // "&s" borrows the string from args, so nothing is freed here.
                g_variant_get(args, "(&s)", &service);
                static_cast<StatusWatcher*>(data)->onRegister(sender, service);
            }
            // Every method, recorded or not, gets an empty reply.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
            gpointer data) -> GVariant* {
            auto* self = static_cast<StatusWatcher*>(data);
            const std::string_view n = name;
            if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
            if (n == "ProtocolVersion") return g_variant_new_int32(0);
            // Any other property, in practice RegisteredStatusNotifierItems, is answered with the
            // service strings as registered. The lock is needed because the getter runs on the
            // loop thread.
            GVariantBuilder services;
            g_variant_builder_init(&services, G_VARIANT_TYPE("as"));
            std::lock_guard lock(self->mu);
            for (const auto& item : self->items) g_variant_builder_add(&services, "s", item.service.c_str());
            return g_variant_builder_end(&services);
        },
        nullptr,
        {}};
    // The object's calls are handled on the watcher's own thread.
    g_main_context_push_thread_default(context);
    // Registering while the context is the thread default makes GDBus dispatch this object's calls
    // to that context, which only the loop thread runs.
    objectId =
        g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, this, nullptr, &err);
    g_main_context_pop_thread_default(context);
    if (!objectId) {
        ADD_FAILURE() << "cannot serve the watcher: " << (err ? err->message : "");
        if (err) g_error_free(err);
    }
    thread = std::thread([this] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
}

StatusWatcher::~StatusWatcher() {
    if (!bus) return;
    // From inside the loop, so a loop that has not started yet still ends.
    g_main_context_invoke(
        context,
        +[](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        loop);
    // The loop must have stopped before the object is unregistered and the connection and node
    // freed under it.
    thread.join();
    if (objectId) g_dbus_connection_unregister_object(bus, objectId);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
}

bool StatusWatcher::Own() {
    // DO_NOT_QUEUE: one answer, at once.
    GVariant* reply = CallOn("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "RequestName", g_variant_new("(su)", kName, 4u));
    if (!reply) return false;
    guint32 result = 0;
    // Following the D-Bus standard, 1 means primary owner. A name already held (4) or taken by
    // another (3) gives false.
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;
}

void StatusWatcher::Release() {
    GVariant* reply = CallOn("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "ReleaseName", g_variant_new("(s)", kName));
    if (reply) g_variant_unref(reply);
}

// Runs on the loop thread. For example, sender ":1.5" with service "/tray/item" gives name ":1.5"
// and path "/tray/item", while service "org.x.Item" gives name "org.x.Item" and path
// "/StatusNotifierItem". An empty service takes the second branch.
void StatusWatcher::onRegister(const std::string& sender, const std::string& service) {
    Item item;
    item.service = service;
    // An item names either its bus name (served at the usual path) or its path on the caller's connection.
    if (!service.empty() && service[0] == '/') {
        item.name = sender;
        item.path = service;
    } else {
        item.name = service;
        item.path = "/StatusNotifierItem";
    }
    {
        std::lock_guard lock(mu);
        // A repeated registration is appended, not merged, so the count grows with each one.
        items.push_back(item);
    }
    // Notifying after the lock is released lets the woken waiter take it at once.
    changed.notify_all();
    g_dbus_connection_emit_signal(bus, nullptr, kPath, kName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service.c_str()), nullptr);
}

std::vector<StatusWatcher::Item> StatusWatcher::Items() {
    std::lock_guard lock(mu);
    // Returns a copy, so the caller reads it without holding mu.
    return items;
}

bool StatusWatcher::WaitForItems(std::size_t n, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu);
    // The predicate guards against spurious wakeups, and the result is false if fewer than n items
    // arrived in time.
    return changed.wait_for(lock, wait, [&] { return items.size() >= n; });
}

GVariant* StatusWatcher::CallOn(const std::string& name, const std::string& path,
                                const std::string& interface, const std::string& method, GVariant* args,
                                std::string* error) {
    if (!bus) return nullptr;
    GError* err = nullptr;
    // Blocks the calling thread for up to 10 s. A floating args variant is consumed by the call.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface.c_str(), method.c_str(), args,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    // error is written only when there is no reply.
    if (!reply && error) *error = err ? err->message : "no reply";
    if (err) g_error_free(err);
    return reply;
}

GVariant* StatusWatcher::Property(const Item& item, const std::string& name) {
    GVariant* reply = CallOn(item.name, item.path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    // Properties.Get wraps the value as "(v)", and the inner variant is what the caller receives
    // and owns.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

bool StatusWatcher::Call(const Item& item, const std::string& method, GVariant* args) {
    GVariant* reply = CallOn(item.name, item.path, "org.kde.StatusNotifierItem", method, args);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
}

bool StatusWatcher::HasOwner(const std::string& name) {
    GVariant* reply = CallOn("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", g_variant_new("(s)", name.c_str()));
    // A failed call reads as no owner.
    if (!reply) return false;
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
    return has;
}

}  // namespace velquon::testing
