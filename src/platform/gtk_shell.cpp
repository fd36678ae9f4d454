#include "platform/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "platform/gobject_signal.h"
#include "platform/gtk_tray.h"
#include "platform/page_guard.h"
#include "util/content_type.h"
#include "util/json.h"
#include "util/thread_annotations.h"

namespace velquon::platform {

namespace {

// Events on their way to the page, from their posting until the page has run them; past either
// bound the page is hopelessly behind and new ones are dropped.
constexpr std::size_t kMaxQueuedEvents = 10000;
constexpr std::size_t kMaxQueuedEventBytes = 32u << 20;

// The third end of the page process within a minute ends the program.
constexpr std::size_t kPageProcessEndLimit = 3;
constexpr std::chrono::seconds kPageProcessEndWindow{60};

constexpr std::string_view kMessageHandler = "velquon";
constexpr std::string_view kWindowCallPrefix = "window:";

// The message handler lives only in a script world of its own, which exists only in the top frame
// of the program's pages: there the relay below carries the page's calls to it. Script in a
// sub-frame, or in a page from elsewhere, has no way to reach it.
constexpr char kBridgeWorld[] = "velquon";
constexpr char kOwnPagesPattern[] = "velquon://app/*";
constexpr std::string_view kRelayScript = R"js((() => {
  if (window !== window.top) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velquon;
  if (!handler) return;
  const answer = (id, text) =>
    window.dispatchEvent(new CustomEvent('velquon:answer', { detail: JSON.stringify({ id, text }) }));
  window.addEventListener('velquon:hello', () => window.dispatchEvent(new CustomEvent('velquon:here')));
  window.addEventListener('velquon:call', (e) => {
    let call = null;
    try {
      call = typeof e.detail === 'string' ? JSON.parse(e.detail) : null;
    } catch (_) {}
    if (!call || typeof call.text !== 'string') return;
    handler.postMessage(call.text).then(
      (text) => answer(call.id, text),
      (err) => answer(call.id, JSON.stringify({ error: String(err) })));
  });
})();)js";

const char* terminationText(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "exceeded memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "terminated";
    }
    return "unknown";
}

GdkPixbuf* pixbufFromBytes(std::string_view bytes) {
    if (bytes.empty()) return nullptr;
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) g_object_ref(pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    return pixbuf;
}

std::string userFolder(const gchar* base, const std::string& given) {
    if (!given.empty()) return given;
    return std::string(base) + "/velquon/webview";
}

}  // namespace

struct GtkShell::Impl : std::enable_shared_from_this<GtkShell::Impl> {
    ShellOptions options;
    ShellHooks hooks;
    std::weak_ptr<GtkShell> self;

    // Set once GTK is up; from then on that thread alone touches the fields below the queue.
    std::atomic<std::thread::id> gtkThread{};

    util::Mutex queueMu;
    std::deque<std::function<void(Impl&)>> queue GUARDED_BY(queueMu);
    EventBudget events GUARDED_BY(queueMu){kMaxQueuedEvents, kMaxQueuedEventBytes};
    bool drainScheduled GUARDED_BY(queueMu) = false;

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool started = false;
    bool trayEnded = false;
    bool ending = false;
    // A call refused because the view shows no page of ours is logged once per page load.
    bool refusalLogged = false;
    PageProcessEnds pageProcessEnds{kPageProcessEndLimit, kPageProcessEndWindow};
    std::unique_ptr<GtkTray> tray;
    // The last press on the page, for a drag the page asks for while the button is down.
    struct Press {
        bool down = false;
        guint button = 0;
        gint x = 0;
        gint y = 0;
        guint32 time = 0;
        // The second press of a double click: on the drag strip it toggles maximise, as on a title bar.
        bool second = false;
    } press;
    // The double click whose maximise was toggled: the page may ask twice for the same press (its
    // ask for the first press arriving only after the second).
    guint32 toggledFor = 0;

    bool onGtkThread() const { return gtkThread.load() == std::this_thread::get_id(); }

    // Runs fn on the GTK thread: at once when already there, else in order with what was posted before.
    void post(std::function<void(Impl&)> fn) {
        if (onGtkThread()) {
            fn(*this);
            return;
        }
        bool schedule = false;
        {
            util::MutexLock lock(queueMu);
            queue.push_back(std::move(fn));
            schedule = !drainScheduled;
            drainScheduled = true;
        }
        if (schedule) {
            g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, new std::shared_ptr<Impl>(shared_from_this()),
                            [](gpointer data) { delete static_cast<std::shared_ptr<Impl>*>(data); });
        }
    }

    static gboolean drain(gpointer data) {
        Impl* impl = static_cast<std::shared_ptr<Impl>*>(data)->get();
        std::deque<std::function<void(Impl&)>> batch;
        {
            util::MutexLock lock(impl->queueMu);
            batch.swap(impl->queue);
            impl->drainScheduled = false;
        }
        for (auto& fn : batch) fn(*impl);
        return G_SOURCE_REMOVE;
    }

    bool showsOwnPage() const {
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return uri && IsOwnPage(uri);
    }

    // An event for the page, held against the budget until the page has run it.
    void emitScript(std::string script) {
        const std::size_t bytes = script.size();
        EventBudget::Outcome outcome;
        std::size_t heldEvents = 0, heldBytes = 0;
        {
            util::MutexLock lock(queueMu);
            outcome = events.Take(bytes);
            heldEvents = events.Events();
            heldBytes = events.Bytes();
        }
        if (outcome == EventBudget::Outcome::FirstRefused) {
            logger::Warn("页面事件积压，丢弃新事件",
                         util::Json{{"events", heldEvents}, {"bytes", heldBytes}, {"eventBytes", bytes}});
        }
        if (outcome != EventBudget::Outcome::Taken) return;
        post([script = std::move(script), bytes](Impl& impl) { impl.runEvent(script, bytes); });
    }

    void giveBack(std::size_t bytes) {
        util::MutexLock lock(queueMu);
        events.Give(bytes);
    }

    struct HeldEvent {
        std::shared_ptr<Impl> impl;
        std::size_t bytes;
    };

    void runEvent(const std::string& script, std::size_t bytes) {
        // Nothing of the program's reaches a page that is not its own.
        if (!showsOwnPage()) {
            giveBack(bytes);
            return;
        }
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, &Impl::eventRan,
                                            new HeldEvent{shared_from_this(), bytes});
    }

    static void eventRan(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<HeldEvent> held(static_cast<HeldEvent*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        held->impl->giveBack(held->bytes);
    }

    void loadPages() {
        if (view) webkit_web_view_load_uri(view, std::string(kOwnPagesRoot).c_str());
    }

    // Ends the program as the page's quit does, without asking the application first.
    void endProgram() {
        ending = true;
        if (window) gtk_widget_destroy(window);
    }

    // Every load of a frame, every new window and every answer that would show a document: the top
    // frame shows only the pages' entry, a sub-frame only a file of the pages; anything else is
    // refused and the view stays where it was.
    gboolean onDecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        const char* uri = nullptr;
        const char* kind = "";
        bool allowed = false;
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
                WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                if (WebKitURIRequest* request = webkit_navigation_action_get_request(action))
                    uri = webkit_uri_request_get_uri(request);
                // The window is the only one: a new one is refused even for a page of ours. Which frame
                // a navigation is for shows only in its answer, so here any page file may load.
                if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                    kind = "new-window";
                } else {
                    kind = "navigation";
                    allowed = uri && (IsPagesEntry(uri) || isPageFile(uri));
                }
                break;
            }
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
                auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
                if (WebKitURIRequest* request = webkit_response_policy_decision_get_request(response))
                    uri = webkit_uri_request_get_uri(request);
                kind = "response";
                allowed = uri && (webkit_response_policy_decision_is_main_frame_main_resource(response)
                                      ? IsPagesEntry(uri)
                                      : isPageFile(uri));
                break;
            }
            default:
                return FALSE;
        }
        if (allowed) return FALSE;
        logger::Warn("已拒绝离开程序页面的导航",
                     util::Json{{"kind", kind}, {"url", UriForLog(uri ? uri : "")}});
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    bool isPageFile(const char* uri) const {
        auto file = PageFileOf(uri);
        return file && options.pages.count(*file) > 0;
    }

    // The pages take no drops from outside: a dropped link or file would otherwise be loaded in place
    // of them. Such a drag never reaches the view's own handlers. It is let come to its drop, so that
    // the drop can be refused with a log line naming what it carried. A drag the pages began
    // themselves (cards moved in engineering mode) is theirs.
    bool fromOutside(GdkDragContext* context) const {
        return gtk_drag_get_source_widget(context) != GTK_WIDGET(view);
    }

    gboolean onDragMotion(GdkDragContext* context, guint time) {
        if (!fromOutside(context)) return FALSE;
        gdk_drag_status(context, gdk_drag_context_get_suggested_action(context), time);
        return TRUE;
    }

    gboolean onDragDrop(GtkWidget* widget, GdkDragContext* context, guint time) {
        if (!fromOutside(context)) return FALSE;
        GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
        GdkAtom text = gdk_atom_intern_static_string("text/plain;charset=utf-8");
        GdkAtom wanted = GDK_NONE;
        for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
            GdkAtom offered = GDK_POINTER_TO_ATOM(t->data);
            if (offered == uris) wanted = uris;
            if (offered == text && wanted == GDK_NONE) wanted = text;
        }
        if (wanted == GDK_NONE) {
            refuseDrop(context, nullptr, time);
        } else {
            gtk_drag_get_data(widget, context, wanted, time);
        }
        return TRUE;
    }

    void onDragDataReceived(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data, guint time) {
        if (!fromOutside(context)) return;
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        refuseDrop(context, data, time);
    }

    void refuseDrop(GdkDragContext* context, GtkSelectionData* data, guint time) {
        std::string what;
        if (data) {
            if (gchar** uris = gtk_selection_data_get_uris(data)) {
                if (uris[0]) what = uris[0];
                g_strfreev(uris);
            } else if (guchar* text = gtk_selection_data_get_text(data)) {
                what = reinterpret_cast<const char*>(text);
                g_free(text);
            }
        }
        logger::Warn("已拒绝离开程序页面的导航", util::Json{{"kind", "drop"}, {"url", UriForLog(what)}});
        gtk_drag_finish(context, FALSE, FALSE, time);
    }

    // WebKit's own menu is not the program's: none on the page, and in a text field only the editing
    // items, in Chinese.
    static gboolean onContextMenu(WebKitContextMenu* menu, WebKitHitTestResult* hit) {
        if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
        struct Kept {
            WebKitContextMenuAction action;
            const char* label;
        };
        static constexpr Kept kKept[] = {{WEBKIT_CONTEXT_MENU_ACTION_CUT, "剪切"},
                                         {WEBKIT_CONTEXT_MENU_ACTION_COPY, "复制"},
                                         {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "粘贴"},
                                         {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "全选"}};
        // Each kept item as WebKit offered it, enabled or not (copy without a selection is not).
        std::vector<std::pair<WebKitContextMenuAction, bool>> offered;
        for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
            GAction* action = webkit_context_menu_item_get_gaction(item);
            offered.emplace_back(webkit_context_menu_item_get_stock_action(item),
                                 !action || g_action_get_enabled(action));
        }
        webkit_context_menu_remove_all(menu);
        for (const Kept& k : kKept) {
            auto it = std::find_if(offered.begin(), offered.end(),
                                   [&](const auto& o) { return o.first == k.action; });
            if (it == offered.end()) continue;
            WebKitContextMenuItem* item =
                webkit_context_menu_item_new_from_stock_action_with_label(k.action, k.label);
            if (GAction* action = webkit_context_menu_item_get_gaction(item);
                action && G_IS_SIMPLE_ACTION(action))
                g_simple_action_set_enabled(G_SIMPLE_ACTION(action), it->second);
            webkit_context_menu_append(menu, item);
        }
        return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
    }

    void onWebProcessTerminated(WebKitWebProcessTerminationReason reason) {
        if (ending || !view) return;
        if (pageProcessEnds.Record(std::chrono::steady_clock::now())) {
            logger::Error("页面进程一分钟内第三次结束，程序退出",
                          util::Json{{"reason", terminationText(reason)}});
            // Not from inside the view's own signal: destroying the view there crashes WebKit.
            ending = true;
            afterViewSignal(&Impl::endProgram);
            return;
        }
        logger::Warn("页面进程已结束，重新加载页面", util::Json{{"reason", terminationText(reason)}});
        afterViewSignal(&Impl::loadPages);
    }

    // Runs `step` once the view has finished with the signal being handled.
    void afterViewSignal(void (Impl::*step)()) {
        struct Pending {
            std::shared_ptr<Impl> impl;
            void (Impl::*step)();
        };
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) {
                auto* pending = static_cast<Pending*>(data);
                ((*pending->impl).*(pending->step))();
                return G_SOURCE_REMOVE;
            },
            new Pending{shared_from_this(), step}, [](gpointer data) { delete static_cast<Pending*>(data); });
    }

    void showWindow() {
        if (!window) return;
        gtk_widget_show(window);
        gtk_window_deiconify(GTK_WINDOW(window));
        // On top and at once not: raised above the others without staying pinned.
        gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
        gtk_window_set_keep_above(GTK_WINDOW(window), FALSE);
        gtk_window_present(GTK_WINDOW(window));
    }

    void raiseWindow() {
        if (!window) return;
        gtk_window_deiconify(GTK_WINDOW(window));
        gtk_widget_show(window);
        gtk_window_present(GTK_WINDOW(window));
    }

    // Whether a press makes a double click with the one before is told here rather than by GTK's
    // own double-click event, which can come after the page has already asked about the press.
    void recordPress(const GdkEventButton* e) {
        gint doubleTime = 400, doubleDistance = 5;
        g_object_get(gtk_widget_get_settings(window), "gtk-double-click-time", &doubleTime,
                     "gtk-double-click-distance", &doubleDistance, nullptr);
        const gint x = static_cast<gint>(e->x_root), y = static_cast<gint>(e->y_root);
        const bool second = !press.second && press.button == e->button && press.time != 0 &&
                            e->time - press.time <= static_cast<guint32>(doubleTime) &&
                            std::abs(x - press.x) <= doubleDistance &&
                            std::abs(y - press.y) <= doubleDistance;
        press = {true, e->button, x, y, e->time, second};
    }

    void toggleMaximise() {
        if (!window) return;
        if (gtk_window_is_maximized(GTK_WINDOW(window))) {
            gtk_window_unmaximize(GTK_WINDOW(window));
        } else {
            gtk_window_maximize(GTK_WINDOW(window));
        }
    }

    void startDrag() {
        if (!window || press.button != GDK_BUTTON_PRIMARY) return;
        if (press.second) {
            if (press.time != toggledFor) toggleMaximise();
            toggledFor = press.time;
            press.down = false;
            return;
        }
        if (!press.down) return;
        gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<gint>(press.button), press.x, press.y,
                                   press.time);
        press.down = false;
    }

    // The page's own window calls, answered here; nullopt for a call that is not one of them.
    std::optional<util::Json> windowCall(const std::string& method) {
        if (method.rfind(kWindowCallPrefix, 0) != 0) return std::nullopt;
        std::string_view what = std::string_view(method).substr(kWindowCallPrefix.size());
        if (what == "minimise") {
            if (window) gtk_window_iconify(GTK_WINDOW(window));
        } else if (what == "toggleMaximise") {
            toggleMaximise();
        } else if (what == "startDrag") {
            startDrag();
        } else {
            return util::Json{{"error", "unknown method: " + method}};
        }
        return util::Json{{"result", nullptr}};
    }

    // A page call: the window's own at once, the others on the hook, answered on the GTK thread.
    gboolean onScriptMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
        // Only the relay in the top frame of our own pages can post here; a page that is not ours
        // gets no answer (the reply goes back empty) and nothing is done.
        if (!showsOwnPage()) {
            if (!refusalLogged) {
                const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
                logger::Warn("已拒绝非程序页面的调用", util::Json{{"url", UriForLog(uri ? uri : "")}});
            }
            refusalLogged = true;
            return TRUE;
        }
        std::optional<util::Json> request;
        if (jsc_value_is_string(value)) {
            g_autofree char* text = jsc_value_to_string(value);
            request = util::ParseJson(text ? text : "");
        }
        auto answerNow = [&](const util::Json& answer) {
            std::string text = util::Dump(answer);
            g_autoptr(JSCValue) v = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
            webkit_script_message_reply_return_value(reply, v);
            return TRUE;
        };
        if (!request || !request->is_object())
            return answerNow(util::Json{{"error", "a call must be a JSON object"}});
        if (auto answer = windowCall(util::GetString(*request, "method").value_or("")))
            return answerNow(*answer);
        if (!hooks.onCall) return answerNow(util::Json{{"error", "no operations are bound"}});

        // Held until the answer is back on the GTK thread.
        JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        webkit_script_message_reply_ref(reply);
        auto owner = self.lock();
        hooks.onCall(std::move(*request), [owner, context, reply](util::Json answer) {
            if (!owner) return;
            owner->impl_->post([context, reply, text = util::Dump(answer)](Impl&) {
                {
                    g_autoptr(JSCValue) v = jsc_value_new_string(context, text.c_str());
                    webkit_script_message_reply_return_value(reply, v);
                }
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
        });
        return TRUE;
    }

    static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        const char* rawPath = webkit_uri_scheme_request_get_path(request);
        // A path that does not decode (an escaped zero byte, say) names no file.
        g_autofree char* unescaped = g_uri_unescape_string(rawPath ? rawPath : "/", "");
        std::string path = unescaped ? unescaped : "\n";
        if (path == "/" || path.empty()) path = "/index.html";
        if (path.front() == '/') path.erase(0, 1);

        auto it = impl->options.pages.find(path);
        std::string_view body = it == impl->options.pages.end() ? std::string_view("Not Found") : it->second;
        // The bytes are the program's own and live as long as it does.
        g_autoptr(GInputStream) stream =
            g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
        g_autoptr(WebKitURISchemeResponse) response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
        const bool found = it != impl->options.pages.end();
        const std::string type = found ? util::ContentTypeForPath(path) : "text/plain; charset=utf-8";
        webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        // The page sees these too (fetch answers), as from any server.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", type.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
    }

    WebKitWebView* makeView();
    void styleWindow();
    util::Status run();
};

// The view in a context of its own: the program's pages under our scheme, persistent website data
// and the bridge's relay with its message handler.
WebKitWebView* GtkShell::Impl::makeView() {
    std::string dataDir = userFolder(g_get_user_data_dir(), options.websiteDataDir);
    std::string cacheDir = userFolder(g_get_user_cache_dir(), options.websiteCacheDir);
    g_mkdir_with_parents(dataDir.c_str(), 0700);
    g_mkdir_with_parents(cacheDir.c_str(), 0700);
    g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
        "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
    g_autoptr(WebKitWebContext) context = webkit_web_context_new_with_website_data_manager(data);
    const std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &Impl::onSchemeRequest, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    const std::string handler(kMessageHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           kBridgeWorld);
    const char* const ownPages[] = {kOwnPagesPattern, nullptr};
    const std::string relay(kRelayScript);
    g_autoptr(WebKitUserScript) relayScript = webkit_user_script_new_for_world(
        relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kBridgeWorld, ownPages, nullptr);
    webkit_user_content_manager_add_script(content, relayScript);
    g_signal_connect(
        content, ("script-message-with-reply-received::" + handler).c_str(),
        SignalHandler(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer data) { return static_cast<Impl*>(data)->onScriptMessage(value, reply); }),
        this);

    return WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
}

// The program's icon, and the pages' background behind the view while it paints.
void GtkShell::Impl::styleWindow() {
    g_autoptr(GdkPixbuf) icon = pixbufFromBytes(options.icon);
    if (icon) gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
    char rule[64];
    g_snprintf(rule, sizeof rule, "window { background-color: #%06x; }", options.background & 0xffffffu);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

util::Status GtkShell::Impl::run() {
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return util::Error::Failed(std::string("cannot open display") +
                                   (display && *display ? std::string(" ") + display : std::string()));
    }
    gtkThread.store(std::this_thread::get_id());

    view = makeView();

    g_signal_connect(view, "decide-policy",
                     SignalHandler(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer data) {
                         return static_cast<Impl*>(data)->onDecidePolicy(decision, type);
                     }),
                     this);
    g_signal_connect(
        view, "create",
        SignalHandler(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer) -> GtkWidget* {
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
            logger::Warn("已拒绝离开程序页面的导航",
                         util::Json{{"kind", "new-window"}, {"url", UriForLog(uri ? uri : "")}});
            return nullptr;
        }),
        this);
    g_signal_connect(
        view, "drag-motion",
        SignalHandler(+[](GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
            return static_cast<Impl*>(data)->onDragMotion(context, time);
        }),
        this);
    g_signal_connect(view, "drag-leave",
                     SignalHandler(+[](GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
                         if (static_cast<Impl*>(data)->fromOutside(context))
                             g_signal_stop_emission_by_name(widget, "drag-leave");
                     }),
                     this);
    g_signal_connect(
        view, "drag-drop",
        SignalHandler(+[](GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
            return static_cast<Impl*>(data)->onDragDrop(widget, context, time);
        }),
        this);
    g_signal_connect(view, "drag-data-received",
                     SignalHandler(+[](GtkWidget* widget, GdkDragContext* context, gint, gint,
                                       GtkSelectionData* selection, guint, guint time, gpointer data) {
                         static_cast<Impl*>(data)->onDragDataReceived(widget, context, selection, time);
                     }),
                     this);
    g_signal_connect(
        view, "context-menu",
        SignalHandler(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                          gpointer) { return Impl::onContextMenu(menu, hit); }),
        this);
    g_signal_connect(view, "load-changed",
                     SignalHandler(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->refusalLogged = false;
                     }),
                     this);
    g_signal_connect(
        view, "web-process-terminated",
        SignalHandler(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
            static_cast<Impl*>(data)->onWebProcessTerminated(reason);
        }),
        this);

    GdkRGBA background{((options.background >> 16) & 0xff) / 255.0,
                       ((options.background >> 8) & 0xff) / 255.0, (options.background & 0xff) / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    if (options.minWidth > 0 && options.minHeight > 0) {
        GdkGeometry smallest{};
        smallest.min_width = options.minWidth;
        smallest.min_height = options.minHeight;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &smallest, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    styleWindow();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    g_signal_connect(view, "button-press-event",
                     SignalHandler(+[](GtkWidget*, GdkEventButton* e, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         if (e->type == GDK_BUTTON_PRESS) impl->recordPress(e);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(view, "button-release-event",
                     SignalHandler(+[](GtkWidget*, GdkEventButton*, gpointer data) {
                         static_cast<Impl*>(data)->press.down = false;
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window, "realize", SignalHandler(+[](GtkWidget*, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         if (impl->started) return;
                         impl->started = true;
                         if (impl->hooks.onStartup) impl->hooks.onStartup(impl->self.lock());
                     }),
                     this);
    g_signal_connect(window, "delete-event", SignalHandler(+[](GtkWidget*, GdkEvent*, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         return impl->hooks.onBeforeClose && impl->hooks.onBeforeClose() ? TRUE : FALSE;
                     }),
                     this);
    g_signal_connect(window, "destroy", SignalHandler(+[](GtkWidget*, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         impl->window = nullptr;
                         impl->view = nullptr;
                         gtk_main_quit();
                     }),
                     this);

    gtk_widget_show_all(window);
    loadPages();
    gtk_main();

    tray.reset();
    trayEnded = true;
    if (hooks.onShutdown) hooks.onShutdown();
    return util::Status::Ok();
}

GtkShell::GtkShell(ShellOptions options, ShellHooks hooks) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    impl_->hooks = std::move(hooks);
}

GtkShell::~GtkShell() = default;

util::Status GtkShell::Run() {
    impl_->self = weak_from_this();
    return impl_->run();
}

void GtkShell::Emit(const std::string& event, const util::Json& payload) {
    EmitEncoded(event, util::Dump(payload));
}

void GtkShell::EmitEncoded(const std::string& event, const std::string& payload) {
    std::string script = "typeof window.__velquonEvent==='function'&&window.__velquonEvent(";
    util::AppendJsonText(script, event);
    script += ',';
    script += payload;
    script += ')';
    impl_->emitScript(std::move(script));
}

void GtkShell::ShowWindow() {
    impl_->post([](Impl& impl) { impl.showWindow(); });
}

void GtkShell::HideWindow() {
    impl_->post([](Impl& impl) {
        if (impl.window) gtk_widget_hide(impl.window);
    });
}

void GtkShell::MinimiseWindow() {
    impl_->post([](Impl& impl) {
        if (impl.window) gtk_window_iconify(GTK_WINDOW(impl.window));
    });
}

void GtkShell::ToggleMaximiseWindow() {
    impl_->post([](Impl& impl) { impl.windowCall("window:toggleMaximise"); });
}

void GtkShell::RaiseWindow() {
    impl_->post([](Impl& impl) { impl.raiseWindow(); });
}

void GtkShell::Quit() {
    impl_->post([](Impl& impl) {
        if (!impl.window) return;
        if (impl.hooks.onBeforeClose && impl.hooks.onBeforeClose()) return;
        gtk_widget_destroy(impl.window);
    });
}

void GtkShell::StartTray() {
    impl_->post([](Impl& impl) {
        if (impl.tray || impl.trayEnded) return;
        GtkTray::Options o{"velquon",
                           impl.options.trayTitle,
                           impl.options.trayTooltip,
                           impl.options.trayItem,
                           impl.options.trayItemTooltip,
                           impl.options.icon};
        impl.tray = GtkTray::Start(o, impl.hooks.onTrayShow);
    });
}

void GtkShell::EndTray() {
    impl_->post([](Impl& impl) {
        impl.tray.reset();
        impl.trayEnded = true;
    });
}

}  // namespace velquon::platform
