/*
 * Runs the application shell on GTK and WebKitGTK. It builds the web context and windows, serves
 * the app's custom scheme, and routes page calls to facility handlers or the dispatcher. Calls
 * arrive in three ways: one invoke per scheme request, several calls in one batch request, or
 * JSON-only batches sent over the relay script's socket channel; all three end in handle_invoke.
 * Each answer goes through a resolver that counts only once and finishes on the main thread.
 * Host-to-page traffic (events, channel messages, relay answers) is queued in a per-window outbox,
 * and flush_outbox sends it as one message when the window's delivery flow allows.
 */
#include "platform/shell.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <gio/gunixfdlist.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>

#include "context/assets.hpp"
#include "context/config.hpp"
#include "core/log.hpp"
#include "core/invoke_body.hpp"
#include "core/origin.hpp"
#include "core/paths.hpp"
#include "core/shortcuts.hpp"
#include "platform/webext/bridge_names.hpp"

namespace pondle::platform {

namespace {

// The one live Shell, set by the constructor and cleared by the destructor; static callbacks reach
// windows through it, and shell_alive reports whether it is set.
Shell* g_shell = nullptr;

// The request of one invoke, finished exactly once on the main thread.
struct PendingRequest {
    // The constructor takes a reference on the request and the destructor drops it, so the request
    // outlives WebKit's callback while an answer is pending.
    WebKitURISchemeRequest* request;
    // The first resolver call flips this with exchange; any later call sees true and returns, so
    // the request is finished only once.
    std::atomic<bool> answered{false};
    explicit PendingRequest(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
    ~PendingRequest() { g_object_unref(request); }
};

// Wraps body in a memory stream and finishes the request with the given status and content type,
// marked no-store so the view does not cache answers; the stream keeps its own reference to body,
// so callers still unref theirs.
void finish(WebKitURISchemeRequest* request, int status, const char* content_type, GBytes* body) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "Content-Type", content_type);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void finish_bytes(WebKitURISchemeRequest* request, int status, const char* content_type, std::vector<std::uint8_t>&& data) {
    // Moves the data to the heap and lets GBytes own it: the free function deletes the vector when
    // the last reference goes, so the bytes stay valid while WebKit reads the response after this
    // returns.
    auto* heap = new std::vector<std::uint8_t>(std::move(data));
    GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                               [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, heap);
    finish(request, status, content_type, bytes);
    g_bytes_unref(bytes);
}

void finish_text(WebKitURISchemeRequest* request, int status, const char* content_type, std::string&& text) {
    // Same ownership scheme as finish_bytes, applied to a string.
    auto* heap = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    finish(request, status, content_type, bytes);
    g_bytes_unref(bytes);
}

void answer(const std::shared_ptr<PendingRequest>& pending, ipc::Response&& r) {
    // Maps a response to HTTP: success with bytes goes out raw as octet-stream, other success as
    // JSON text, and any failure as a 400 carrying the error text as plain text.
    if (r.ok && r.bytes) finish_bytes(pending->request, 200, "application/octet-stream", std::move(*r.bytes));
    else if (r.ok) finish_text(pending->request, 200, "application/json", std::move(r.body));
    else finish_text(pending->request, 400, "text/plain; charset=utf-8", std::move(r.body));
}

// `expected`: the length the sender announced, if any. A large upload read
// into a buffer grown by doubling had its memory copied and faulted in
// several times over; one of the right size (and a byte to see the end) is
// written once. An announcement is not trusted beyond a plausible size.
std::vector<std::uint8_t> read_body(WebKitURISchemeRequest* request, std::size_t expected = 0) {
    // Caps the preallocation at 256 MiB: an announced length of 1 GiB starts with 256 MiB plus one
    // byte and grows from there only as real data arrives.
    constexpr std::size_t kMostAtOnce = std::size_t{256} << 20;
    std::vector<std::uint8_t> out;
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    // With no body, for example a GET, the result is an empty vector.
    if (!body) return out;
    // The extra byte keeps the buffer from being full once exactly the announced length has
    // arrived, so the next read returns 0 and ends the loop without a resize.
    if (expected > 0) out.resize(std::min(expected, kMostAtOnce) + 1);
    std::size_t used = 0;
    for (;;) {
        // Doubles when full, to at least 1 MiB, so with no announced length the first read gets a
        // 1 MiB buffer.
        if (used == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 1u << 20));
        GError* err = nullptr;
        gssize n = g_input_stream_read(body, out.data() + used, out.size() - used, nullptr, &err);
        // A read of 0 means end of stream and a negative one an error; both end the body, so a
        // failed read yields the bytes read so far rather than an error.
        if (n <= 0) {
            if (err) g_error_free(err);
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    // Trims the unused tail of the preallocated or doubled buffer.
    out.resize(used);
    g_object_unref(body);
    return out;
}

}  // namespace

// Outbox size (64 MiB) beyond which a window whose page is not listening drops what is queued.
constexpr std::size_t kOutboxLimit = 64u << 20;
// Runs in the bridge world of each top frame at document start. Pages reach it through the
// pondle-invoke and pondle-deliver DOM events on document, while __pondleSend and __pondleTake
// stay inside its world. An empty pondle-invoke detail registers the page as listening once. A
// delivery payload of two characters or fewer raises no event but is still counted as taken.
constexpr const char* kRelayScript = R"JS((() => {
  // The host's web-process extension gives this world __pondleSend; the host
  // delivers by calling __pondleTake. Every message names its document (a
  // token per page load) and how many deliveries it has taken: the host keeps
  // at most two on their way and drops deliveries of a document that is gone.
  const page = Array.from(crypto.getRandomValues(new Uint32Array(2))).join('.');
  let taken = 0;
  let reported = 0;
  let listening = false;
  const send = (text) => {
    const hand = globalThis.__pondleSend;
    if (typeof hand !== 'function') return;
    reported = taken;
    hand(text === '' ? page + ' ' + taken : page + ' ' + taken + ' ' + text);
  };
  globalThis.__pondleTake = (text) => {
    if (typeof text !== 'string') return;
    const cut = text.indexOf(' ');
    // A delivery meant for the document this one replaced.
    if (cut < 0 || text.slice(0, cut) !== page) return;
    taken++;
    if (text.length - cut - 1 > 2) document.dispatchEvent(new CustomEvent('pondle-deliver', { detail: text.slice(cut + 1) }));
    // Mostly the page's answers have said so by now.
    if (reported < taken) send('');
  };
  document.addEventListener('pondle-invoke', (e) => {
    if (typeof e.detail !== 'string') return;
    if (e.detail !== '') send(e.detail);
    else if (!listening) {
      listening = true;
      send('');
    }
  });
  document.documentElement && document.documentElement.setAttribute('data-pondle-bridge', '');
  window.addEventListener('DOMContentLoaded', () => document.documentElement.setAttribute('data-pondle-bridge', ''));
})())JS";

// Dereferences g_shell without a check, so it is valid only between construction and destruction;
// shell_alive tells whether that holds.
Shell& shell() { return *g_shell; }
bool shell_alive() { return g_shell != nullptr; }

// The pool has the hardware thread count but at least 4 threads, for example 4 on a 2-core machine
// and 16 on a 16-thread one; --automation anywhere after the program name turns automation on.
Shell::Shell(int argc, char** argv)
    : argc_(argc), argv_(argv), pool_(std::max(4u, std::thread::hardware_concurrency())) {
    g_shell = this;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) automation_ = true;
}

// Joins the pool before clearing g_shell, so pool tasks that reach the shell through it still find
// it while they finish.
Shell::~Shell() {
    pool_.join();
    g_shell = nullptr;
}

// Queues fn on the default main context as a one-shot idle source at default priority, which GLib
// accepts from any thread. The heap std::function is deleted by the destroy notify, which also
// runs if the source is removed without running.
void Shell::post_to_main(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs fn inline when the calling thread owns the default main context and posts it otherwise, so
// whether fn has run when on_main returns depends on the calling thread.
void Shell::on_main(std::function<void()> fn) {
    // Facilities answer on the main thread mostly: answer those at once
    // rather than a main-loop iteration later.
    if (g_main_context_is_owner(g_main_context_default())) fn();
    else post_to_main(std::move(fn));
}

// Stores handlers under "plugin:" plus "facility|command", the form handle_invoke looks up;
// registering a name twice replaces the earlier handler.
void Shell::add_command(const std::string& facility_command, FacilityHandler handler) {
    commands_["plugin:" + facility_command] = std::move(handler);
}

// Returns null for an unknown label; the pointer stays valid until forget_window erases the
// window.
AppWindow* Shell::window(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

// Linear scan of the windows, comparing view pointers.
AppWindow* Shell::window_of(WebKitWebView* view) {
    for (auto& [_, w] : windows_)
        if (w->view == view) return w.get();
    return nullptr;
}

// Labels come out in the order of windows_.
std::vector<std::string> Shell::labels() const {
    std::vector<std::string> out;
    for (auto& [l, _] : windows_) out.push_back(l);
    return out;
}

// Runs the window_gone_ callbacks before erasing, so they can still look the window up; removing
// the last window ends gtk_main, which returns into run.
void Shell::forget_window(const std::string& label) {
    for (auto& fn : window_gone_) fn(label);
    windows_.erase(label);
    if (windows_.empty()) gtk_main_quit();
}

// Host-to-page messages are queued per window and leave together once the
// current main-loop iteration is done: a burst of socket frames costs one
// message to the page, and order (events and channels alike) is kept.
void Shell::deliver(AppWindow* w, std::string&& item) {
    // A page that has not asked for its messages (it never loaded, or its
    // process is gone) does not hold the host's memory.
    if (!w->flow.listening() && w->outbox.size() > kOutboxLimit) w->outbox.clear();
    // Items are joined by commas and flush_outbox adds the brackets, so two queued items a and b
    // go out as one JSON array [a,b].
    if (!w->outbox.empty()) w->outbox.push_back(',');
    w->outbox += item;
    // Asks for a flush at once; schedule_flush does nothing when the flow does not allow a send
    // yet.
    schedule_flush(w);
}

namespace {
// A flush needs something queued and the flow's permission to send.
bool may_deliver(const AppWindow* w) { return !w->outbox.empty() && w->flow.may_send(); }
}  // namespace

// Keeps at most one flush pending per window: flush_scheduled stays set until the posted task
// runs. The task looks the window up again by label, so a window closed meanwhile is skipped.
// Because it runs as an idle source, items delivered in the same main-loop turn join one flush.
void Shell::schedule_flush(AppWindow* w) {
    if (w->flush_scheduled || !may_deliver(w)) return;
    w->flush_scheduled = true;
    std::string label = w->label;
    post_to_main([this, label] {
        if (AppWindow* win = window(label)) {
            win->flush_scheduled = false;
            flush_outbox(win);
        }
    });
}

void Shell::flush_outbox(AppWindow* w) {
    // Without a channel nothing is sent and the outbox is kept; open_channel schedules a flush
    // once one exists.
    if (!may_deliver(w) || w->channels.empty()) return;
    std::string text;
    // Room for the page token, one space and two brackets.
    text.reserve(w->flow.page().size() + w->outbox.size() + 3);
    // The message starts with the page token, so the relay of a document that replaced that page
    // drops it; a page token T and items a,b give "T [a,b]".
    text.append(w->flow.page()).append(" [").append(w->outbox).append("]");
    w->outbox.clear();
    // Records the delivery with the flow, which bounds how many are on their way to the page
    // before it reports them taken.
    w->flow.did_send();
    // Only the newest channel is used; older ones stay until their close callback removes them.
    if (!w->channels.back()->send(text))
        log::error(kLogTarget, "A delivery to the page could not be sent (" + std::to_string(text.size()) + " bytes)");
}

// Messages go to the page as ASCII JSON (anything beyond escaped): an all-ASCII
// text crosses into the web process at one byte a character, and the page
// parses it faster.
void Shell::emit(const std::string& event, const Json& payload, const std::string* target) {
    // Each event is the JSON array ["event", name, payload]. The payload is dumped ASCII-only, and
    // invalid UTF-8 is replaced instead of throwing.
    std::string item = "[\"event\"," + Json(event).dump() + "," + payload.dump(-1, ' ', true, Json::error_handler_t::replace) + "]";
    for (auto& [label, w] : windows_) {
        // A null target sends to every window; otherwise only the window with that label gets the
        // event.
        if (target && label != *target) continue;
        // Each window gets its own copy of the item, which deliver consumes.
        deliver(w.get(), std::string(item));
    }
}

void Shell::channel_send(const std::string& label, long long channel_id, const Json& message) {
    AppWindow* w = window(label);
    // A channel message for a window that no longer exists is dropped without an error.
    if (!w) return;
    // Goes out as ["channel", id, message], in the same outbox as events, so the order between the
    // two is kept.
    deliver(w, "[\"channel\"," + std::to_string(channel_id) + "," + message.dump(-1, ' ', true, Json::error_handler_t::replace) + "]");
}

void Shell::handle_invoke(ipc::Request req, bool local, ipc::Resolver resolve) {
    const std::string& name = req.command;
    if (name.starts_with("plugin:")) {
        // Refused calls never reach the facility.
        std::optional<context::Grant> grant = context::check_permission(name, req.window_label, local);
#ifdef PONDLE_TEST_HOOKS
        // In test builds, an automation run grants test| commands to local callers even without a
        // permission entry.
        if (!grant && automation_ && local && name.starts_with("plugin:test|")) grant = context::Grant{req.window_label, {}};
#endif
        if (!grant) {
            log::debug(kLogTarget, "refused " + name + " for window `" + req.window_label + "`" + (local ? "" : " (not our origin)"));
            return resolve(ipc::Response::error(context::not_allowed_text(name)));
        }
        auto it = commands_.find(name);
        // A permitted name with no registered handler still answers with not found.
        if (it == commands_.end()) return resolve(ipc::Response::error("Command " + name + " not found"));
        FacilityCall call;
        call.key = name;
        auto bar = name.find('|');
        // Splits the name after "plugin:" (7 characters): "plugin:secret|get" gives facility
        // "secret" and command "get"; without a bar, the whole rest is the facility and the
        // command is empty.
        call.facility = name.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
        call.command = bar == std::string::npos ? std::string() : name.substr(bar + 1);
        call.request = std::move(req);
        call.grant = *grant;
        // A handler that throws synchronously still answers with the exception text; since
        // resolvers count only their first answer, a handler that resolved before throwing keeps
        // its answer.
        try {
            it->second(call, resolve);
        } catch (const std::exception& e) {
            resolve(ipc::Response::error(e.what()));
        }
        return;
    }
    // Commands outside the plugin namespace have no permission entry, so they are limited to local
    // callers.
    if (!local) {
        log::debug(kLogTarget, "refused " + name + " for window `" + req.window_label + "` (not our origin)");
        return resolve(ipc::Response::error(context::not_allowed_text(name)));
    }
    // The name is copied because req is moved into the dispatcher before the not-found message is
    // built.
    std::string copy = name;
    // A false return from dispatch_command means the dispatcher knows no such command.
    if (!dispatcher_->dispatch_command(std::move(req), resolve))
        resolve(ipc::Response::error("Command " + copy + " not found"));
}

// Handles every request of the app scheme: the invoke prefix and the batch path are calls, and
// every other path is served as an asset.
void Shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string_view path = raw_path ? raw_path : "/";
    constexpr std::string_view invoke_prefix = "/__pondle__/invoke/";

#ifdef PONDLE_TEST_HOOKS
    // Baselines for the bridge benchmark: raw same-origin transfers of the same bytes.
    if (self->automation_ && path.starts_with("/__pondle__/test/")) {
        // 17 is the length of "/__pondle__/test/"; "bytes/1000" answers 1000 bytes, each 7, with
        // the count capped at 1 GiB.
        std::string_view rest = path.substr(17);
        if (rest.starts_with("bytes/")) {
            std::size_t n = std::strtoull(std::string(rest.substr(6)).c_str(), nullptr, 10);
            return finish_bytes(request, 200, "application/octet-stream", std::vector<std::uint8_t>(std::min<std::size_t>(n, 1u << 30), 7));
        }
        if (rest == "sink") {
            // Reads and discards the upload and answers its length in bytes.
            auto body = read_body(request);
            return finish_text(request, 200, "application/json", std::to_string(body.size()));
        }
    }
#endif

    if (!path.starts_with(invoke_prefix) && path != "/__pondle__/batch") {
        // Any other path is an asset; resolve_asset decides what a path that names no asset
        // returns, and the status is always 200 here.
        context::ServedAsset asset = context::resolve_asset(path);
        return finish_bytes(request, 200, asset.mime_type.c_str(), std::move(asset.body));
    }

    // Made before the batch branch, so both kinds of call hold the request until they finish it.
    auto pending = std::make_shared<PendingRequest>(request);
    if (path == "/__pondle__/batch") return self->handle_batch(request, pending);
    // The resolver may run on any thread: exchange lets only the first answer through, and on_main
    // finishes the request on the main thread.
    ipc::Resolver resolve = [pending](ipc::Response r) {
        if (pending->answered.exchange(true)) return;
        on_main([pending, r = std::move(r)]() mutable { answer(pending, std::move(r)); });
    };

    ipc::Request req;
    // The command is the percent-decoded rest of the path:
    // "/__pondle__/invoke/plugin%3Asecret%7Cget" gives "plugin:secret|get".
    req.command = core::percent_decode(path.substr(invoke_prefix.size()));
    // Sets the window label even for callers that are not local; the flag is used later by
    // handle_invoke.
    bool local = self->caller_of(request, req.window_label);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);

    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A missing method or any method other than POST is answered with an error.
    if (!method || std::strcmp(method, "POST") != 0)
        return resolve(ipc::Response::error("invoke requires POST"));
    std::string error;
    const char* type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
    const char* layout = headers ? soup_message_headers_get_one(headers, "X-Pondle-Layout") : nullptr;
    // The layout header gives the announced body size for read_body's preallocation; without it
    // the body is read by doubling.
    std::size_t expected = layout ? core::layout_total(layout) : 0;
    // parse_invoke_body fills req's arguments and buffers from the content type, the layout and
    // the body bytes, or sets error.
    if (!core::parse_invoke_body(req, type ? type : "", layout ? layout : "", read_body(request, expected), error))
        return resolve(ipc::Response::error(error));
    self->handle_invoke(std::move(req), local, std::move(resolve));
}

// Sets label to the window showing the request's view, or to an empty string. It returns true only
// when the view belongs to one of the windows and is_local_caller accepts the view's current URI
// together with the Origin header, which may be absent.
bool Shell::caller_of(WebKitURISchemeRequest* request, std::string& label) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    AppWindow* w = view ? window_of(view) : nullptr;
    label = w ? w->label : std::string();
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    // Only pages of our own origin, in one of our windows, get commands at all.
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    return w && page && core::is_local_caller(page, origin ? std::optional<std::string_view>(origin) : std::nullopt);
}

// Several calls in one request, handled in order; answered once all are, as
// [{"ok": true, "value": ...} | {"ok": false, "error": "..."}, ...].
void Shell::handle_batch(WebKitURISchemeRequest* request, const std::shared_ptr<void>& keep) {
    // Malformed batches are finished at once with a 400; no call has run yet.
    auto fail = [request](std::string text) { finish_text(request, 400, "text/plain; charset=utf-8", std::move(text)); };
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::strcmp(method, "POST") != 0) return fail("invoke requires POST");
    std::string label;
    bool local = caller_of(request, label);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
    const char* layout = headers ? soup_message_headers_get_one(headers, "X-Pondle-Layout") : nullptr;
    ipc::Request all;
    std::string error;
    std::size_t expected = layout ? core::layout_total(layout) : 0;
    if (!core::parse_invoke_body(all, type ? type : "", layout ? layout : "", read_body(request, expected), error))
        return fail(error);
    // After parsing, args must be a list of [command, args, buffer count] items, with the buffers
    // sent in item order.
    if (!all.args.is_array()) return fail("a batch is a list of calls");
    std::size_t buffers_needed = 0;
    for (const auto& item : all.args) {
        if (!item.is_array() || item.size() != 3 || !item[0].is_string() || !item[2].is_number_unsigned())
            return fail("a batch call is [command, arguments, buffer count]");
        // Checking each count against the total before adding keeps the sum from wrapping: a count
        // of 2^64-1 is refused here instead of being summed.
        if (item[2].get<std::size_t>() > all.buffers.size()) return fail("invoke body does not match its layout");
        buffers_needed += item[2].get<std::size_t>();
    }
    // The counts must add up to the buffers sent; counts 1, 0 and 2 need exactly 3 buffers.
    if (buffers_needed != all.buffers.size()) return fail("invoke body does not match its layout");

    std::vector<ipc::Request> calls;
    std::size_t next_buffer = 0;
    for (auto& item : all.args) {
        ipc::Request req;
        req.command = item[0].get<std::string>();
        req.args = std::move(item[1]);
        req.window_label = label;
        // Hands out buffers in order: counts 1, 0 and 2 give the first call buffer 0 and the third
        // call buffers 1 and 2.
        for (std::size_t k = item[2].get<std::size_t>(); k > 0; --k) req.buffers.push_back(std::move(all.buffers[next_buffer++]));
        calls.push_back(std::move(req));
    }
    // The copy keeps the PendingRequest, and with it the reference on the request, alive until
    // done finishes the request.
    auto hold = keep;
    run_batch(std::move(calls), local, [request, hold](std::string answers) {
        finish_text(request, 200, "application/json", std::move(answers));
    });
}

// Passes every call to handle_invoke, whose handlers may answer on other threads, and calls done
// once, on the main thread, with the JSON list of answers in call order; an empty list answers
// "[]" at once.
void Shell::run_batch(std::vector<ipc::Request> calls, bool local, std::function<void(std::string)> done) {
    struct Batch {
        std::vector<ipc::Response> answers;
        std::atomic<std::size_t> left{0};
        // One flag per call, so a call that resolves twice counts once toward left.
        std::vector<std::atomic<bool>> answered;
        std::function<void(std::string)> done;
        explicit Batch(std::size_t n) : answers(n), answered(n) {}
    };
    if (calls.empty()) return done("[]");
    auto batch = std::make_shared<Batch>(calls.size());
    // left is set before any call starts, so a call that resolves synchronously cannot bring it to
    // zero early.
    batch->left = calls.size();
    batch->done = std::move(done);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        handle_invoke(std::move(calls[i]), local, [batch, i](ipc::Response r) {
            if (batch->answered[i].exchange(true)) return;
            batch->answers[i] = std::move(r);
            // Only the last call to answer, whichever it is, builds the list.
            if (--batch->left != 0) return;
            on_main([batch] {
                std::string out = "[";
                for (std::size_t j = 0; j < batch->answers.size(); ++j) {
                    auto& a = batch->answers[j];
                    if (j) out += ',';
                    // An error body is plain text, wrapped here as a JSON string. A success body
                    // is already JSON and is spliced in as it is, and an empty body means null.
                    // Bytes become a JSON array of numbers.
                    if (!a.ok) out += "{\"ok\":false,\"error\":" + Json(a.body).dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
                    else if (a.bytes) out += "{\"ok\":true,\"value\":" + Json(*a.bytes).dump() + "}";
                    else out += "{\"ok\":true,\"value\":" + (a.body.empty() ? std::string("null") : a.body) + "}";
                }
                out += "]";
                batch->done(std::move(out));
            });
        });
    }
}

gboolean Shell::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    // Only channel requests are claimed; returning FALSE leaves other messages to other handlers.
    // data is the label owned by the signal connection.
    if (g_strcmp0(webkit_user_message_get_name(message), webext::kChannelRequest) != 0) return FALSE;
    const std::string& label = *static_cast<std::string*>(data);
    // The message is claimed even when the window is gone; in that case no reply is sent.
    if (AppWindow* w = g_shell ? g_shell->window(label) : nullptr) g_shell->open_channel(w, message);
    return TRUE;
}

// A new page (a web process's view of this window) asks for its end of the bridge.
void Shell::open_channel(AppWindow* w, WebKitUserMessage* request) {
    // fds[0] stays with the host and fds[1] goes to the web process in the reply's fd list.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        log::error(kLogTarget, std::string("The page's bridge channel could not be made: ") + std::strerror(errno));
        return;
    }
    // The fd list takes ownership of fds[1], so the host does not close that descriptor itself.
    GUnixFDList* theirs = g_unix_fd_list_new_from_array(&fds[1], 1);
    webkit_user_message_send_reply(request, webkit_user_message_new_with_fd_list(webext::kChannelRequest, nullptr, theirs));
    g_object_unref(theirs);
    std::string label = w->label;
    // Text from the page goes to on_relay_text by label; the close callback first checks that the
    // label still names this same window, then prunes the closed channels.
    w->channels.push_back(std::make_unique<webext::Channel>(
        fds[0], [this, label](std::string_view text) { on_relay_text(label, text); },
        [this, label, w] {
            // Its process is gone or let the page go.
            AppWindow* win = window(label);
            if (win != w) return;
            std::erase_if(win->channels, [&](const auto& c) { return !c->open(); });
        },
        nullptr, G_PRIORITY_DEFAULT));  // level with the bot's socket
    // Queued items may have been waiting for a channel; they can leave now.
    schedule_flush(w);
}

// A message from the relay: "<page> <taken>" says the page listens and how
// many deliveries it has taken; "<page> <taken> <id> [[command, args, 0],
// ...]" adds a batch of JSON-only calls. The answers go back with the next
// delivery as ["answers", id, [answer, ...]] (or the error text instead of
// the list), so a batch costs one message each way and its answers share a
// delivery with the events it caused.
void Shell::on_relay_text(const std::string& label, std::string_view text) {
    // Messages for a window that is gone are dropped.
    AppWindow* w = window(label);
    if (!w) return;
    auto m = core::parse_relay_message(text);
    if (!m) return;
    // A late message of a page that is gone still has its calls run (its
    // last records), but it says nothing about deliveries.
    if (w->flow.on_message(m->page, m->taken) != core::DeliveryFlow::From::PastPage) schedule_flush(w);
    // A message without an id only reports progress.
    if (!m->id) return;
    std::uint64_t id = *m->id;
    // Parsed without exceptions: bad JSON gives a discarded value, which is not an array and so
    // fails the check below.
    Json msg = Json::parse(m->batch, nullptr, false);
    // Answers go into the window's outbox, looked up again by label, so they leave with the next
    // delivery; a window closed meanwhile gets none.
    auto answer = [label, id](const std::string& answers_json) {
        if (AppWindow* win = g_shell ? g_shell->window(label) : nullptr)
            g_shell->deliver(win, "[\"answers\"," + std::to_string(id) + "," + answers_json + "]");
    };
    std::vector<ipc::Request> calls;
    bool valid = msg.is_array();
    if (valid) {
        for (auto& item : msg) {
            // [command, arguments, buffer count]: the relay carries no bytes.
            if (!item.is_array() || item.size() != 3 || !item[0].is_string() || item[2] != 0) { valid = false; break; }
            ipc::Request req;
            req.command = item[0].get<std::string>();
            req.args = std::move(item[1]);
            req.window_label = label;
            calls.push_back(std::move(req));
        }
    }
    if (!valid) {
        // One malformed item refuses the whole batch and no call runs; the answer carries a JSON
        // string where the list would be.
        answer(Json("a batch call is [command, arguments, 0]").dump());
        return;
    }
    const char* uri = webkit_web_view_get_uri(w->view);
    // Locality comes from the page URI alone, because relay messages carry no Origin header.
    bool local = uri && core::is_local_caller(uri, std::nullopt);
    run_batch(std::move(calls), local, answer);
}

// Builds a view with its own content manager holding three document-start scripts: the internals
// and the default-preventing script in the page's world, and the relay in the bridge world. The
// view shares the web context and routes user messages with its label.
WebKitWebView* Shell::new_web_view(const std::string& label) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The label is JSON-escaped, so any label is a valid JavaScript string literal.
    std::string internals = "window.__PONDLE_INTERNALS__=Object.assign(window.__PONDLE_INTERNALS__||{},{label:" +
                            Json(label).dump() + ",automation:" + (automation_ ? "true" : "false") + ",relay:true});";
    WebKitUserScript* s1 = webkit_user_script_new(internals.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    std::string blocker = core::prevent_default_script();
    WebKitUserScript* s2 = webkit_user_script_new(blocker.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s1);
    webkit_user_content_manager_add_script(ucm, s2);
    webkit_user_script_unref(s1);
    webkit_user_script_unref(s2);

    // Small calls skip the scheme's round trip through the network process: the
    // page hands them to a script in a world of our own (top frame only, so no
    // frame of another origin reaches it), which posts them to the host; the
    // answers return with the next delivery to the page.
    WebKitUserScript* relay = webkit_user_script_new_for_world(kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, webext::kBridgeWorld,
                                                               nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, relay);
    webkit_user_script_unref(relay);

    bool controlled = automation_;
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm,
                                              "is-controlled-by-automation", controlled, nullptr));
    g_object_unref(ucm);
    // The connection owns the heap label and frees it when the signal is disconnected.
    g_signal_connect_data(view, "user-message-received", G_CALLBACK(&Shell::on_user_message), new std::string(label),
                          [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // When the page's process dies, the window's delivery flow is reset so the next page starts
    // with a fresh count.
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                         if (AppWindow* w = g_shell ? g_shell->window_of(v) : nullptr) {
                             w->flow.reset();
                         }
                     }),
                     nullptr);
    // The page draws its own menus; the web view's own menu never opens.
    g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                                          gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    return view;
}

// Creates the shared web context with data and cache under the app's local data directory, points
// it at the web-process extension, registers the app scheme, and in automation mode answers driver
// sessions.
void Shell::setup_context() {
    std::filesystem::path data = paths::app_local_data_dir() / "webview";
    std::filesystem::path cache = paths::app_local_data_dir() / "webview-cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Our web-process extension (the bridge's transport, allocator settings)
    // sits next to the executable.
    {
        std::error_code ec;
        // The extension directory is looked up beside the real executable path; if it is missing,
        // the error is logged and start-up goes on, but no page can open a channel.
        std::filesystem::path webext = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "webext";
        if (!ec && std::filesystem::is_directory(webext, ec))
            webkit_web_context_set_web_extensions_directory(context_, webext.c_str());
        else
            log::error(kLogTarget, "Web-process extension not found in " + webext.string() + ": pages cannot reach the host");
    }
    // The scheme is also registered as secure and CORS-enabled, so pages can call it like an HTTPS
    // origin.
    webkit_web_context_register_uri_scheme(context_, kScheme, &Shell::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    if (automation_) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, "pondle");
                             webkit_application_info_set_version(info, 0, 4, 8);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                                  auto* self = static_cast<Shell*>(data);
                                                  // The first browsing context the driver asks for is the main window.
                                                  if (self->automation_views_++ == 0) {
                                                      if (AppWindow* m = self->window("main")) return m->view;
                                                  }
                                                  WindowOptions o;
                                                  o.label = "automation-" + std::to_string(self->automation_views_);
                                                  AppWindow* w = self->create_window(o);
                                                  return w ? w->view : nullptr;
                                              }),
                                              data);
                         }),
                         this);
    }
}

// Creates the dispatch state and then the main window; if the window cannot be created the process
// exits with status 1 after logging and printing the error.
void Shell::setup_app() {
    WindowOptions main;
    main.label = "main";
    main.url = "/";
    main.title = std::string(context::app_config().window_title);
    main.width = 1080;
    main.height = 720;
    main.min_width = 620;
    main.min_height = 540;
    main.center = true;
    main.decorations = false;
    main.transparent = true;
    // The state exists before any page can call start_assets_server.
    assets_state_ = std::make_unique<files::AssetsServerState>(pool_.get_executor());
    // The dispatcher shares the thread pool and the assets state.
    dispatcher_ = std::make_unique<core::Dispatcher>(pool_, assets_state_.get());
    std::string error;
    if (!create_window(main, &error)) {
        log::error(kLogTarget, "Failed to setup app: " + error);
        std::fprintf(stderr, "Failed to setup app: %s\n", error.c_str());
        std::exit(1);
    }
}

namespace {
// The context is built once, on a thread with a large stack, before the app runs.
void* context_thread_main(void*) {
    (void)context::app_config();
    (void)context::package_info();
    (void)context::permission_table();
    (void)context::asset_count();
    return nullptr;
}
}  // namespace

// Start-up order: logging, then the context tables on the large-stack thread, then GTK, the web
// context, facility registration and the main window, all before the main loop runs.
int Shell::run() {
    try {
        log::init(paths::log_dir());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error while running the application: %s\n", e.what());
        return 1;
    }
    // Lines logged during one turn of the main loop leave in one write.
    log::set_flush_scheduler([](std::function<void()> task) { post_to_main(std::move(task)); });
    // Records of the main thread join the messages already queued for the
    // page, so a bot's action and its log lines reach it in one delivery.
    log::set_webview_sink([](std::string line, int level) {
        on_main([line = std::move(line), level] {
            if (g_shell) g_shell->emit("log://log", Json{{"message", line}, {"level", level}});
        });
    });

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 8 MiB stack for the thread that builds the context.
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    if (int rc = pthread_create(&thread, &attr, &context_thread_main, nullptr); rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n", std::strerror(rc), rc);
        return 1;
    }
    // Joined at once, so the context tables are built before GTK starts.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);

    gtk_init(&argc_, &argv_);
    setup_context();

    // Facilities are registered before the first window exists, so the first page's calls find
    // their handlers.
    register_app_facility(*this);
    register_event_facility(*this);
    register_window_facility(*this);
    register_webview_facility(*this);
    register_os_facility(*this);
    register_path_facility(*this);
    register_log_facility(*this);
    register_system_facilities(*this);
    register_websocket_facility(*this);
    register_http_facility(*this);
    register_secret_facility(*this);
#ifdef PONDLE_TEST_HOOKS
    if (automation_) register_test_facility(*this);
#endif

    setup_app();
    log::info(kLogTarget, "Pondle " + std::string(context::app_config().version) + " started");
    gtk_main();
    // Let queued output (the close frames of the last window's sockets) leave
    // before the process ends.
    for (gint64 end = g_get_monotonic_time() + 300000; g_get_monotonic_time() < end;) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
    }
    // Detaches the page sink before the final log lines, since no window remains.
    log::set_webview_sink(nullptr);
    log::info(kLogTarget, "last window closed");
    log::shutdown();
    std::fflush(nullptr);
    // Detached command tasks and server connections must not keep the process
    // alive once the last window is gone.
    std::_Exit(0);
}

// Formats argument errors: key "key", command "get" and reason "x" give "invalid args `key` for
// command `get`: x".
std::string arg_error(const FacilityCall& call, const std::string& key, const std::string& reason) {
    return "invalid args `" + key + "` for command `" + call.command + "`: " + reason;
}

// A missing key and a null value both count as missing, a non-string reports its JSON type, and
// error may be null.
std::optional<std::string> arg_string(const FacilityCall& call, const std::string& key, std::string* error) {
    const Json& a = call.request.args;
    if (!a.is_object() || !a.contains(key) || a[key].is_null()) {
        if (error) *error = arg_error(call, key, "command " + call.command + " missing required key " + key);
        return std::nullopt;
    }
    if (!a[key].is_string()) {
        if (error) *error = arg_error(call, key, "invalid type: " + std::string(a[key].type_name()) + ", expected a string");
        return std::nullopt;
    }
    return a[key].get<std::string>();
}

AppWindow* arg_window(const FacilityCall& call, std::string* error) {
    // A window command names its window; without a label it means the caller's own.
    const Json& a = call.request.args;
    std::string label = call.request.window_label;
    // A label that is not a string is ignored, and the caller's own window is used instead.
    if (a.is_object() && a.contains("label") && a["label"].is_string()) label = a["label"].get<std::string>();
    AppWindow* w = shell().window(label);
    // Returns null when no window has the label.
    if (!w && error) *error = "window not found";
    return w;
}

}  // namespace pondle::platform
