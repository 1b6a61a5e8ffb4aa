/*
 * Builds and runs HTTP requests with libsoup on behalf of pages. parse_client_config turns a JSON
 * clientConfig into a FetchConfig, and url_allowed checks the URL against scope globs.
 * Client::fetch then starts an asynchronous send keyed by a numeric id. Completions reach the
 * Client through a heap CallbackContext holding a weak handle to alive_, so callbacks that arrive
 * after the Client is gone do nothing. on_sent records the head and wakes queued send callers,
 * start_body splices the stream into memory once read_body has asked for it, and on_body delivers
 * the bytes and erases the request; fail, cancel and forget_owner remove entries early.
 */
#include "platform/http/client.hpp"

#include <algorithm>
#include <cctype>

#include "platform/websocket/client.hpp"

namespace pondle::platform::http {

namespace {

// One is allocated per async operation and freed by with_client. It carries the rid rather than a
// Request pointer because the request may be erased before the callback fires.
struct CallbackContext {
    std::weak_ptr<bool> alive;
    Client* client;
    std::uint64_t rid;
};

template <class F>
void with_client(gpointer data, F&& f) {
    // Taking ownership here frees the context on every path, including when the Client is gone and
    // f is skipped.
    std::unique_ptr<CallbackContext> ctx(static_cast<CallbackContext*>(data));
    auto alive = ctx->alive.lock();
    // ~Client sets *alive_ to false before clearing requests_. Once the shared bool itself is
    // destroyed, lock yields null, so late callbacks never reach a dead Client.
    if (alive && *alive) f(*ctx);
}

std::string upper(std::string s) {
    // Passing through unsigned char keeps bytes above 127 from reaching std::toupper as negative
    // values.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A body may be a binary reference resolved through ipc::bytes_ref against the request, a string
// taken byte for byte, or an array of integers 0..255; for example, [72,105] gives two bytes. Any
// other form sets *error and returns nullopt.
std::optional<Bytes> body_bytes(const Json& v, const ipc::Request& request, std::string* error) {
    if (const Bytes* b = ipc::bytes_ref(v, request)) return *b;
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        return Bytes(s.begin(), s.end());
    }
    if (v.is_array()) {
        Bytes out;
        out.reserve(v.size());
        for (const auto& x : v) {
            // A single non-integer element or a value above 255 rejects the whole array.
            if (!x.is_number_integer() || x.get<unsigned long long>() > 255) {
                *error = "invalid args `clientConfig` for command `fetch`: data must be bytes or a string";
                return std::nullopt;
            }
            out.push_back(static_cast<std::uint8_t>(x.get<unsigned>()));
        }
        return out;
    }
    *error = "invalid args `clientConfig` for command `fetch`: data must be bytes or a string";
    return std::nullopt;
}

std::optional<std::uint64_t> duration_ms(const Json& v) {
    // A float is truncated, so 1.9 gives 1.
    if (v.is_number_integer() && v.get<long long>() >= 0) return v.get<std::uint64_t>();
    if (v.is_number_float() && v.get<double>() >= 0) return static_cast<std::uint64_t>(v.get<double>());
    // The {secs, nanos} form converts as follows: {secs: 2, nanos: 500000000} gives 2000 + 500 =
    // 2500 ms.
    if (v.is_object() && v.contains("secs") && v["secs"].is_number_integer()) {
        std::uint64_t ms = v["secs"].get<std::uint64_t>() * 1000;
        // Nanos are floored to whole milliseconds, so 999999 adds nothing.
        if (v.contains("nanos") && v["nanos"].is_number_integer()) ms += v["nanos"].get<std::uint64_t>() / 1000000;
        return ms;
    }
    return std::nullopt;
}

// A proxy entry is a URL or {url, noProxy?}.
bool read_proxy_entry(const Json& v, std::string& url, std::vector<std::string>& no_proxy) {
    if (v.is_string()) {
        url = v.get<std::string>();
        return true;
    }
    if (!v.is_object() || !v.contains("url") || !v["url"].is_string()) return false;
    url = v["url"].get<std::string>();
    if (v.contains("noProxy") && v["noProxy"].is_string()) {
        // Items are split on commas, trimmed of spaces and kept only when non-empty, so " a.com,
        // ,b.org" yields a.com and b.org. Entries for all, http and https append to the same
        // shared list.
        std::string list = v["noProxy"].get<std::string>();
        std::size_t at = 0;
        while (at <= list.size()) {
            auto comma = list.find(',', at);
            std::string h = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            h.erase(0, h.find_first_not_of(' '));
            h.erase(h.find_last_not_of(' ') + 1);
            if (!h.empty()) no_proxy.push_back(h);
            // The last segment has no comma after it, so the scan ends here.
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    }
    return true;
}

// scheme://authority/path?query with a "/" path when the URL has none, the
// text that scope globs are matched against.
std::optional<std::string> scope_text(const std::string& url) {
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return std::nullopt;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    std::string out = std::string(scheme ? scheme : "") + "://";
    if (host) {
        bool v6 = std::string_view(host).find(':') != std::string_view::npos;
        out += v6 ? "[" + std::string(host) + "]" : std::string(host);
    }
    // g_uri_get_port gives -1 when no port is written, so only explicit ports appear in the text.
    if (g_uri_get_port(uri) > 0) out += ":" + std::to_string(g_uri_get_port(uri));
    std::string path = g_uri_get_path(uri);
    out += path.empty() ? "/" : path;
    if (const char* q = g_uri_get_query(uri)) out += std::string("?") + q;
    g_uri_unref(uri);
    return out;
}

// Copies status, reason phrase, the message URI and every response header as (name, value) pairs
// in order, keeping repeated names as separate entries.
ResponseHead head_of(SoupMessage* msg) {
    ResponseHead head;
    head.status = soup_message_get_status(msg);
    const char* reason = soup_message_get_reason_phrase(msg);
    head.status_text = reason ? reason : "";
    if (GUri* u = soup_message_get_uri(msg)) {
        gchar* s = g_uri_to_string(u);
        head.url = s;
        g_free(s);
    }
    soup_message_headers_foreach(
        soup_message_get_response_headers(msg),
        [](const char* name, const char* value, gpointer out) {
            static_cast<HeaderList*>(out)->emplace_back(name, value);
        },
        &head.headers);
    return head;
}

}  // namespace

// Walks the pattern one token at a time, keeping the set of text prefix lengths matched so far.
// The text matches when length n survives the last token.
bool glob_match(const std::string& p, const std::string& t) {
    // dp[j]: pattern prefix seen so far matches t[0..j).
    const std::size_t n = t.size();
    std::vector<char> dp(n + 1, 0), next(n + 1, 0);
    dp[0] = 1;
    for (std::size_t i = 0; i < p.size();) {
        std::fill(next.begin(), next.end(), 0);
        // "**" extends a match across anything, including '/': next[j] becomes true once any dp[k]
        // with k <= j was true.
        if (p[i] == '*' && i + 1 < p.size() && p[i + 1] == '*') {
            bool any = false;
            for (std::size_t j = 0; j <= n; ++j) {
                any = any || dp[j];
                next[j] = any;
            }
            i += 2;
        } else if (p[i] == '*') {
            bool run = false;
            for (std::size_t j = 0; j <= n; ++j) {
                if (dp[j]) run = true;
                next[j] = run;
                if (j < n && t[j] == '/') run = false;
            }
            ++i;
        } else {
            // A literal character matches itself, while '?' matches any one character except '/'.
            for (std::size_t j = 0; j < n; ++j)
                if (dp[j] && (p[i] == '?' ? t[j] != '/' : t[j] == p[i])) next[j + 1] = 1;
            ++i;
        }
        std::swap(dp, next);
    }
    return dp[n];
}

// Normalises the URL with scope_text and tests it against each entry's url glob. An unparsable
// URL, a non-object entry or an entry without a string url never matches, and an empty list allows
// nothing.
bool url_allowed(const std::string& url, const std::vector<nlohmann::json>& allows) {
    auto text = scope_text(url);
    if (!text) return false;
    for (const auto& a : allows)
        if (a.is_object() && a.contains("url") && a["url"].is_string() && glob_match(a["url"].get<std::string>(), *text))
            return true;
    return false;
}

// Checks each optional field in turn and stops at the first problem. A field present as JSON null
// counts as absent, so the FetchConfig default stays.
std::optional<FetchConfig> parse_client_config(const Json& c, const ipc::Request& request, std::string* error) {
    const std::string prefix = "invalid args `clientConfig` for command `fetch`: ";
    if (!c.is_object()) {
        *error = prefix + "expected an object";
        return std::nullopt;
    }
    FetchConfig f;
    if (!c.contains("url") || !c["url"].is_string()) {
        *error = prefix + "missing field `url`";
        return std::nullopt;
    }
    f.url = c["url"].get<std::string>();
    if (c.contains("method") && !c["method"].is_null()) {
        // The method has to pass the same token check as a header name.
        if (!c["method"].is_string() || !websocket::valid_header_name(c["method"].get<std::string>())) {
            *error = prefix + "invalid HTTP method";
            return std::nullopt;
        }
        f.method = c["method"].get<std::string>();
        // The fetch standard's normalisation: only these are case-folded.
        std::string u = upper(f.method);
        // For example, "post" becomes "POST", while "purge" keeps the case it was written in.
        for (const char* m : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH"})
            if (u == m) f.method = u;
    }
    if (c.contains("headers") && !c["headers"].is_null()) {
        std::vector<std::pair<std::string, Json>> raw;
        // header_value_bytes sets *error itself when a value cannot be converted.
        if (!websocket::read_header_list(c["headers"], prefix, raw, error)) return std::nullopt;
        for (auto& [name, value] : raw) {
            if (!websocket::valid_header_name(name)) {
                *error = "invalid HTTP header name: " + name;
                return std::nullopt;
            }
            if (!value.is_string()) {
                *error = "invalid HTTP header value for `" + name + "`: expected a string";
                return std::nullopt;
            }
            auto bytes = websocket::header_value_bytes(value.get<std::string>(), error);
            if (!bytes) return std::nullopt;
            f.headers.emplace_back(name, *bytes);
        }
    }
    if (c.contains("data") && !c["data"].is_null()) {
        auto b = body_bytes(c["data"], request, error);
        if (!b) return std::nullopt;
        f.body = std::move(*b);
    }
    if (c.contains("connectTimeout") && !c["connectTimeout"].is_null()) {
        auto ms = duration_ms(c["connectTimeout"]);
        if (!ms) {
            *error = prefix + "connectTimeout must be a number of milliseconds";
            return std::nullopt;
        }
        f.connect_timeout_ms = *ms;
    }
    if (c.contains("maxRedirections") && !c["maxRedirections"].is_null()) {
        // Negative and non-integer values are rejected.
        if (!c["maxRedirections"].is_number_integer() || c["maxRedirections"].get<long long>() < 0) {
            *error = prefix + "maxRedirections must be a number";
            return std::nullopt;
        }
        // Large limits are clamped, so 5000 becomes 1000.
        f.max_redirections = static_cast<unsigned>(std::min<std::uint64_t>(c["maxRedirections"].get<std::uint64_t>(), 1000));
    }
    if (c.contains("proxy") && !c["proxy"].is_null()) {
        const Json& p = c["proxy"];
        ProxyConfig pc;
        // Each of all, http and https is optional, and the first malformed one rejects the whole
        // proxy. An empty object yields a ProxyConfig whose URLs are all empty.
        bool ok = p.is_object();
        if (ok && p.contains("all")) ok = read_proxy_entry(p["all"], pc.all, pc.no_proxy);
        if (ok && p.contains("http")) ok = read_proxy_entry(p["http"], pc.http, pc.no_proxy);
        if (ok && p.contains("https")) ok = read_proxy_entry(p["https"], pc.https, pc.no_proxy);
        if (!ok) {
            *error = prefix + "proxy must be {all?, http?, https?} of URLs or {url, noProxy?}";
            return std::nullopt;
        }
        f.proxy = std::move(pc);
    }
    return f;
}

// Per-request state owned by requests_. Its GObject pointers are held references that the
// destructor releases.
struct Client::Request {
    std::string owner;
    SoupSession* session = nullptr;
    SoupMessage* msg = nullptr;
    GCancellable* cancel = nullptr;
    GInputStream* stream = nullptr;
    GOutputStream* sink = nullptr;
    bool head_done = false;
    bool body_started = false;
    unsigned redirects = 0;
    std::optional<unsigned> max_redirections;
    bool too_many_redirects = false;
    // send callers queue here until on_sent has the head. read_body allows at most one
    // body_waiter.
    std::vector<HeadDone> head_waiters;
    std::optional<BodyDone> body_waiter;
    // Cancelling first ends pending operations. Disconnecting every handler whose data is this
    // stops the "restarted" handler from running on a freed Request.
    ~Request() {
        if (cancel) g_cancellable_cancel(cancel);
        if (sink) g_object_unref(sink);
        if (stream) g_object_unref(stream);
        if (msg) g_signal_handlers_disconnect_matched(msg, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
        if (msg) g_object_unref(msg);
        if (cancel) g_object_unref(cancel);
        if (session) g_object_unref(session);
    }
};

Client::Client() : alive_(std::make_shared<bool>(true)) {}

// Clearing destroys each Request, which cancels its in-flight I/O. The flag set just before makes
// the resulting callbacks do nothing.
Client::~Client() {
    *alive_ = false;
    requests_.clear();
}

Client::Request* Client::find(std::uint64_t rid, const std::string& owner) {
    auto it = requests_.find(rid);
    // A request owned by another label looks unknown, so one window cannot reach another's
    // request.
    if (it == requests_.end() || it->second->owner != owner) return nullptr;
    return it->second.get();
}

// Any build error returns before state is stored. The Request is inserted only after session,
// timeout and proxy are set, and ids count up from 1.
std::optional<std::uint64_t> Client::fetch(const FetchConfig& config, std::string owner, std::string* error) {
    GError* err = nullptr;
    GUri* uri = g_uri_parse(config.url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &err);
    if (!uri) {
        *error = "invalid URL " + config.url + ": " + (err ? err->message : "cannot be parsed");
        if (err) g_error_free(err);
        return std::nullopt;
    }
    SoupMessage* msg = soup_message_new_from_uri(config.method.c_str(), uri);
    g_uri_unref(uri);
    if (!msg) {
        *error = "invalid URL: " + config.url;
        return std::nullopt;
    }
    SoupMessageHeaders* headers = soup_message_get_request_headers(msg);
    // Values are appended, so repeated names stay separate headers.
    for (const auto& [name, value] : config.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (config.body) {
        GBytes* b = g_bytes_new(config.body->data(), config.body->size());
        soup_message_set_request_body_from_bytes(msg, nullptr, b);
        g_bytes_unref(b);
    }

    auto r = std::make_unique<Request>();
    r->owner = std::move(owner);
    r->msg = msg;
    r->cancel = g_cancellable_new();
    r->max_redirections = config.max_redirections;
    // A limit of 0 tells libsoup not to follow redirects, so the 3xx head is what the caller sees.
    if (config.max_redirections && *config.max_redirections == 0) soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);

    // A session per request keeps one request's timeout and proxy settings from affecting others.
    r->session = soup_session_new();
    if (config.connect_timeout_ms && *config.connect_timeout_ms > 0) {
        // libsoup times out idle I/O in whole seconds; a connect is the first such wait.
        auto secs = static_cast<guint>(std::min<std::uint64_t>((*config.connect_timeout_ms + 999) / 1000, G_MAXUINT));
        g_object_set(r->session, "timeout", secs, nullptr);
    }
    if (config.proxy) {
        const ProxyConfig& p = *config.proxy;
        std::vector<gchar*> ignore;
        for (const auto& h : p.no_proxy) ignore.push_back(const_cast<gchar*>(h.c_str()));
        // The trailing null terminates the vector, as GLib string arrays need.
        ignore.push_back(nullptr);
        GProxyResolver* resolver =
            g_simple_proxy_resolver_new(p.all.empty() ? nullptr : p.all.c_str(), p.no_proxy.empty() ? nullptr : ignore.data());
        if (!p.http.empty()) g_simple_proxy_resolver_set_uri_proxy(G_SIMPLE_PROXY_RESOLVER(resolver), "http", p.http.c_str());
        if (!p.https.empty()) g_simple_proxy_resolver_set_uri_proxy(G_SIMPLE_PROXY_RESOLVER(resolver), "https", p.https.c_str());
        soup_session_set_proxy_resolver(r->session, resolver);
        g_object_unref(resolver);
    }

    std::uint64_t rid = next_rid_++;
    Request* raw = r.get();
    // The request is stored before sending so callbacks can find it by id.
    requests_[rid] = std::move(r);

    if (raw->max_redirections && *raw->max_redirections > 0) {
        // Each redirect restarts the message; past the limit the request fails.
        g_signal_connect(msg, "restarted", G_CALLBACK(+[](SoupMessage*, gpointer data) {
                             auto* req = static_cast<Request*>(data);
                             if (++req->redirects > *req->max_redirections) {
                                 req->too_many_redirects = true;
                                 // With a limit of 2, the third restart sets the flag. The cancel
                                 // then makes the send finish with an error, which on_sent reports
                                 // as too many redirects.
                                 g_cancellable_cancel(req->cancel);
                             }
                         }),
                         raw);
    }
    soup_session_send_async(
        raw->session, msg, G_PRIORITY_DEFAULT, raw->cancel,
        [](GObject*, GAsyncResult* result, gpointer data) {
            with_client(data, [&](CallbackContext& ctx) { ctx.client->on_sent(ctx.rid, result); });
        },
        new CallbackContext{alive_, this, rid});
    return rid;
}

void Client::on_sent(std::uint64_t rid, GAsyncResult* result) {
    auto it = requests_.find(rid);
    // Results for ids already removed by fail, cancel or forget_owner are dropped.
    if (it == requests_.end()) return;
    Request& r = *it->second;
    GError* err = nullptr;
    r.stream = soup_session_send_finish(r.session, result, &err);
    // The handler points at the request; it must not outlive it.
    g_signal_handlers_disconnect_matched(r.msg, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &r);
    if (!r.stream) {
        std::string text = r.too_many_redirects ? "too many redirects" : err ? err->message : "request failed";
        if (err) g_error_free(err);
        return fail(rid, text);
    }
    r.head_done = true;
    ResponseHead head = head_of(r.msg);
    // Moving the waiters out first keeps the loop valid if a waiter cancels and so destroys r.
    auto waiters = std::move(r.head_waiters);
    r.head_waiters.clear();
    for (auto& w : waiters) w(head, {});
    // A waiter may have cancelled the request meanwhile.
    auto again = requests_.find(rid);
    // A body read requested before the head arrived starts here.
    if (again != requests_.end() && again->second->body_waiter) start_body(*again->second, rid);
}

void Client::start_body(Request& r, std::uint64_t rid) {
    // The flag prevents a second splice on the same stream.
    if (r.body_started) return;
    r.body_started = true;
    // The memory stream grows to hold the entire body. The splice closes both streams when done.
    r.sink = g_memory_output_stream_new_resizable();
    g_output_stream_splice_async(
        r.sink, r.stream,
        static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
        G_PRIORITY_DEFAULT, r.cancel,
        [](GObject*, GAsyncResult* result, gpointer data) {
            with_client(data, [&](CallbackContext& ctx) { ctx.client->on_body(ctx.rid, result); });
        },
        new CallbackContext{alive_, this, rid});
}

void Client::on_body(std::uint64_t rid, GAsyncResult* result) {
    auto it = requests_.find(rid);
    if (it == requests_.end()) return;
    Request& r = *it->second;
    GError* err = nullptr;
    gssize n = g_output_stream_splice_finish(r.sink, result, &err);
    if (n < 0) {
        std::string text = err ? err->message : "reading the body failed";
        if (err) g_error_free(err);
        return fail(rid, text);
    }
    auto* mem = G_MEMORY_OUTPUT_STREAM(r.sink);
    const auto* data = static_cast<const std::uint8_t*>(g_memory_output_stream_get_data(mem));
    // The bytes are copied out before erasing the Request, which releases sink.
    Bytes body(data, data + g_memory_output_stream_get_data_size(mem));
    // The callback is moved out so it outlives the erased Request. Any later call with this id
    // reports it unknown.
    BodyDone done = std::move(*r.body_waiter);
    requests_.erase(it);
    done(std::move(body), {});
}

void Client::fail(std::uint64_t rid, const std::string& error) {
    // Extracting before calling waiters means any re-entry through cancel or fail finds nothing.
    // The Request is destroyed when r leaves scope, cancelling its I/O.
    auto node = requests_.extract(rid);
    if (node.empty()) return;
    std::unique_ptr<Request> r = std::move(node.mapped());
    // Every queued head waiter and the body waiter get the same error text.
    for (auto& w : r->head_waiters) w(std::nullopt, error);
    if (r->body_waiter) (*r->body_waiter)(std::nullopt, error);
}

void Client::send(std::uint64_t rid, const std::string& owner, HeadDone done) {
    Request* r = find(rid, owner);
    if (!r) return done(std::nullopt, "unknown request id " + std::to_string(rid));
    if (!r->head_done) {
        r->head_waiters.push_back(std::move(done));
        return;
    }
    // Once the head is in, it is rebuilt from the message on each call.
    ResponseHead head = head_of(r->msg);
    done(std::move(head), {});
}

void Client::read_body(std::uint64_t rid, const std::string& owner, BodyDone done) {
    Request* r = find(rid, owner);
    if (!r) return done(std::nullopt, "unknown request id " + std::to_string(rid));
    // Only one reader per request is allowed. A second call is answered at once with an error.
    if (r->body_waiter) return done(std::nullopt, "the body of request " + std::to_string(rid) + " is already being read");
    r->body_waiter = std::move(done);
    // Before the head arrives, on_sent starts the body instead.
    if (r->head_done) start_body(*r, rid);
}

bool Client::cancel(std::uint64_t rid, const std::string& owner) {
    if (!find(rid, owner)) return false;
    fail(rid, "request cancelled");
    return true;
}

void Client::forget_owner(const std::string& owner) {
    // Ids are collected first because erasing inside the range loop would invalidate it.
    std::vector<std::uint64_t> rids;
    for (auto& [rid, r] : requests_)
        if (r->owner == owner) rids.push_back(rid);
    // Erasing destroys each Request without calling its waiters.
    for (auto rid : rids) requests_.erase(rid);
}

}  // namespace pondle::platform::http
