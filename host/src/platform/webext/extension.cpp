// Loaded by WebKit into every web process of the application's context.
//
// It carries the bridge between the host and the relay script (which lives in
// the "pondle-bridge" world of each top frame): the relay hands its messages
// to `__pondleSend`, which passes them on to the host as user messages, and the
// host's deliveries come back the same way and go to the relay's
// `__pondleTake`. User messages carry plain text (as bytes: no UTF-8 check);
// unlike script messages with a reply they need no script value in the host
// process and no promise here.
#include <dlfcn.h>
#include <webkit2/webkit-web-extension.h>

#include "platform/webext/bridge_names.hpp"
#include "platform/webext/gvariant_text.hpp"
#include "platform/webext/pieces.hpp"
#include "platform/webext/tuning.hpp"

namespace {

WebKitScriptWorld* g_world = nullptr;
constexpr const char* kContextKey = "pondle-bridge-context";
constexpr const char* kPiecesKey = "pondle-bridge-pieces";

void send_to_host(const char* text, gpointer page) {
    if (!text) return;
    pondle::webext::send_in_pieces(text, [page](std::string_view piece, bool last) {
        GVariant* body = pondle::webext::text_variant(std::string(piece));
        webkit_web_page_send_message_to_view(
            WEBKIT_WEB_PAGE(page),
            webkit_user_message_new(last ? pondle::webext::kToHost : pondle::webext::kToHostPart, body), nullptr,
            nullptr, nullptr);
    });
}

pondle::webext::Reassembly& pieces_of(WebKitWebPage* page) {
    auto* r = static_cast<pondle::webext::Reassembly*>(g_object_get_data(G_OBJECT(page), kPiecesKey));
    if (!r) {
        r = new pondle::webext::Reassembly;
        g_object_set_data_full(G_OBJECT(page), kPiecesKey, r,
                               [](gpointer p) { delete static_cast<pondle::webext::Reassembly*>(p); });
    }
    return *r;
}

// Every new document of a top frame gets the send function in the relay's world.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* fn = jsc_value_new_function(context, pondle::webext::kSendFunction, G_CALLBACK(send_to_host), page,
                                          nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
    jsc_context_set_value(context, pondle::webext::kSendFunction, fn);
    g_object_unref(fn);
    // Deliveries go to the relay of the page's current document.
    g_object_set_data_full(G_OBJECT(page), kContextKey, context, g_object_unref);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    const char* name = webkit_user_message_get_name(message);
    bool part = g_strcmp0(name, pondle::webext::kToPagePart) == 0;
    if (!part && g_strcmp0(name, pondle::webext::kToPage) != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_BYTESTRING)) return TRUE;
    if (part) {
        pieces_of(page).add(pondle::webext::text_of(params));
        return TRUE;
    }
    // Followed by a NUL: the message's own final byte, or the reassembly's string.
    std::string_view delivery = pieces_of(page).finish(pondle::webext::text_of(params));
    auto* context = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kContextKey));
    if (!context) return TRUE;
    JSCValue* take = jsc_context_get_value(context, pondle::webext::kTakeFunction);
    // A document whose relay has not started yet has no taker: the host
    // sends nothing before the relay's first message, so nothing is lost.
    if (jsc_value_is_function(take)) {
        JSCValue* r = jsc_value_function_call(take, G_TYPE_STRING, delivery.data() ? delivery.data() : "", G_TYPE_NONE);
        if (r) g_object_unref(r);
    }
    g_object_unref(take);
    return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    pondle::webext::tune_allocator([](const char* name) { return dlsym(RTLD_DEFAULT, name); });
    // The world the host injects the relay into, known by its name.
    g_world = webkit_script_world_new_with_name(pondle::webext::kBridgeWorld);
    g_signal_connect(g_world, "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
                         g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
                     }),
                     nullptr);
}
