// Top-level windows holding one web view each, and the window facility.
#include <cmath>

#include "context/config.hpp"
#include "core/log.hpp"
#include "platform/shell.hpp"

namespace pondle::platform {

namespace {

// Width in pixels of the band along each edge of an undecorated window's view where a primary
// press starts a resize instead of reaching the page.
constexpr int kResizeBorder = 6;

// Reports dark when GTK's prefer-dark setting is on or the theme name contains "dark" in any
// letter case. With no default settings object it reports light.
bool prefers_dark() {
    GtkSettings* s = gtk_settings_get_default();
    if (!s) return false;
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    // g_object_get returns a newly allocated copy of the theme name, which is freed after its
    // lowercase copy has been searched.
    g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
    bool result = dark;
    if (theme) {
        std::string t = theme;
        for (auto& c : t) c = static_cast<char>(g_ascii_tolower(c));
        if (t.find("dark") != std::string::npos) result = true;
        g_free(theme);
    }
    return result;
}

// Maps a point in view coordinates to the edge or corner it lies on. It returns nothing for a
// decorated, non-resizable, unrealized, maximized or fullscreen window. Corners are tested first,
// so on an 800x600 view the point (2, 598) is both left and bottom and yields south-west, not
// west.
std::optional<GdkWindowEdge> edge_at(AppWindow* w, double x, double y) {
    if (w->options.decorations || !w->options.resizable) return std::nullopt;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (!gw || (gdk_window_get_state(gw) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) return std::nullopt;
    int width = gtk_widget_get_allocated_width(GTK_WIDGET(w->view));
    int height = gtk_widget_get_allocated_height(GTK_WIDGET(w->view));
    // The right and bottom tests use >=, so on an 800-wide view x from 794 to 799 is the right
    // border.
    bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
    bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
    if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
}

// Turns an edge into a cursor name for gdk_cursor_new_from_name. Any value not listed, which
// covers east, falls to "e-resize".
const char* cursor_name(GdkWindowEdge e) {
    switch (e) {
        case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
        case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
        case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
        case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
        case GDK_WINDOW_EDGE_NORTH: return "n-resize";
        case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
        case GDK_WINDOW_EDGE_WEST: return "w-resize";
        default: return "e-resize";
    }
}

// The handler data is the window label owned by the connection. The window is looked up in the
// shell on every event, so once it has been forgotten the handler does nothing and lets the event
// through.
gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
    auto* w = shell().window(*static_cast<std::string*>(data));
    // Double and triple clicks arrive as other event types and pass to the page untouched.
    if (!w || ev->type != GDK_BUTTON_PRESS) return FALSE;
    if (ev->button == 1) {
        // A primary press on the resize border is consumed and handed to the window manager as a
        // resize drag.
        if (auto edge = edge_at(w, ev->x, ev->y)) {
            gtk_window_begin_resize_drag(w->window, *edge, static_cast<gint>(ev->button), static_cast<gint>(ev->x_root),
                                         static_cast<gint>(ev->y_root), ev->time);
            return TRUE;
        }
        // Any other primary press is remembered with its root coordinates and time so
        // start_dragging can begin a move from it. FALSE still lets the page receive the press.
        w->press = {static_cast<int>(ev->button), static_cast<int>(ev->x_root), static_cast<int>(ev->y_root), ev->time, true};
    }
    return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* ev, gpointer data) {
    // Releasing the primary button invalidates the stored press, so start_dragging after release
    // does nothing.
    if (auto* w = shell().window(*static_cast<std::string*>(data)); w && ev->button == 1) w->press.valid = false;
    return FALSE;
}

// Shows a resize cursor while the pointer is on the border and restores the default once it
// leaves. The window holds a reference to the cursor it set and drops the previous one on each
// replacement, so at most one is held.
gboolean on_motion(GtkWidget* widget, GdkEventMotion* ev, gpointer data) {
    auto* w = shell().window(*static_cast<std::string*>(data));
    if (!w) return FALSE;
    GdkWindow* gw = gtk_widget_get_window(widget);
    auto edge = edge_at(w, ev->x, ev->y);
    if (edge) {
        GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(gw), cursor_name(*edge));
        gdk_window_set_cursor(gw, c);
        if (w->edge_cursor) g_object_unref(w->edge_cursor);
        w->edge_cursor = c;
        return TRUE;  // keep the page from resetting the cursor while on the border
    }
    // Only a border cursor this handler set is cleared, so ordinary motion over the page does not
    // reset the cursor.
    if (w->edge_cursor) {
        g_object_unref(w->edge_cursor);
        w->edge_cursor = nullptr;
        gdk_window_set_cursor(gw, nullptr);
    }
    return FALSE;
}

// Records the focus state on the window and broadcasts a focus or blur event with the label. The
// event is emitted even if the window is no longer registered.
gboolean on_focus(GtkWidget*, GdkEventFocus* ev, gpointer data) {
    const std::string& label = *static_cast<std::string*>(data);
    if (auto* w = shell().window(label)) w->focused = ev->in;
    shell().emit(ev->in ? "pondle://focus" : "pondle://blur", Json{{"label", label}, {"focused", ev->in != 0}});
    return FALSE;
}

// Destroy notifier for each connection's label copy, called by GLib when the handler is
// disconnected, so every connection owns its own string.
void free_label(gpointer p, GClosure*) { delete static_cast<std::string*>(p); }

// Installs the default icon the first time any window is created. The pixbuf reads 32x32 RGB
// pixels with alpha, 8 bits per channel and 32*4 = 128 bytes per row, straight from the bundled
// data. The default-icon call holds its own reference, so releasing ours here does not free it.
void set_default_icon_once() {
    static bool done = false;
    if (done) return;
    done = true;
    const auto& icon = context::default_window_icon();
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pb);
    g_object_unref(pb);
}

Json size_json(int w, int h) { return Json{{"width", w}, {"height", h}}; }
Json pos_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// Describes a monitor in device pixels by multiplying its logical geometry by the integer scale,
// so a 1920x1080 monitor at scale 2 reports 3840x2160. A null monitor becomes JSON null, and a
// missing model gives a null name.
Json monitor_json(GdkMonitor* m) {
    if (!m) return nullptr;
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int scale = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    return Json{{"name", model ? Json(model) : Json(nullptr)},
                {"size", size_json(g.width * scale, g.height * scale)},
                {"position", pos_json(g.x * scale, g.y * scale)},
                {"scaleFactor", scale}};
}

}  // namespace

// Builds a toplevel window holding one web view and registers it under its label. It returns a
// pointer owned by the shell's map, or null with a reason in error when the label is empty or
// already used. Handlers get copies of the label rather than the AppWindow pointer, so they reach
// the window only through the shell.
AppWindow* Shell::create_window(const WindowOptions& o, std::string* error) {
    if (o.label.empty()) {
        if (error) *error = "a window label must not be empty";
        return nullptr;
    }
    if (windows_.count(o.label)) {
        if (error) *error = "a window with label `" + o.label + "` already exists";
        return nullptr;
    }
    set_default_icon_once();
    auto w = std::make_unique<AppWindow>();
    w->label = o.label;
    w->options = o;
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = GTK_WINDOW(win);
    gtk_window_set_title(w->window, o.title.c_str());
    // Default sizes are clamped to at least 1 pixel, so a zero or negative width still gives a
    // valid size.
    gtk_window_set_default_size(w->window, std::max(1, o.width), std::max(1, o.height));
    // Minimum-size hints are set only when at least one minimum is given; the missing one becomes
    // 0.
    if (o.min_width || o.min_height) {
        GdkGeometry geometry{};
        geometry.min_width = o.min_width.value_or(0);
        geometry.min_height = o.min_height.value_or(0);
        gtk_window_set_geometry_hints(w->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(w->window, o.decorations);
    gtk_window_set_resizable(w->window, o.resizable);
    gtk_window_set_keep_above(w->window, o.always_on_top);
    gtk_window_set_accept_focus(w->window, TRUE);
    // Transparency uses the screen's RGBA visual when there is one. Without it the window is still
    // marked app-paintable but keeps the default visual.
    if (o.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, visual);
        gtk_widget_set_app_paintable(win, TRUE);
    }
    // Centering takes precedence over coordinates, and a position is applied only when both x and
    // y are present.
    if (o.center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
    else if (o.x && o.y) gtk_window_move(w->window, *o.x, *o.y);

    w->view = new_web_view(o.label);
    // The view paints its own background, so it is cleared as well for the window behind it to
    // show through.
    if (o.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
    // The view must deliver motion and button events for the border and drag handlers below to
    // run.
    gtk_widget_add_events(GTK_WIDGET(w->view), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);

    // Each connection receives its own heap copy of the label, released by free_label.
    auto connect = [&](gpointer instance, const char* signal, GCallback cb) {
        g_signal_connect_data(instance, signal, cb, new std::string(o.label), free_label, GConnectFlags(0));
    };
    connect(w->view, "button-press-event", G_CALLBACK(on_button_press));
    connect(w->view, "button-release-event", G_CALLBACK(on_button_release));
    connect(w->view, "motion-notify-event", G_CALLBACK(on_motion));
    connect(win, "focus-in-event", G_CALLBACK(on_focus));
    connect(win, "focus-out-event", G_CALLBACK(on_focus));
    // Destroying the toplevel unregisters the window, but only while shell_alive() reports true.
    connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                if (shell_alive()) shell().forget_window(*static_cast<std::string*>(data));
            }));
    // The view's close signal destroys the toplevel, which in turn runs the destroy handler above.
    connect(w->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                if (auto* aw = shell().window(*static_cast<std::string*>(data))) gtk_widget_destroy(GTK_WIDGET(aw->window));
            }));

    // A leading slash is joined to kOrigin. Then any URL not starting with pondle:, http: or
    // https: is rebuilt as kOrigin, a slash and the original value, so a bare name such as
    // about.html also lands under kOrigin.
    std::string url = o.url.starts_with("/") ? std::string(kOrigin) + o.url : o.url;
    if (!url.starts_with("pondle:") && !url.starts_with("http:") && !url.starts_with("https:"))
        url = std::string(kOrigin) + "/" + o.url;
    webkit_web_view_load_uri(w->view, url.c_str());

    // The raw pointer is taken before ownership moves into the map, which keeps the window alive
    // from here on.
    AppWindow* raw = w.get();
    windows_[o.label] = std::move(w);
    // A hidden window shows only its view, and focus is requested only for a visible one.
    if (o.visible) {
        gtk_widget_show_all(win);
        if (o.focus) gtk_window_present(raw->window);
    } else {
        gtk_widget_show(GTK_WIDGET(raw->view));
    }
    log::debug(kLogTarget, "window `" + o.label + "` opened at " + url);
    return raw;
}

// Registers the window commands. Each one resolves its target through arg_window and the self-only
// rule, then replies with the body's JSON or the error text. It also connects theme-change
// notifications for all windows.
void register_window_facility(Shell& s) {
    // Pages other than the main window may only act on their own window.
    auto target = [](FacilityCall& call, std::string* error) -> AppWindow* {
        // The page labelled "main" may address any window; every other page may address only the
        // window whose label matches its own.
        AppWindow* w = arg_window(call, error);
        if (w && call.request.window_label != "main" && w->label != call.request.window_label) {
            if (error) *error = "a window may only act on itself";
            return nullptr;
        }
        return w;
    };
    // Wraps a body so it always receives a non-null, permitted window. target and body are copied
    // into the stored command, and s is used only while registering.
    auto on = [&s, target](const char* cmd, std::function<Json(AppWindow*, FacilityCall&)> body) {
        s.add_command(std::string("window|") + cmd, [target, body](FacilityCall& call, const ipc::Resolver& resolve) {
            std::string error;
            AppWindow* w = target(call, &error);
            if (!w) return resolve(ipc::Response::error(error));
            resolve(ipc::Response::value(body(w, call)));
        });
    };
    // The GdkWindow is null before the window is realized. state then reports no flags, so the
    // is_maximized, is_minimized and is_fullscreen queries read false.
    auto gdkwin = [](AppWindow* w) { return gtk_widget_get_window(GTK_WIDGET(w->window)); };
    auto state = [gdkwin](AppWindow* w) -> GdkWindowState {
        GdkWindow* g = gdkwin(w);
        return g ? gdk_window_get_state(g) : GdkWindowState(0);
    };
    // Integer factor that converts GTK's logical sizes into device pixels.
    auto scale = [](AppWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w->window)); };

    on("close", [](AppWindow* w, FacilityCall&) {
        GtkWidget* win = GTK_WIDGET(w->window);
        // Only the widget pointer is captured, and the destroy runs later through post_to_main
        // while null is returned now.
        Shell::post_to_main([win] { gtk_widget_destroy(win); });
        return Json(nullptr);
    });
    on("minimize", [](AppWindow* w, FacilityCall&) { gtk_window_iconify(w->window); return Json(nullptr); });
    // Shared by both toggle names: unmaximizes a maximized window, otherwise maximizes it.
    auto toggle = [state](AppWindow* w, FacilityCall&) {
        if (state(w) & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(w->window);
        else gtk_window_maximize(w->window);
        return Json(nullptr);
    };
    on("toggle_maximize", toggle);
    on("internal_toggle_maximize", toggle);
    on("set_focus", [](AppWindow* w, FacilityCall&) { gtk_window_present(w->window); return Json(nullptr); });
    // Begins a move drag from the last primary press recorded on the view. With no press, or after
    // its release, nothing happens and null is still returned.
    on("start_dragging", [](AppWindow* w, FacilityCall&) {
        if (w->press.valid)
            gtk_window_begin_move_drag(w->window, w->press.button, w->press.root_x, w->press.root_y, w->press.time);
        return Json(nullptr);
    });
    // Window effects (acrylic, mica, blur) have no form here: accepted, nothing changes.
    on("set_effects", [](AppWindow*, FacilityCall&) { return Json(nullptr); });
    on("title", [](AppWindow* w, FacilityCall&) {
        const char* t = gtk_window_get_title(w->window);
        return Json(t ? t : "");
    });
    // Ignores the window and reads the global GTK settings.
    on("theme", [](AppWindow*, FacilityCall&) { return Json(prefers_dark() ? "dark" : "light"); });
    on("scale_factor", [scale](AppWindow* w, FacilityCall&) { return Json(scale(w)); });
    // Reports the view's allocation in device pixels, so 800x600 at factor 2 gives 1600x1200.
    on("inner_size", [scale](AppWindow* w, FacilityCall&) {
        int f = scale(w);
        return size_json(gtk_widget_get_allocated_width(GTK_WIDGET(w->view)) * f,
                         gtk_widget_get_allocated_height(GTK_WIDGET(w->view)) * f);
    });
    // Reports the size from gtk_window_get_size, multiplied by the scale.
    on("outer_size", [scale](AppWindow* w, FacilityCall&) {
        int width = 0, height = 0;
        gtk_window_get_size(w->window, &width, &height);
        return size_json(width * scale(w), height * scale(w));
    });
    // Both position commands share this body and give the same answer: the window position times
    // the scale.
    auto position = [scale](AppWindow* w, FacilityCall&) {
        int x = 0, y = 0;
        gtk_window_get_position(w->window, &x, &y);
        return pos_json(x * scale(w), y * scale(w));
    };
    on("inner_position", position);
    on("outer_position", position);
    on("is_focused", [](AppWindow* w, FacilityCall&) { return Json(gtk_window_is_active(w->window) != 0); });
    on("is_maximized", [state](AppWindow* w, FacilityCall&) { return Json((state(w) & GDK_WINDOW_STATE_MAXIMIZED) != 0); });
    on("is_minimized", [state](AppWindow* w, FacilityCall&) { return Json((state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0); });
    on("is_fullscreen", [state](AppWindow* w, FacilityCall&) { return Json((state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0); });
    on("is_visible", [](AppWindow* w, FacilityCall&) { return Json(gtk_widget_get_visible(GTK_WIDGET(w->window)) != 0); });
    on("is_decorated", [](AppWindow* w, FacilityCall&) { return Json(gtk_window_get_decorated(w->window) != 0); });
    on("is_resizable", [](AppWindow* w, FacilityCall&) { return Json(gtk_window_get_resizable(w->window) != 0); });
    // The maximizable, minimizable and always-on-top answers come from the creation options, not
    // live state. Maximizable also requires resizable.
    on("is_maximizable", [](AppWindow* w, FacilityCall&) { return Json(w->options.maximizable && w->options.resizable); });
    on("is_minimizable", [](AppWindow* w, FacilityCall&) { return Json(w->options.minimizable); });
    on("is_closable", [](AppWindow* w, FacilityCall&) { return Json(gtk_window_get_deletable(w->window) != 0); });
    on("is_enabled", [](AppWindow* w, FacilityCall&) { return Json(gtk_widget_get_sensitive(GTK_WIDGET(w->window)) != 0); });
    on("is_always_on_top", [](AppWindow* w, FacilityCall&) { return Json(w->options.always_on_top); });
    // Returns null before the window is realized.
    on("current_monitor", [gdkwin](AppWindow* w, FacilityCall&) {
        GdkWindow* g = gdkwin(w);
        return g ? monitor_json(gdk_display_get_monitor_at_window(gdk_window_get_display(g), g)) : Json(nullptr);
    });
    // Uses the first monitor when the display names no primary. With no monitors at all the result
    // is null.
    on("primary_monitor", [](AppWindow*, FacilityCall&) {
        GdkDisplay* d = gdk_display_get_default();
        GdkMonitor* m = gdk_display_get_primary_monitor(d);
        if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
        return monitor_json(m);
    });
    on("available_monitors", [](AppWindow*, FacilityCall&) {
        GdkDisplay* d = gdk_display_get_default();
        Json list = Json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
        return list;
    });
    // Reads x and y as numbers, defaulting to 0. Negatives become 0 and fractions are truncated,
    // so x -5 and y 12.9 look up the point (0, 12).
    on("monitor_from_point", [](AppWindow*, FacilityCall& call) {
        const Json& a = call.request.args;
        int x = a.value("x", 0.0) >= 0 ? static_cast<int>(a.value("x", 0.0)) : 0;
        int y = a.value("y", 0.0) >= 0 ? static_cast<int>(a.value("y", 0.0)) : 0;
        return monitor_json(gdk_display_get_monitor_at_point(gdk_display_get_default(), x, y));
    });
    // Reports the pointer position on the default seat, or (0, 0) when there is no seat or
    // pointer.
    on("cursor_position", [](AppWindow*, FacilityCall&) {
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        int x = 0, y = 0;
        if (GdkDevice* p = seat ? gdk_seat_get_pointer(seat) : nullptr) gdk_device_get_position(p, nullptr, &x, &y);
        return pos_json(x, y);
    });
    // This command names no window, so it skips the target check.
    s.add_command("window|get_all_windows", [&s](FacilityCall&, const ipc::Resolver& resolve) {
        resolve(ipc::Response::value(Json(s.labels())));
    });

    // System theme changes reach every window.
    if (GtkSettings* settings = gtk_settings_get_default()) {
        // The unary plus makes the captureless lambda a plain function pointer usable as a
        // GCallback. On either setting changing, the current theme is emitted once per window,
        // with that label also passed as emit's third argument.
        auto notify = +[](GObject*, GParamSpec*, gpointer) {
            std::string theme = prefers_dark() ? "dark" : "light";
            for (const auto& label : shell().labels())
                shell().emit("pondle://theme-changed", Json{{"label", label}, {"theme", theme}}, &label);
        };
        g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(notify), nullptr);
        g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(notify), nullptr);
    }
}

// Registers the webview commands: opening windows from page options, each view's size and
// position, listing views, and toggling the inspector.
void register_webview_facility(Shell& s) {
    s.add_command("webview|create_webview_window", [&s](FacilityCall& call, const ipc::Resolver& resolve) {
        const Json& a = call.request.args;
        // Options may arrive wrapped in an "options" object or as the arguments themselves.
        const Json& o = a.is_object() && a.contains("options") && a["options"].is_object() ? a["options"] : a;
        if (!o.is_object() || !o.contains("label") || !o["label"].is_string())
            return resolve(ipc::Response::error(arg_error(call, "options", "missing field `label`")));
        WindowOptions w;
        w.label = o["label"].get<std::string>();
        // Each helper copies a field only when it is present with the expected JSON type,
        // otherwise keeping the WindowOptions default. Numbers are rounded to the nearest int, so
        // a width of 799.5 becomes 800.
        auto str = [&](const char* k, std::string& out) { if (o.contains(k) && o[k].is_string()) out = o[k].get<std::string>(); };
        auto num = [&](const char* k, int& out) { if (o.contains(k) && o[k].is_number()) out = static_cast<int>(std::lround(o[k].get<double>())); };
        auto opt = [&](const char* k, std::optional<int>& out) { if (o.contains(k) && o[k].is_number()) out = static_cast<int>(std::lround(o[k].get<double>())); };
        auto flag = [&](const char* k, bool& out) { if (o.contains(k) && o[k].is_boolean()) out = o[k].get<bool>(); };
        str("url", w.url);
        str("title", w.title);
        num("width", w.width);
        num("height", w.height);
        opt("minWidth", w.min_width);
        opt("minHeight", w.min_height);
        opt("x", w.x);
        opt("y", w.y);
        flag("center", w.center);
        flag("decorations", w.decorations);
        flag("transparent", w.transparent);
        flag("resizable", w.resizable);
        flag("maximizable", w.maximizable);
        flag("minimizable", w.minimizable);
        flag("closable", w.closable);
        flag("visible", w.visible);
        flag("focus", w.focus);
        flag("alwaysOnTop", w.always_on_top);
        // Other windows show only our own pages.
        if (!w.url.starts_with("/") && !w.url.starts_with(std::string(kOrigin) + "/") && w.url.find("://") != std::string::npos)
            return resolve(ipc::Response::error("only application pages can be opened in a window"));
        // Errors from create_window, such as an empty or duplicate label, go back to the page as
        // text.
        std::string error;
        if (!s.create_window(w, &error)) return resolve(ipc::Response::error(error));
        resolve(ipc::Response::null());
    });
    // Each name gets its own handler holding a copy of the name. webview_size gives the view's
    // allocation in device pixels. webview_position always reports (0, 0), since the view is the
    // window's only child.
    for (const char* cmd : {"webview_position", "webview_size"}) {
        std::string c = cmd;
        s.add_command(std::string("webview|") + cmd, [c](FacilityCall& call, const ipc::Resolver& resolve) {
            std::string error;
            AppWindow* w = arg_window(call, &error);
            if (!w) return resolve(ipc::Response::error(error));
            int f = gtk_widget_get_scale_factor(GTK_WIDGET(w->view));
            if (c == "webview_size")
                return resolve(ipc::Response::value(size_json(gtk_widget_get_allocated_width(GTK_WIDGET(w->view)) * f,
                                                              gtk_widget_get_allocated_height(GTK_WIDGET(w->view)) * f)));
            resolve(ipc::Response::value(pos_json(0, 0)));
        });
    }
    // Every window holds one view, so each entry uses the same label for both view and window.
    s.add_command("webview|get_all_webviews", [&s](FacilityCall&, const ipc::Resolver& resolve) {
        Json list = Json::array();
        for (const auto& l : s.labels()) list.push_back(Json{{"label", l}, {"windowLabel", l}});
        resolve(ipc::Response::value(list));
    });
    // Toggles the inspector of the caller's own window and ignores the arguments. An unknown
    // caller label still resolves null.
    s.add_command("webview|internal_toggle_devtools", [](FacilityCall& call, const ipc::Resolver& resolve) {
        if (AppWindow* w = shell().window(call.request.window_label)) {
            WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
            if (webkit_web_inspector_is_attached(inspector)) webkit_web_inspector_close(inspector);
            else webkit_web_inspector_show(inspector);
        }
        resolve(ipc::Response::null());
    });
}

}  // namespace pondle::platform
