// WebSocket client connections on libsoup, driven by the GLib main loop.
// Knows nothing of windows: every connection reports to a sink, and the
// facility layer turns the sink into a page channel.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <libsoup/soup.h>

#include "core/ipc.hpp"

namespace pondle::platform::websocket {

using ipc::Bytes;
using ipc::Json;

// Deliveries, one JSON object each, in arrival order:
//   {"type":"Text","data":"..."}
//   {"type":"Binary","data":{"$base64":"..."}}
//   {"type":"Pong","data":{"$base64":"..."}}
//   {"type":"Close","data":{"code":1000,"reason":"..."}}  or  {"type":"Close","data":null}
//   {"type":"Error","data":"<error text>"}
// A Close or an Error is the last delivery of a connection. A link that
// drops without a close frame ends with an Error. Nothing is delivered once
// the owner has started closing the connection itself.
using Sink = std::function<void(const Json& delivery)>;

struct ConnectOptions {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> protocols;
};

// One outgoing frame as the page describes it.
struct Outgoing {
    enum class Kind { Text, Binary, Close, Ping, Pong } kind = Kind::Text;
    std::string text;
    Bytes bytes;
    std::optional<std::pair<std::uint16_t, std::string>> close;  // none: a close frame without payload
};

// Reads {url?, config: {headers: [[k,v],...] | {k:v}, protocols?: [...]}} into
// options; "sec-websocket-protocol" headers become subprotocols. nullopt + error text when malformed.
std::optional<ConnectOptions> parse_connect(const Json& args, std::string* error);

// Reads {type, data} (data of Binary/Ping/Pong: bytes placeholder, number array or {"$base64"}).
std::optional<Outgoing> parse_message(const Json& message, const ipc::Request& request, std::string* error);

// A header value the way a browser would send it: Latin-1 bytes, no CR, LF or NUL.
std::optional<std::string> header_value_bytes(const std::string& utf8, std::string* error);
bool valid_header_name(const std::string& name);
// Headers as the page sends them, a map or a list of [name, value] pairs, in
// order. false: malformed; `error` gets `prefix` and what is wrong.
bool read_header_list(const Json& headers, const std::string& prefix, std::vector<std::pair<std::string, Json>>& out,
                      std::string* error);

inline constexpr std::uint64_t kMaxIncomingPayload = 1ull << 30;

class Client {
public:
    using ConnectDone = std::function<void(std::optional<std::uint64_t> id, const std::string& error)>;

    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts the handshake; `done` runs once on the main loop. The sink is
    // attached before `done` reports the id, so no early frame is missed.
    void connect(const ConnectOptions& options, std::string owner, Sink sink, ConnectDone done);

    // Queues one frame. Error text when the connection is unknown, not open
    // or the frame is not acceptable.
    std::optional<std::string> send(std::uint64_t id, const Outgoing& message, const std::string& owner);

    // Closes every connection (and pending handshake) of one owner, silently,
    // with the frame the page itself sends when it lets a connection go.
    void close_owner(const std::string& owner, std::uint16_t code = 1000, const char* reason = "Disconnected by client");

    std::size_t open_count() const { return connections_.size(); }

private:
    struct Connection;
    struct Pending;
    void on_connected(std::uint64_t id, GObject* source, GAsyncResult* result);
    static void on_message(SoupWebsocketConnection*, gint type, GBytes* data, gpointer self);
    static void on_pong(SoupWebsocketConnection*, GBytes* data, gpointer self);
    static void on_error(SoupWebsocketConnection*, GError* error, gpointer self);
    static void on_closing(SoupWebsocketConnection*, gpointer self);
    static void on_closed(SoupWebsocketConnection*, gpointer self);
    void finish(Connection& c, Json delivery);
    void drop(std::uint64_t id);

    SoupSession* session_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Pending>> pending_;
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::shared_ptr<bool> alive_;
};

}  // namespace pondle::platform::websocket
