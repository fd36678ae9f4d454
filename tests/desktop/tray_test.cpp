// The tray icon as each kind of host meets it: a status notifier watcher on the session bus, a classic
// XEmbed tray, and the one taking over from the other as the watcher comes and goes.

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "desktop/desktop_fixture.h"
#include "desktop/status_watcher.h"
#include "desktop/xembed_tray.h"
#include "support/wait.h"

namespace velquon::testing {
namespace {

using namespace std::chrono_literals;

// Clear of the window wherever the window manager puts it.
constexpr int kTrayX = 1500, kTrayY = 960;

struct Owned {
    GVariant* v = nullptr;
    explicit Owned(GVariant* value) : v(value) {}
    ~Owned() {
        if (v) g_variant_unref(v);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

class Tray : public DesktopTest {
protected:
    WindowInfo startProbe(Proc& p) {
        p = Launch();
        WindowInfo w = WaitShown();
        EXPECT_TRUE(WaitColour(w, kChecksBox.x, kChecksBox.y, kCyan, 90s)) << Read(p.err);
        return w;
    }

    void quit(Proc& p) {
        auto ws = Windows();
        ASSERT_EQ(ws.size(), 1u);
        Click(ws[0], kQuit.x, kQuit.y);
        EXPECT_EQ(WaitExit(p, 20s), 0);
        EXPECT_EQ(Read(p.err).find("CRITICAL"), std::string::npos) << Read(p.err);
    }

    // Hides the window as its close button does, runs the way back, and sees the window again.
    struct Way {
        const char* how;
        std::function<void()> act;
    };
    void eachShowsTheWindow(const std::vector<Way>& ways) {
        for (const auto& way : ways) {
            SCOPED_TRACE(way.how);
            auto ws = Windows();
            ASSERT_EQ(ws.size(), 1u);
            RequestClose(ws[0]);
            ASSERT_TRUE(WaitViewable(false));
            way.act();
            EXPECT_TRUE(WaitViewable(true, 30s));
        }
    }

    void clickAt(int x, int y, const std::vector<std::string>& click) {
        std::vector<std::string> args = {"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.2"};
        args.insert(args.end(), click.begin(), click.end());
        Xdotool(args);
    }

    // The menu the program pops up itself has its one item: choose it.
    void chooseFromMenu(XEmbedTray& x) {
        auto menu = x.WaitPopup("_NET_WM_WINDOW_TYPE_POPUP_MENU", 30s);
        ASSERT_TRUE(menu) << "no menu came up";
        clickAt(menu->x + menu->width / 2, menu->y + menu->height / 2, {"click", "1"});
    }
};

std::string text(GVariant* v) {
    return v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "?";
}

TEST_F(Tray, AWatcherTakesTheItemAndAClickOrTheMenuShowsTheWindow) {
    StartSessionBus();
    StatusWatcher watcher(BusAddress());
    ASSERT_TRUE(watcher.Own());
    // A classic tray too, as some panels offer both: the icon must not show twice.
    XEmbedTray classic(display, kTrayX, kTrayY);
    Proc p;
    startProbe(p);
    ASSERT_TRUE(watcher.WaitForItems(1, 30s)) << Read(p.err);
    const StatusWatcher::Item item = watcher.Items()[0];

    const std::pair<const char*, const char*> texts[] = {
        {"Id", "velquon"}, {"Category", "ApplicationStatus"}, {"Status", "Active"}, {"Title", "Tirovel"}};
    for (const auto& [name, want] : texts) {
        Owned v(watcher.Property(item, name));
        EXPECT_EQ(text(v.v), want) << name;
    }
    {
        Owned tip(watcher.Property(item, "ToolTip"));
        ASSERT_TRUE(tip.v && g_variant_is_of_type(tip.v, G_VARIANT_TYPE("(sa(iiay)ss)")));
        Owned title(g_variant_get_child_value(tip.v, 2));
        EXPECT_EQ(text(title.v), "Tirovel");
        // A host that sees an item "is a menu" opens the menu on a click instead of activating it.
        Owned isMenu(watcher.Property(item, "ItemIsMenu"));
        ASSERT_TRUE(isMenu.v && g_variant_is_of_type(isMenu.v, G_VARIANT_TYPE_BOOLEAN));
        EXPECT_FALSE(g_variant_get_boolean(isMenu.v));
    }
    {
        // The program's icon images, each as wide as high, four bytes a pixel, alpha first: the icon is
        // mostly opaque, which the first byte of each pixel shows only in that order.
        Owned pixmaps(watcher.Property(item, "IconPixmap"));
        ASSERT_TRUE(pixmaps.v && g_variant_is_of_type(pixmaps.v, G_VARIANT_TYPE("a(iiay)")));
        std::multiset<int> sizes;
        for (gsize i = 0; i < g_variant_n_children(pixmaps.v); i++) {
            Owned image(g_variant_get_child_value(pixmaps.v, i));
            gint32 width = 0, height = 0;
            Owned data(g_variant_get_child_value(image.v, 2));
            g_variant_get_child(image.v, 0, "i", &width);
            g_variant_get_child(image.v, 1, "i", &height);
            gsize size = 0;
            const auto* argb = static_cast<const guchar*>(g_variant_get_fixed_array(data.v, &size, 1));
            EXPECT_EQ(width, height);
            EXPECT_EQ(size, static_cast<gsize>(width) * static_cast<gsize>(height) * 4) << width;
            std::size_t opaque = 0;
            for (gsize at = 0; at < size; at += 4) opaque += argb[at] == 0xff;
            EXPECT_GT(opaque, size / 4 / 2) << width << " pixels: too little of it is opaque";
            sizes.insert(width);
        }
        EXPECT_EQ(sizes, (std::multiset<int>{16, 32, 48, 64, 128, 256}));
    }

    Owned menuPath(watcher.Property(item, "Menu"));
    ASSERT_TRUE(menuPath.v && g_variant_is_of_type(menuPath.v, G_VARIANT_TYPE_OBJECT_PATH));
    const std::string menu = g_variant_get_string(menuPath.v, nullptr);
    // The host's menu: one item, "显示窗口".
    gint32 itemId = -1;
    {
        Owned layout(watcher.CallOn(item.name, menu, "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))));
        ASSERT_NE(layout.v, nullptr);
        Owned root(g_variant_get_child_value(layout.v, 1));
        Owned children(g_variant_get_child_value(root.v, 2));
        ASSERT_EQ(g_variant_n_children(children.v), 1u);
        Owned boxed(g_variant_get_child_value(children.v, 0));
        Owned child(g_variant_get_variant(boxed.v));
        g_variant_get_child(child.v, 0, "i", &itemId);
        Owned props(g_variant_get_child_value(child.v, 1));
        Owned label(g_variant_lookup_value(props.v, "label", G_VARIANT_TYPE_STRING));
        EXPECT_EQ(text(label.v), "显示窗口");
    }

    eachShowsTheWindow({
        {"a click, and a double click, which hosts send as Activate",
         [&] { EXPECT_TRUE(watcher.Call(item, "Activate", g_variant_new("(ii)", 10, 10))); }},
        {"the item of the host's menu",
         [&] {
             Owned r(
                 watcher.CallOn(item.name, menu, "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", itemId, "clicked", g_variant_new_string(""), 0u)));
             EXPECT_NE(r.v, nullptr);
         }},
        {"the item of the menu the program opens when the host asks",
         [&] {
             EXPECT_TRUE(watcher.Call(item, "ContextMenu", g_variant_new("(ii)", kTrayX, kTrayY)));
             chooseFromMenu(classic);
         }},
    });
    EXPECT_EQ(classic.Icons().size(), 0u) << "the icon is in the classic tray as well";

    quit(p);
    // The bus lets the name go once it has seen the program's connection end.
    EXPECT_TRUE(WaitUntil([&] { return !watcher.HasOwner(item.name); }));
}

TEST_F(Tray, WithoutAWatcherTheClassicTrayIconShowsTheWindow) {
    struct Case {
        const char* session;
        bool bus;
    };
    // No bus first: the bus, once started, stays for the rest of the test.
    for (const Case c : {Case{"no session bus", false}, Case{"a session bus without a watcher", true}}) {
        SCOPED_TRACE(c.session);
        if (c.bus) StartSessionBus();
        XEmbedTray classic(display, kTrayX, kTrayY);
        Proc p;
        startProbe(p);
        ASSERT_TRUE(classic.WaitDocked(30s)) << "no icon docked\n" << Read(p.err);
        // An icon whose window is made anew after docking leaves GTK's count of its configure
        // requests wrong, which it reports as a Gdk-CRITICAL when the race goes against it.
        EXPECT_EQ(classic.Icons().size(), 1u) << "the icon docked more than once";
        const auto docked = classic.Docked();
        ASSERT_TRUE(docked);
        const auto icon = *docked;

        clickAt(icon.x, icon.y, {});
        EXPECT_TRUE(classic.WaitPopup("_NET_WM_WINDOW_TYPE_TOOLTIP", 30s)) << "no tooltip over the icon";
        eachShowsTheWindow({
            {"a click",
             [&] {
                 clickAt(icon.x, icon.y, {"click", "1"});
             }},
            {"a double click",
             [&] {
                 clickAt(icon.x, icon.y, {"click", "--repeat", "2", "--delay", "80", "1"});
             }},
            {"the menu of a right click",
             [&] {
                 clickAt(icon.x, icon.y, {"click", "3"});
                 chooseFromMenu(classic);
             }},
        });
        quit(p);
    }
}

TEST_F(Tray, TheIconMovesBetweenWatcherAndClassicTrayAsTheWatcherAndTheBusComeAndGo) {
    StartSessionBus();
    StatusWatcher watcher(BusAddress());
    ASSERT_TRUE(watcher.Own());
    XEmbedTray classic(display, kTrayX, kTrayY);
    Proc p;
    startProbe(p);
    ASSERT_TRUE(watcher.WaitForItems(1, 30s)) << Read(p.err);

    auto clickNewestIcon = [&] {
        auto icon = classic.Docked();
        ASSERT_TRUE(icon);
        clickAt(icon->x, icon->y, {"click", "1"});
    };

    watcher.Release();
    ASSERT_TRUE(classic.WaitDocked(30s)) << "the watcher went and no classic icon came";
    eachShowsTheWindow({{"a click on the classic icon", clickNewestIcon}});

    ASSERT_TRUE(watcher.Own());
    ASSERT_TRUE(watcher.WaitForItems(2, 30s)) << "the item did not register with the new watcher";
    EXPECT_TRUE(classic.WaitAlive(0, 30s)) << "the classic icon stayed beside the item";
    eachShowsTheWindow(
        {{"Activate through the new watcher",
          [&] { EXPECT_TRUE(watcher.Call(watcher.Items()[1], "Activate", g_variant_new("(ii)", 0, 0))); }}});

    // A session ending takes the bus away; the program goes on with the classic icon.
    StopSessionBus();
    ASSERT_TRUE(classic.WaitDocked(30s)) << "no classic icon after the bus went";
    eachShowsTheWindow({{"a click on the classic icon", clickNewestIcon}});
    EXPECT_EQ(WaitExit(p, 0ms), std::nullopt) << "the program ended with the bus";
    quit(p);
}

}  // namespace
}  // namespace velquon::testing
