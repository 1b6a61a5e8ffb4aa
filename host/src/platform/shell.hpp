// The web-view shell: windows with web views, the app scheme, the invoke
// bridge with its permission check, host-to-page events and channels, and
// the registry of facility commands. Main thread only unless noted.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/thread_pool.hpp>

#include "context/permissions.hpp"
#include "core/delivery_flow.hpp"
#include "core/dispatcher.hpp"
#include "core/ipc.hpp"
#include "core/origin.hpp"
#include "files/assets_server.hpp"
#include "platform/webext/channel.hpp"

namespace pondle::platform {

using ipc::Json;

inline constexpr const char* kScheme = "pondle";
inline constexpr std::string_view kOrigin = core::kAppOrigin;
inline constexpr const char* kLogTarget = "pondle::platform";

struct WindowOptions {
    std::string label;
    std::string url = "/";           // app path ("/about") or absolute URL
    std::string title = "Pondle";
    int width = 800, height = 600;
    std::optional<int> min_width, min_height;
    std::optional<int> x, y;
    bool center = false;
    bool decorations = true;
    bool transparent = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = true;
    bool focus = true;
    bool always_on_top = false;
};

struct AppWindow {
    std::string label;
    WindowOptions options;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // The last primary-button press inside the window; begin_move_drag needs it.
    struct Press { int button = 0; int root_x = 0, root_y = 0; guint32 time = 0; bool valid = false; } press;
    GdkCursor* edge_cursor = nullptr;
    bool focused = false;
    // Host-to-page messages waiting for the end of this main-loop iteration.
    std::string outbox;
    bool flush_scheduled = false;
    // The document deliveries go to, and how many are on their way.
    core::DeliveryFlow flow;
    // The bridge's channels to the page's processes, newest last: deliveries go
    // to the newest; an older one is read until its process lets it go.
    std::vector<std::unique_ptr<webext::Channel>> channels;
    AppWindow() = default;
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;
};

struct FacilityCall {
    std::string key;          // "plugin:window|close"
    std::string facility;     // "window"
    std::string command;      // "close"
    ipc::Request request;
    context::Grant grant;
};

// Handlers run on the main thread and answer through the resolver exactly once
// (possibly later, from any thread).
using FacilityHandler = std::function<void(FacilityCall&, const ipc::Resolver&)>;

class Shell {
public:
    Shell(int argc, char** argv);
    ~Shell();

    int run();

    // Facilities register their commands by "facility|command".
    void add_command(const std::string& facility_command, FacilityHandler handler);

    AppWindow* create_window(const WindowOptions& options, std::string* error = nullptr);
    AppWindow* window(const std::string& label);
    AppWindow* window_of(WebKitWebView* view);
    std::vector<std::string> labels() const;

    // Delivers a host event to one window (target) or to every window.
    void emit(const std::string& event, const Json& payload, const std::string* target = nullptr);
    // Delivers one message of a page-created channel to the window that owns it.
    void channel_send(const std::string& label, long long channel_id, const Json& message);

    // Runs `fn` on the main thread (soon, from the main loop); safe from any thread.
    static void post_to_main(std::function<void()> fn);
    // Runs `fn` now when on the main thread, else posts it there.
    static void on_main(std::function<void()> fn);

    // Handles one invoke from the page; `resolve` may be called on any thread.
    void handle_invoke(ipc::Request req, bool local, ipc::Resolver resolve);

    WebKitWebContext* web_context() const { return context_; }
    boost::asio::thread_pool& pool() { return pool_; }
    bool automation() const { return automation_; }

    // Called when a window is gone; quits when it was the last.
    void forget_window(const std::string& label);
    // Runs `fn` with the label of every window that goes away (facilities
    // release what they hold for it).
    void on_window_gone(std::function<void(const std::string& label)> fn) { window_gone_.push_back(std::move(fn)); }

private:
    void setup_context();
    void setup_app();
    WebKitWebView* new_web_view(const std::string& label);
    void deliver(AppWindow* w, std::string&& item);
    // The calling window's label, and whether the caller is one of our own pages.
    bool caller_of(WebKitURISchemeRequest* request, std::string& label);
    void handle_batch(WebKitURISchemeRequest* request, const std::shared_ptr<void>& keep);
    // Handles calls in order and answers once with the JSON list of their answers.
    void run_batch(std::vector<ipc::Request> calls, bool local, std::function<void(std::string)> done);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data);
    void open_channel(AppWindow* w, WebKitUserMessage* request);
    void on_relay_text(const std::string& label, std::string_view text);
    void schedule_flush(AppWindow* w);
    void flush_outbox(AppWindow* w);

    int argc_;
    char** argv_;
    bool automation_ = false;
    WebKitWebContext* context_ = nullptr;
    boost::asio::thread_pool pool_;
    std::unique_ptr<files::AssetsServerState> assets_state_;
    std::unique_ptr<core::Dispatcher> dispatcher_;
    std::map<std::string, FacilityHandler> commands_;
    std::map<std::string, std::unique_ptr<AppWindow>> windows_;
    int automation_views_ = 0;
    std::vector<std::function<void(const std::string&)>> window_gone_;
};

Shell& shell();
bool shell_alive();

// Facility registration, one function per facility file.
void register_app_facility(Shell&);
void register_event_facility(Shell&);
void register_window_facility(Shell&);
void register_webview_facility(Shell&);
void register_os_facility(Shell&);
void register_path_facility(Shell&);
void register_log_facility(Shell&);
void register_system_facilities(Shell&);
void register_secret_facility(Shell&);
void register_websocket_facility(Shell&);
void register_http_facility(Shell&);
#ifdef PONDLE_TEST_HOOKS
void register_test_facility(Shell&);
#endif

// Reading facility arguments with plain error texts.
std::string arg_error(const FacilityCall& call, const std::string& key, const std::string& reason);
std::optional<std::string> arg_string(const FacilityCall& call, const std::string& key, std::string* error);
AppWindow* arg_window(const FacilityCall& call, std::string* error);

}  // namespace pondle::platform
