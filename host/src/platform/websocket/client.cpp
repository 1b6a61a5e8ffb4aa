/*
 * Turns page-side JSON into connection options and outgoing frames, and runs libsoup WebSocket
 * client connections keyed by numeric ids. `connect` files a `Pending` entry under a fresh id and
 * starts the async handshake; `on_connected` moves it into a `Connection` with its signal handlers
 * attached, then reports the id. Signal callbacks reach the `Client` through a `CallbackContext`
 * that holds a weak pointer to `alive_`, so callbacks that run after the client is gone do
 * nothing. Each connection's `ended` flag gates deliveries: `finish` sets it and sends the last
 * Close or Error, while a Close sent by the page and `close_owner` set it silently. `on_closed`
 * then erases the entry from an idle callback.
 */
#include "platform/websocket/client.hpp"

#include "files/base64.hpp"

#include <algorithm>
#include <cctype>

namespace pondle::platform::websocket {

namespace {

// Converts each byte through `std::tolower` as unsigned char, because passing a negative char to
// it is undefined.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips only spaces and tabs, at both ends. For example " a b\t" becomes "a b", and an all-blank
// string becomes empty.
std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Produces {"$base64": text}, the same shape that `read_bytes` accepts back. The GLib string is
// copied into `std::string` before it is freed.
Json base64_json(const void* data, std::size_t size) {
    gchar* b64 = g_base64_encode(static_cast<const guchar*>(data), size);
    Json j = Json::object();
    j["$base64"] = std::string(b64);
    g_free(b64);
    return j;
}

// A null `GBytes`, or one whose data pointer is null, is encoded as zero bytes, using "" as a
// non-null pointer with n = 0.
Json base64_json(GBytes* bytes) {
    gsize n = 0;
    const void* p = bytes ? g_bytes_get_data(bytes, &n) : nullptr;
    return base64_json(p ? p : "", n);
}

// Tries the forms in this order: a bytes placeholder resolved by `ipc::bytes_ref`, then null as
// empty bytes, then an array of integers, then a one-key {"$base64"} object. On failure it writes
// `*error` and returns nullopt, so `error` must be non-null.
std::optional<Bytes> read_bytes(const Json& v, const ipc::Request& request, std::string* error) {
    if (const Bytes* b = ipc::bytes_ref(v, request)) return *b;
    if (v.is_null()) return Bytes{};
    if (v.is_array()) {
        Bytes out;
        out.reserve(v.size());
        for (const auto& x : v) {
            // The range check comes before the narrowing cast below, so 256 is refused instead of
            // wrapping to 0.
            if (!x.is_number_integer() || x.get<unsigned long long>() > 255) {
                *error = "invalid byte array: every item must be a number from 0 to 255";
                return std::nullopt;
            }
            out.push_back(static_cast<std::uint8_t>(x.get<unsigned>()));
        }
        return out;
    }
    // Only an object with exactly this one key qualifies. {"$base64": "...", "x": 1} falls through
    // to the final error.
    if (v.is_object() && v.size() == 1 && v.contains("$base64") && v["$base64"].is_string()) {
        // The strict reader: malformed text is an error, never bytes made up from it.
        auto out = files::base64_decode(v["$base64"].get_ref<const std::string&>());
        if (!out) {
            *error = "invalid byte array: " + out.error();
            return std::nullopt;
        }
        return std::move(*out);
    }
    *error = "invalid byte array: expected bytes or an array of numbers";
    return std::nullopt;
}

// Close codes an endpoint may put in a close frame; libsoup also keeps 1011 to servers.
bool sendable_close_code(unsigned code) {
    // The whole 3000–4999 range is accepted.
    if (code >= 3000 && code <= 4999) return true;
    // Inside 1000–1014, the codes 1004, 1005 and 1006 are excluded because RFC 6455 reserves them
    // from being sent, and 1011 is excluded as noted above. For example 1000 passes, 1005 fails,
    // and 2000 fails both ranges.
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006 && code != 1011;
}

// Headers that libsoup writes for the handshake itself.
bool reserved_header(const std::string& lname) {
    // Matched against an already lowercased name, so callers lower it first, as `parse_connect`
    // does. "sec-websocket-protocol" is absent here because `parse_connect` handles it before this
    // check.
    static const char* names[] = {"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version",
                                  "sec-websocket-extensions", "sec-websocket-accept", "content-length"};
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return lname == n; });
}

// Yields a suffix such as " (HTTP 403 Forbidden)" for handshake errors. It is empty when no status
// was received (0) or on 101, where the HTTP exchange itself succeeded.
std::string status_suffix(SoupMessage* msg) {
    guint status = soup_message_get_status(msg);
    if (status == 0 || status == SOUP_STATUS_SWITCHING_PROTOCOLS) return {};
    const char* reason = soup_message_get_reason_phrase(msg);
    return " (HTTP " + std::to_string(status) + (reason && *reason ? std::string(" ") + reason : std::string()) + ")";
}

// `client` is dereferenced only after `alive` locks and reads true. `id` keys `pending_` or
// `connections_`.
struct CallbackContext {
    std::weak_ptr<bool> alive;
    class Client* client;
    std::uint64_t id;
};

}  // namespace

// Allows only RFC 7230 token characters. "X-Token" passes, while "X Token" and "" fail.
// Subprotocol names are checked with the same rule.
bool valid_header_name(const std::string& name) {
    if (name.empty()) return false;
    static const std::string extra = "!#$%&'*+-.^_`|~";
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string::npos;
    });
}

// Appends to `out` without clearing it and does not check values; `parse_connect` requires them to
// be strings. In the list form, each name must be a string.
bool read_header_list(const Json& h, const std::string& prefix, std::vector<std::pair<std::string, Json>>& out,
                      std::string* error) {
    if (h.is_object()) {
        for (auto it = h.begin(); it != h.end(); ++it) out.emplace_back(it.key(), it.value());
        return true;
    }
    if (!h.is_array()) {
        *error = prefix + "headers must be a map or a list of pairs";
        return false;
    }
    for (const auto& pair : h) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) {
            *error = prefix + "headers must be [name, value] pairs";
            return false;
        }
        out.emplace_back(pair[0].get<std::string>(), pair[1]);
    }
    return true;
}

// Maps UTF-8 to one byte per code point. For example "é" (C3 A9) gives ((0x03)<<6)|0x29 = 0xE9,
// which is stored as the single byte 0xE9. The overlong pair C0 80 decodes to 0 and is refused as
// NUL.
std::optional<std::string> header_value_bytes(const std::string& utf8, std::string* error) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* end = p + utf8.size();
    while (p < end) {
        unsigned cp;
        if (*p < 0x80) {
            cp = *p++;
        } else if ((*p & 0xE0) == 0xC0 && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
            cp = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
            p += 2;
        } else {
            // Anything longer than two bytes is above U+07FF, so outside Latin-1 anyway.
            *error = "invalid header value: characters must be in the Latin-1 range";
            return std::nullopt;
        }
        if (cp > 0xFF) {
            *error = "invalid header value: characters must be in the Latin-1 range";
            return std::nullopt;
        }
        if (cp == '\r' || cp == '\n' || cp == 0) {
            *error = "invalid header value: line breaks and NUL are not allowed";
            return std::nullopt;
        }
        out.push_back(static_cast<char>(cp));
    }
    return out;
}

// The URL must be a string, while a `config` that is not an object is treated as empty rather than
// as an error. Headers are checked in this order: string value, valid name, Latin-1 bytes. The
// protocol header is then split off, and reserved names are refused.
std::optional<ConnectOptions> parse_connect(const Json& args, std::string* error) {
    ConnectOptions o;
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
        *error = "invalid args `url` for command `connect`: expected a string";
        return std::nullopt;
    }
    o.url = args["url"].get<std::string>();
    const Json config = args.contains("config") && args["config"].is_object() ? args["config"] : Json::object();

    std::vector<std::pair<std::string, Json>> raw;
    if (config.contains("headers") && !config["headers"].is_null()) {
        if (!read_header_list(config["headers"], "invalid args `config` for command `connect`: ", raw, error))
            return std::nullopt;
    }
    // Splits a comma list, trims each item, and keeps non-empty items in first-seen order without
    // duplicates. For example "chat, , chat,v2" yields ["chat", "v2"]. The `at <= size` condition
    // lets a trailing comma produce one empty, skipped item.
    auto add_protocols = [&](const std::string& list) {
        std::size_t at = 0;
        while (at <= list.size()) {
            auto comma = list.find(',', at);
            std::string p = trim(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
            if (!p.empty() && std::find(o.protocols.begin(), o.protocols.end(), p) == o.protocols.end())
                o.protocols.push_back(p);
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    };
    // The name is lowercased only for the comparisons that follow; `o.headers` keeps the page's
    // spelling.
    for (auto& [name, value] : raw) {
        if (!value.is_string()) {
            *error = "invalid header value for `" + name + "`: expected a string";
            return std::nullopt;
        }
        if (!valid_header_name(name)) {
            *error = "invalid header name: " + name;
            return std::nullopt;
        }
        auto bytes = header_value_bytes(value.get<std::string>(), error);
        if (!bytes) return std::nullopt;
        std::string lname = lower(name);
        // This header is never sent as written. Its values join `o.protocols`, which `connect`
        // hands to libsoup.
        if (lname == "sec-websocket-protocol") {
            add_protocols(*bytes);
            continue;
        }
        if (reserved_header(lname)) {
            *error = "header not allowed in a WebSocket handshake: " + name;
            return std::nullopt;
        }
        o.headers.emplace_back(name, *bytes);
    }
    if (config.contains("protocols") && !config["protocols"].is_null()) {
        if (!config["protocols"].is_array()) {
            *error = "invalid args `config` for command `connect`: protocols must be a list of strings";
            return std::nullopt;
        }
        for (const auto& p : config["protocols"]) {
            // Each list entry must itself be a token, so "a,b" is refused here; `add_protocols`
            // then only trims it and removes duplicates.
            if (!p.is_string() || !valid_header_name(p.get<std::string>())) {
                *error = "invalid WebSocket subprotocol: " + p.dump();
                return std::nullopt;
            }
            add_protocols(p.get<std::string>());
        }
    }
    // Catches protocols that came from the header, which were split but not yet validated, such as
    // "a b".
    for (const auto& p : o.protocols) {
        if (!valid_header_name(p)) {
            *error = "invalid WebSocket subprotocol: " + p;
            return std::nullopt;
        }
    }
    return o;
}

// Text needs string data. Binary, Ping and Pong read bytes through `read_bytes`. Close takes null
// or {code, reason}.
std::optional<Outgoing> parse_message(const Json& message, const ipc::Request& request, std::string* error) {
    if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) {
        *error = "invalid args `message` for command `send`: expected {type, data}";
        return std::nullopt;
    }
    const std::string type = message["type"].get<std::string>();
    // A missing `data` counts as null, so a Binary with no data sends empty bytes and a Close with
    // no data carries no payload.
    const Json data = message.contains("data") ? message["data"] : Json(nullptr);
    Outgoing out;
    if (type == "Text") {
        if (!data.is_string()) {
            *error = "invalid args `message` for command `send`: Text data must be a string";
            return std::nullopt;
        }
        out.kind = Outgoing::Kind::Text;
        out.text = data.get<std::string>();
        return out;
    }
    if (type == "Binary" || type == "Ping" || type == "Pong") {
        auto bytes = read_bytes(data, request, error);
        if (!bytes) return std::nullopt;
        out.kind = type == "Binary" ? Outgoing::Kind::Binary : type == "Ping" ? Outgoing::Kind::Ping : Outgoing::Kind::Pong;
        out.bytes = std::move(*bytes);
        return out;
    }
    if (type == "Close") {
        out.kind = Outgoing::Kind::Close;
        if (data.is_null()) return out;
        if (!data.is_object() || !data.contains("code") || !data["code"].is_number_integer()) {
            *error = "invalid args `message` for command `send`: Close data must be {code, reason} or null";
            return std::nullopt;
        }
        auto code = data["code"].get<unsigned long long>();
        // Values above 65535 become 0, which no range accepts, so the `uint16_t` cast below never
        // truncates an accepted code.
        if (!sendable_close_code(code > 65535 ? 0 : static_cast<unsigned>(code))) {
            *error = "invalid close code: " + std::to_string(code);
            return std::nullopt;
        }
        std::string reason;
        if (data.contains("reason") && !data["reason"].is_null()) {
            if (!data["reason"].is_string()) {
                *error = "invalid args `message` for command `send`: the close reason must be a string";
                return std::nullopt;
            }
            reason = data["reason"].get<std::string>();
        }
        // The reason is measured in UTF-8 bytes: 125 bytes of control-frame payload minus the
        // 2-byte code.
        if (reason.size() > 123) {
            *error = "close reason too long: at most 123 bytes";
            return std::nullopt;
        }
        out.close = std::make_pair(static_cast<std::uint16_t>(code), reason);
        return out;
    }
    *error = "unknown WebSocket message type: " + type;
    return std::nullopt;
}

// Holds one reference each on `cancel` and `msg`, dropped in the destructor. `msg` is kept so a
// failed handshake can report the HTTP status. `close_owner` sets `abandoned`.
struct Client::Pending {
    std::string owner;
    Sink sink;
    ConnectDone done;
    GCancellable* cancel = nullptr;
    SoupMessage* msg = nullptr;
    bool abandoned = false;
    ~Pending() {
        if (cancel) g_object_unref(cancel);
        if (msg) g_object_unref(msg);
    }
};

// The destructor disconnects the handlers before closing, so the close cannot signal into a dying
// `Connection`. `context` is the user data for every handler, and its address stays fixed because
// each `Connection` lives behind a `unique_ptr`.
struct Client::Connection {
    std::uint64_t id = 0;
    SoupWebsocketConnection* ws = nullptr;
    std::string owner;
    Sink sink;
    bool ended = false;          // the last delivery is out, or the owner is closing
    std::string error;           // first error libsoup reported
    CallbackContext context;
    std::vector<gulong> handlers;
    ~Connection() {
        if (!ws) return;
        for (gulong h : handlers) g_signal_handler_disconnect(ws, h);
        if (soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN)
            soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
        g_object_unref(ws);
    }
};

Client::Client() : session_(soup_session_new()), alive_(std::make_shared<bool>(true)) {}

// `alive_` is cleared first, so a callback running during teardown treats the client as gone.
// Cancelled handshakes still complete later through the lambda's gone branch.
Client::~Client() {
    *alive_ = false;
    for (auto& [_, p] : pending_) g_cancellable_cancel(p->cancel);
    pending_.clear();
    connections_.clear();
    g_object_unref(session_);
}

// Failures before the `Pending` entry is filed call `done` directly, before `connect` returns.
void Client::connect(const ConnectOptions& options, std::string owner, Sink sink, ConnectDone done) {
    GError* err = nullptr;
    GUri* uri = g_uri_parse(options.url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &err);
    if (!uri) {
        std::string text = "invalid URL " + options.url + ": " + (err ? err->message : "cannot be parsed");
        if (err) g_error_free(err);
        return done(std::nullopt, text);
    }
    // http and https are accepted alongside ws and wss, and the host must be non-empty.
    std::string scheme = lower(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
    const char* host = g_uri_get_host(uri);
    if ((scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https") || !host || !*host) {
        g_uri_unref(uri);
        return done(std::nullopt, "URL scheme is not supported: " + options.url);
    }
    // The reference on `msg` passes to `pending->msg` and is released by the `Pending` destructor.
    SoupMessage* msg = soup_message_new_from_uri(SOUP_METHOD_GET, uri);
    g_uri_unref(uri);
    if (!msg) return done(std::nullopt, "invalid URL: " + options.url);
    SoupMessageHeaders* headers = soup_message_get_request_headers(msg);
    for (const auto& [name, value] : options.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());

    // A NULL-terminated array of pointers into `options.protocols`. The `const_cast` only matches
    // libsoup's `char**` parameter, and an empty list is passed as nullptr.
    std::vector<char*> protocols;
    for (const auto& p : options.protocols) protocols.push_back(const_cast<char*>(p.c_str()));
    protocols.push_back(nullptr);

    // One counter serves both maps, starting at 1, so an id keeps its value when `on_connected`
    // moves it from `pending_` to `connections_`.
    std::uint64_t id = next_id_++;
    auto pending = std::make_unique<Pending>();
    pending->owner = std::move(owner);
    pending->sink = std::move(sink);
    pending->done = std::move(done);
    pending->cancel = g_cancellable_new();
    pending->msg = msg;
    GCancellable* cancel = pending->cancel;
    pending_[id] = std::move(pending);

    // Heap-allocated because the completion runs later. The callback takes ownership through a
    // `unique_ptr`, since a GIO async operation completes exactly once.
    auto* ctx = new CallbackContext{alive_, this, id};
    soup_session_websocket_connect_async(
        session_, msg, nullptr, options.protocols.empty() ? nullptr : protocols.data(), G_PRIORITY_DEFAULT, cancel,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<CallbackContext> ctx(static_cast<CallbackContext*>(data));
            auto alive = ctx->alive.lock();
            if (!alive || !*alive) {
                // The client is gone: finish the handshake only to release what it made.
                if (auto* ws = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, nullptr)) g_object_unref(ws);
                return;
            }
            ctx->client->on_connected(ctx->id, source, result);
        },
        ctx);
}

// `extract` removes the pending entry on every outcome. An id that is already absent means there
// is nothing to report.
void Client::on_connected(std::uint64_t id, GObject* source, GAsyncResult* result) {
    auto node = pending_.extract(id);
    if (node.empty()) return;
    std::unique_ptr<Pending> p = std::move(node.mapped());
    GError* err = nullptr;
    SoupWebsocketConnection* ws = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &err);
    if (!ws) {
        std::string text = err ? err->message : "WebSocket handshake failed";
        // A cancelled handshake gets no HTTP suffix; other failures append, for example, " (HTTP
        // 403 Forbidden)".
        if (err && !g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) text += status_suffix(p->msg);
        if (err) g_error_free(err);
        return p->done(std::nullopt, text);
    }
    // `close_owner` cancelled this handshake but it completed anyway, so the connection is closed
    // at once and reported as failed.
    if (p->abandoned) {
        soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
        g_object_unref(ws);
        return p->done(std::nullopt, "the connection was abandoned by its window");
    }

    // Everything is attached before the main loop runs again, so frames that
    // follow the handshake at once reach the sink.
    soup_websocket_connection_set_max_incoming_payload_size(ws, kMaxIncomingPayload);
    auto c = std::make_unique<Connection>();
    c->id = id;
    c->ws = ws;
    c->owner = std::move(p->owner);
    c->sink = std::move(p->sink);
    // Points at `alive_` and this id. Its address, stored inside the `Connection`, is the `data`
    // passed to all five handlers.
    c->context = CallbackContext{alive_, this, id};
    gpointer data = &c->context;
    c->handlers.push_back(g_signal_connect(ws, "message", G_CALLBACK(&Client::on_message), data));
    c->handlers.push_back(g_signal_connect(ws, "pong", G_CALLBACK(&Client::on_pong), data));
    c->handlers.push_back(g_signal_connect(ws, "error", G_CALLBACK(&Client::on_error), data));
    c->handlers.push_back(g_signal_connect(ws, "closing", G_CALLBACK(&Client::on_closing), data));
    c->handlers.push_back(g_signal_connect(ws, "closed", G_CALLBACK(&Client::on_closed), data));
    connections_[id] = std::move(c);
    // Runs after the entry is in `connections_`, so a `send` made from `done` finds the
    // connection.
    p->done(id, {});
}

namespace {
// Runs `f` only while the client behind the context still exists and its flag is true; otherwise
// it does nothing.
template <class F>
void with_connection(gpointer data, F&& f) {
    auto* ctx = static_cast<CallbackContext*>(data);
    auto alive = ctx->alive.lock();
    if (!alive || !*alive) return;
    f(*ctx);
}
}  // namespace

// Text frames are delivered as the raw bytes of length n, and anything else as base64 "Binary".
// Nothing is delivered once `ended` is set.
void Client::on_message(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer data) {
    with_connection(data, [&](CallbackContext& ctx) {
        auto it = ctx.client->connections_.find(ctx.id);
        if (it == ctx.client->connections_.end() || it->second->ended) return;
        Json d = Json::object();
        if (type == SOUP_WEBSOCKET_DATA_TEXT) {
            gsize n = 0;
            const char* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
            d["type"] = "Text";
            d["data"] = std::string(p ? p : "", n);
        } else {
            d["type"] = "Binary";
            d["data"] = base64_json(bytes);
        }
        it->second->sink(d);
    });
}

// The pong payload is delivered as base64, under the same `ended` gate as messages.
void Client::on_pong(SoupWebsocketConnection*, GBytes* bytes, gpointer data) {
    with_connection(data, [&](CallbackContext& ctx) {
        auto it = ctx.client->connections_.find(ctx.id);
        if (it == ctx.client->connections_.end() || it->second->ended) return;
        Json d = Json::object();
        d["type"] = "Pong";
        d["data"] = base64_json(bytes);
        it->second->sink(d);
    });
}

// Keeps only the first error text and delivers nothing itself; `on_closed` reports it. This
// applies even after `ended` is set.
void Client::on_error(SoupWebsocketConnection*, GError* error, gpointer data) {
    with_connection(data, [&](CallbackContext& ctx) {
        auto it = ctx.client->connections_.find(ctx.id);
        if (it == ctx.client->connections_.end()) return;
        if (it->second->error.empty() && error) it->second->error = error->message;
    });
}

namespace {
// `SOUP_WEBSOCKET_CLOSE_NO_STATUS` maps to data null. Otherwise the code and reason are sent, with
// a null reason becoming "".
Json close_delivery(SoupWebsocketConnection* ws) {
    Json d = Json::object();
    d["type"] = "Close";
    gushort code = soup_websocket_connection_get_close_code(ws);
    if (code == SOUP_WEBSOCKET_CLOSE_NO_STATUS) {
        d["data"] = nullptr;
    } else {
        const char* reason = soup_websocket_connection_get_close_data(ws);
        d["data"] = Json{{"code", code}, {"reason", reason ? reason : ""}};
    }
    return d;
}
}  // namespace

void Client::on_closing(SoupWebsocketConnection* ws, gpointer data) {
    // A close frame from the peer is reported as soon as it is in, without
    // waiting for the TCP teardown.
    with_connection(data, [&](CallbackContext& ctx) {
        auto it = ctx.client->connections_.find(ctx.id);
        if (it == ctx.client->connections_.end() || it->second->ended) return;
        // A close code of 0 means no close frame has arrived, as when this side starts closing,
        // and that case is left to `on_closed`. A recorded error also waits for `on_closed`, so
        // the Error wins over the Close.
        if (soup_websocket_connection_get_close_code(ws) != 0 && it->second->error.empty())
            ctx.client->finish(*it->second, close_delivery(ws));
    });
}

// For a connection that is not yet ended, the final delivery is chosen in this order: a recorded
// error, then a received close code, then a "lost" Error.
void Client::on_closed(SoupWebsocketConnection* ws, gpointer data) {
    with_connection(data, [&](CallbackContext& ctx) {
        Client* self = ctx.client;
        auto it = self->connections_.find(ctx.id);
        if (it == self->connections_.end()) return;
        Connection& c = *it->second;
        if (!c.ended) {
            if (!c.error.empty())
                self->finish(c, Json{{"type", "Error"}, {"data", c.error}});
            else if (soup_websocket_connection_get_close_code(ws) != 0)
                self->finish(c, close_delivery(ws));
            else
                self->finish(c, Json{{"type", "Error"}, {"data", "WebSocket connection lost without a close frame"}});
        }
        // Released outside the signal emission that is still using it.
        auto* later = new CallbackContext{self->alive_, self, ctx.id};
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                // `drop` runs the `Connection` destructor, which disconnects the handlers and
                // unrefs `ws`.
                with_connection(p, [](CallbackContext& c) { c.client->drop(c.id); });
                return G_SOURCE_REMOVE;
            },
            later, [](gpointer p) { delete static_cast<CallbackContext*>(p); });
    });
}

// `ended` is set before the sink runs, so a sink that re-enters, for example to send, sees the
// connection as ended.
void Client::finish(Connection& c, Json delivery) {
    c.ended = true;
    c.sink(delivery);
}

// Erasing an id that is absent does nothing.
void Client::drop(std::uint64_t id) { connections_.erase(id); }

// Unknown ids, ids owned by another window, ended connections and connections in any state but
// open all return the same "not open" text.
std::optional<std::string> Client::send(std::uint64_t id, const Outgoing& m, const std::string& owner) {
    auto it = connections_.find(id);
    const std::string not_open = "WebSocket connection " + std::to_string(id) + " is not open";
    if (it == connections_.end() || it->second->owner != owner) return not_open;
    Connection& c = *it->second;
    if (c.ended || soup_websocket_connection_get_state(c.ws) != SOUP_WEBSOCKET_STATE_OPEN) return not_open;
    switch (m.kind) {
        case Outgoing::Kind::Text: {
            // `g_bytes_new` copies the text, so the reference can be dropped right after queuing.
            GBytes* b = g_bytes_new(m.text.data(), m.text.size());
            soup_websocket_connection_send_message(c.ws, SOUP_WEBSOCKET_DATA_TEXT, b);
            g_bytes_unref(b);
            return std::nullopt;
        }
        case Outgoing::Kind::Binary: {
            GBytes* b = g_bytes_new(m.bytes.data(), m.bytes.size());
            soup_websocket_connection_send_message(c.ws, SOUP_WEBSOCKET_DATA_BINARY, b);
            g_bytes_unref(b);
            return std::nullopt;
        }
        case Outgoing::Kind::Close:
            // The page has let go: nothing more is delivered for this connection.
            c.ended = true;
            if (m.close) soup_websocket_connection_close(c.ws, m.close->first, m.close->second.c_str());
            else soup_websocket_connection_close(c.ws, SOUP_WEBSOCKET_CLOSE_NO_STATUS, nullptr);
            return std::nullopt;
        // These kinds pass `parse_message` but are always refused here.
        case Outgoing::Kind::Ping:
        case Outgoing::Kind::Pong:
            return std::string("WebSocket Ping and Pong frames are answered by the host and cannot be sent");
    }
    return not_open;
}

// Pending handshakes are marked abandoned and cancelled, so `done` still runs later with an error.
// Open connections are marked ended and closed with `code` and `reason`, but stay in
// `connections_` until `on_closed` schedules `drop`.
void Client::close_owner(const std::string& owner, std::uint16_t code, const char* reason) {
    for (auto& [_, p] : pending_) {
        if (p->owner != owner) continue;
        p->abandoned = true;
        g_cancellable_cancel(p->cancel);
    }
    for (auto& [_, c] : connections_) {
        if (c->owner != owner) continue;
        c->ended = true;
        if (soup_websocket_connection_get_state(c->ws) == SOUP_WEBSOCKET_STATE_OPEN)
            soup_websocket_connection_close(c->ws, code, reason);
    }
}

}  // namespace pondle::platform::websocket
