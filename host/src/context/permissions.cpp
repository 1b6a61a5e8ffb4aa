/*
 * Builds, once, a table from each facility command key to the windows that may call it, and
 * answers permission checks from it. Keys take the form "plugin:<facility>|<command>"; build_table
 * gives each command in the lists below a grant for every window its list names, with a scope
 * number only for the scoped fs and http entries. The table is sorted by key so check_permission
 * can binary-search it, and scope_allows turns a grant's scope number into its allow list.
 */
#include "context/permissions.hpp"

#include <algorithm>
#include <initializer_list>

namespace pondle::context {

namespace {

// A facility with its command names; build_table joins each pair as facility|command.
struct Group {
    std::string_view facility;
    std::initializer_list<std::string_view> commands;
};

// A key already in facility|command form, with the scope its main-window grant carries.
struct Scoped {
    std::string_view key;  // facility|command
    int scope;
};

constexpr std::string_view kAbout = "about";
constexpr std::string_view kMain = "main";
constexpr std::string_view kPreview = "preview";

// What every window may do: close, minimize and drag itself, read its state,
// and use the read-only helpers.
const std::initializer_list<Group> kEveryWindow = {
    {"app", {"identifier", "name", "version", "framework_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"}},
    {"os", {"os_type"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"available_monitors", "close", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
      "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
      "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "minimize", "monitor_from_point", "outer_position", "outer_size",
      "primary_monitor", "scale_factor", "start_dragging", "theme", "title"}},
};

// Only the main window opens windows, talks to the bot, fetches, touches
// files, writes the host log, restarts and updates.
const std::initializer_list<Group> kMainOnly = {
    {"dialog", {"open"}},
    {"fs", {"stat"}},
    {"log", {"log"}},
    {"os", {"arch", "platform", "version"}},
    {"process", {"restart"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"websocket", {"connect", "send"}},
    {"webview", {"create_webview_window"}},
    {"window", {"set_focus"}},
};

const std::initializer_list<Scoped> kMainScoped = {
    {"fs|exists", 1},
    {"http|fetch", 2},
    {"http|fetch_cancel", 3},
    {"http|fetch_read_body", 4},
    {"http|fetch_send", 5},
};

const std::initializer_list<std::string_view> kMainAndPreview = {"dialog|save", "window|toggle_maximize"};
const std::initializer_list<std::string_view> kAboutAndMain = {"shell|open", "window|set_effects"};

// Protected storage of the access token: the connection settings live in the main window only.
const std::initializer_list<Group> kSecretMainOnly = {
    {"secret", {"delete", "get", "set"}},
};

std::string plugin_key(std::string_view facility_command) {
    return "plugin:" + std::string(facility_command);
}

std::vector<PermissionEntry> build_table() {
    std::vector<PermissionEntry> t;
    // Adds one entry whose grants follow the order of windows, each carrying the same scope.
    auto add = [&](std::string key, std::initializer_list<std::string_view> windows, std::optional<int> scope) {
        PermissionEntry e{std::move(key), {}};
        for (auto w : windows) e.grants.push_back({std::string(w), scope});
        t.push_back(std::move(e));
    };
    auto add_groups = [&](const std::initializer_list<Group>& groups, std::initializer_list<std::string_view> windows) {
        for (const auto& g : groups)
            for (auto c : g.commands) add(plugin_key(std::string(g.facility) + "|" + std::string(c)), windows, {});
    };
    add_groups(kEveryWindow, {kAbout, kMain, kPreview});
    add_groups(kMainOnly, {kMain});
    for (const auto& s : kMainScoped) add(plugin_key(s.key), {kMain}, s.scope);
    for (auto k : kMainAndPreview) add(plugin_key(k), {kMain, kPreview}, {});
    for (auto k : kAboutAndMain) add(plugin_key(k), {kAbout, kMain}, {});
    add_groups(kSecretMainOnly, {kMain});
    // Sorting by key is what lets check_permission use lower_bound.
    std::sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return t;
}

}  // namespace

const std::vector<PermissionEntry>& permission_table() {
    // Built on the first call; every later call returns the same vector.
    static const std::vector<PermissionEntry> table = build_table();
    return table;
}

std::optional<Grant> check_permission(std::string_view key, std::string_view window_label, bool local) {
    // Pages not of the app's own origin are refused before any lookup, whatever the key.
    if (!local) return std::nullopt;
    const auto& t = permission_table();
    // The mixed comparison finds the first entry whose key is not less than key without building a
    // string.
    auto it = std::lower_bound(t.begin(), t.end(), key, [](const PermissionEntry& e, std::string_view k) {
        return std::string_view(e.key) < k;
    });
    if (it == t.end() || it->key != key) return std::nullopt;
    // The grant must name the window exactly: "plugin:fs|exists" from "main" gives a grant with
    // scope 1, from "about" nothing.
    for (const auto& g : it->grants)
        if (g.window == window_label) return g;
    return std::nullopt;
}

// Scope 1 allows paths under the app cache; 2 to 5, the fetch commands, allow any http or https
// URL; any other number, including 0 or a negative one, gets the shared empty list. Returning
// references to statics keeps each list alive for callers.
const std::vector<nlohmann::json>& scope_allows(int scope) {
    static const std::vector<nlohmann::json> app_cache = {{{"path", "$APPCACHE/**/*"}}};
    static const std::vector<nlohmann::json> any_web = {{{"url", "http://**/*"}}, {{"url", "https://**/*"}}};
    static const std::vector<nlohmann::json> none;
    if (scope == 1) return app_cache;
    if (scope >= 2 && scope <= 5) return any_web;
    return none;
}

std::string not_allowed_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

}  // namespace pondle::context
