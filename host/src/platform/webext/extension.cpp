// Loaded by WebKit into every web process of the application's context.
//
// It carries the bridge between the host and the relay script (which lives in
// the "pondle-bridge" world of each top frame): the relay hands its messages
// to `__pondleSend`, which passes them on to the host, and the host's
// deliveries go to the relay's `__pondleTake`. Both travel on a channel of
// their own (a socket pair the host hands over when the page starts), read
// on this process's main thread.
#include <dlfcn.h>
#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/webext/bridge_names.hpp"
#include "platform/webext/channel.hpp"
#include "platform/webext/tuning.hpp"

namespace {

using pondle::webext::Channel;

WebKitScriptWorld* g_world = nullptr;
constexpr const char* kBridgeKey = "pondle-bridge";

struct PageBridge {
    std::unique_ptr<Channel> channel;
    // What the relay said before the channel was there, in order.
    std::vector<std::string> waiting;
    bool lost = false;
    // The relay of the page's current document.
    JSCContext* context = nullptr;
    ~PageBridge() {
        if (context) g_object_unref(context);
    }
};

PageBridge& bridge_of(WebKitWebPage* page) {
    auto* b = static_cast<PageBridge*>(g_object_get_data(G_OBJECT(page), kBridgeKey));
    if (!b) {
        b = new PageBridge;
        g_object_set_data_full(G_OBJECT(page), kBridgeKey, b, [](gpointer p) { delete static_cast<PageBridge*>(p); });
    }
    return *b;
}

void send_to_host(const char* text, gpointer page) {
    if (!text) return;
    PageBridge& b = bridge_of(WEBKIT_WEB_PAGE(page));
    if (b.channel) {
        // A text beyond any frame, or a host that is gone (the channel then closes).
        if (!b.channel->send(text)) g_warning("pondle: a message of %zu bytes could not reach the host", std::strlen(text));
    } else if (!b.lost) {
        b.waiting.emplace_back(text);
    }
}

void take(WebKitWebPage* page, std::string_view delivery) {
    JSCContext* context = bridge_of(page).context;
    if (!context) return;
    JSCValue* fn = jsc_context_get_value(context, pondle::webext::kTakeFunction);
    // A document whose relay has not started yet has no taker: the host
    // sends nothing before the relay's first message, so nothing is lost.
    if (jsc_value_is_function(fn)) {
        JSCValue* r = jsc_value_function_call(fn, G_TYPE_STRING, delivery.data(), G_TYPE_NONE);
        if (r) g_object_unref(r);
    }
    g_object_unref(fn);
}

// Every new document of a top frame gets the send function in the relay's world.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* fn = jsc_value_new_function(context, pondle::webext::kSendFunction, G_CALLBACK(send_to_host), page,
                                          nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
    jsc_context_set_value(context, pondle::webext::kSendFunction, fn);
    g_object_unref(fn);
    PageBridge& b = bridge_of(page);
    if (b.context) g_object_unref(b.context);
    b.context = context;
}

void on_channel(GObject* source, GAsyncResult* result, gpointer data) {
    auto* page = WEBKIT_WEB_PAGE(data);
    PageBridge& b = bridge_of(page);
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    GUnixFDList* fds = reply ? webkit_user_message_get_fd_list(reply) : nullptr;
    int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, &error) : -1;
    if (fd < 0) {
        g_warning("pondle: the host gave no bridge channel: %s", error ? error->message : "no socket in its answer");
        b.lost = true;
        b.waiting.clear();
    } else {
        b.channel = std::make_unique<Channel>(
            fd, [page](std::string_view delivery) { take(page, delivery); },
            [page] {
                // The host is gone; the page is about to be too.
                PageBridge& gone = bridge_of(page);
                gone.lost = true;
                gone.channel.reset();
            },
            nullptr, pondle::webext::kPagePriority);
        for (auto& text : b.waiting) b.channel->send(text);
        b.waiting.clear();
        b.waiting.shrink_to_fit();
    }
    if (error) g_error_free(error);
    if (reply) g_object_unref(reply);
    g_object_unref(page);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    bridge_of(page);
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(pondle::webext::kChannelRequest, nullptr), nullptr,
                                         on_channel, g_object_ref(page));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    pondle::webext::tune_allocator([](const char* name) { return dlsym(RTLD_DEFAULT, name); });
    // The world the host injects the relay into, known by its name.
    g_world = webkit_script_world_new_with_name(pondle::webext::kBridgeWorld);
    g_signal_connect(g_world, "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
