/*
 * Tests the WebSocket client against a loopback libsoup server, all on the default GLib main
 * context. Server accepts on "/ws" and keeps a Peer for each connection with its handshake
 * headers, messages, pongs and close; on_open lets a test act inside the accept callback. Session
 * builds options with parse_connect, connects under an owner and keeps each delivery as JSON with
 * type and data. Outgoing messages pass parse_message, then client.send, which yields no value on
 * success and an error text otherwise.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <map>
#include <string>
#include <vector>

#include <libsoup/soup.h>

#include "loop.hpp"
#include "platform/websocket/client.hpp"

using namespace pondle::platform::websocket;
namespace ipc = pondle::ipc;
using pondle::testing::run_for;
using pondle::testing::run_until;

namespace {

// One accepted connection on the server side.
struct Peer {
    // The connection and socket each hold a reference taken in accepted and released in the Server
    // destructor; the socket lets Drops end the connection without a close frame.
    SoupWebsocketConnection* ws = nullptr;
    GSocket* socket = nullptr;
    std::map<std::string, std::string> request_headers;
    std::vector<std::pair<int, std::string>> received;  // (SoupWebsocketDataType, payload)
    int pongs = 0;
    bool closed = false;
    // Stays -1 until the closed signal fires.
    int close_code = -1;
    std::string close_reason;
};

// A loopback WebSocket server on "/ws" that offers the subprotocol "12.pondle" (or none).
class Server {
public:
    // Runs for each new connection, inside the handshake callback.
    std::function<void(Peer&)> on_open;

    // The protocol list is null-terminated, and passing nullptr instead offers no subprotocol at
    // all. Port 0 lets the kernel choose, and the real port is read back from the first listening
    // URI.
    explicit Server(bool offer_protocol = true) {
        server_ = soup_server_new(nullptr, nullptr);
        const char* protocols[] = {"12.pondle", nullptr};
        soup_server_add_websocket_handler(server_, "/ws", nullptr, offer_protocol ? const_cast<char**>(protocols) : nullptr,
                                          &Server::accepted, this, nullptr);
        GError* err = nullptr;
        EXPECT_TRUE(soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) << (err ? err->message : "");
        GSList* uris = soup_server_get_uris(server_);
        port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~Server() {
        for (auto& p : peers_) {
            // Handlers are disconnected by their Peer pointer before the reference is dropped, so
            // a signal emitted as the connection shuts down cannot reach a Peer that is being
            // freed.
            g_signal_handlers_disconnect_matched(p->ws, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, p.get());
            g_object_unref(p->ws);
            if (p->socket) g_object_unref(p->socket);
        }
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }

    std::string url(const std::string& path = "/ws") const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<std::unique_ptr<Peer>>& peers() { return peers_; }
    // The first accepted connection; at() throws if none has arrived yet, which is why tests wait
    // for peers() to fill first.
    Peer& peer() { return *peers_.at(0); }

private:
    static void accepted(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* ws, gpointer data) {
        auto* self = static_cast<Server*>(data);
        auto peer = std::make_unique<Peer>();
        // Own references, because the connection and socket are used long after this callback
        // returns.
        peer->ws = WEBSOCKET_REF(ws);
        if (GSocket* s = soup_server_message_get_socket(msg)) peer->socket = G_SOCKET(g_object_ref(s));
        soup_message_headers_foreach(
            soup_server_message_get_request_headers(msg),
            [](const char* name, const char* value, gpointer out) {
                (*static_cast<std::map<std::string, std::string>*>(out))[g_ascii_strdown(name, -1)] = value;
            },
            &peer->request_headers);
        // Raised to 1 GiB so the 1 MiB frames of BigFrames are taken.
        soup_websocket_connection_set_max_incoming_payload_size(ws, 1u << 30);
        // Peers sit behind unique_ptr, so this address stays valid as peers_ grows and can serve
        // as the signal user data.
        Peer* p = peer.get();
        // The unary + turns each captureless lambda into a plain function pointer for G_CALLBACK;
        // an empty payload may give null data, hence the guard.
        g_signal_connect(ws, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* b, gpointer d) {
                             gsize n = 0;
                             auto* bytes = static_cast<const char*>(g_bytes_get_data(b, &n));
                             static_cast<Peer*>(d)->received.emplace_back(type, std::string(bytes ? bytes : "", n));
                         }),
                         p);
        g_signal_connect(ws, "pong", G_CALLBACK(+[](SoupWebsocketConnection*, GBytes*, gpointer d) { ++static_cast<Peer*>(d)->pongs; }), p);
        g_signal_connect(ws, "closed", G_CALLBACK(+[](SoupWebsocketConnection* c, gpointer d) {
                             auto* peer = static_cast<Peer*>(d);
                             peer->closed = true;
                             peer->close_code = soup_websocket_connection_get_close_code(c);
                             const char* r = soup_websocket_connection_get_close_data(c);
                             peer->close_reason = r ? r : "";
                         }),
                         p);
        // Stored before on_open runs, so peers() already lists the connection inside that hook.
        self->peers_.push_back(std::move(peer));
        if (self->on_open) self->on_open(*p);
    }
    static SoupWebsocketConnection* WEBSOCKET_REF(SoupWebsocketConnection* ws) {
        return SOUP_WEBSOCKET_CONNECTION(g_object_ref(ws));
    }

    SoupServer* server_ = nullptr;
    int port_ = 0;
    std::vector<std::unique_ptr<Peer>> peers_;
};

// The client side of one test: deliveries in order, the connect outcome.
struct Session {
    Client client;
    std::vector<Json> deliveries;
    std::optional<std::uint64_t> id;
    std::string error;
    bool done = false;

    // Wraps url and config the way parse_connect expects; done is cleared so a second connect
    // waits afresh, and the call blocks until the outcome callback runs, returning whether an id
    // came back.
    bool connect(const std::string& url, const Json& config = Json::object(), const std::string& owner = "main") {
        std::string perr;
        auto options = parse_connect(Json{{"url", url}, {"config", config}}, &perr);
        EXPECT_TRUE(options) << perr;
        if (!options) return false;
        done = false;
        client.connect(*options, owner, [this](const Json& d) { deliveries.push_back(d); },
                       [this](std::optional<std::uint64_t> i, const std::string& e) {
                           id = i;
                           error = e;
                           done = true;
                       });
        EXPECT_TRUE(run_until([&] { return done; })) << "connect never finished";
        return id.has_value();
    }
    // Placeholders resolve against req's buffers, and a parse failure comes back as the error
    // without reaching the client. Otherwise client.send's own result is returned, no value
    // meaning sent. It dereferences id, so it needs a successful connect.
    std::optional<std::string> send(const Json& message, const std::string& owner = "main", ipc::Request req = {}) {
        std::string err;
        auto m = parse_message(message, req, &err);
        if (!m) return err;
        return client.send(*id, *m, owner);
    }
    // A Close or Error delivery marks the end of the stream, so tests can wait on it.
    bool ended() const {
        return !deliveries.empty() && (deliveries.back()["type"] == "Close" || deliveries.back()["type"] == "Error");
    }
};

// Binary deliveries carry their bytes as {"$base64": text}.
std::string b64decode(const Json& d) {
    gsize n = 0;
    guchar* raw = g_base64_decode(d.at("$base64").get<std::string>().c_str(), &n);
    std::string out(reinterpret_cast<char*>(raw), n);
    g_free(raw);
    return out;
}

// Binding to port 0 and closing at once gives a loopback port with nothing listening.
int unused_port() {
    GSocket* s = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
    GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* a = g_inet_socket_address_new(lo, 0);
    g_socket_bind(s, a, TRUE, nullptr);
    GSocketAddress* bound = g_socket_get_local_address(s, nullptr);
    int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_object_unref(a);
    g_object_unref(lo);
    g_socket_close(s, nullptr);
    g_object_unref(s);
    return port;
}

}  // namespace

// --- handshake -----------------------------------------------------------

struct HeaderForm {
    const char* name;
    Json config;
};

class HandshakeForms : public ::testing::TestWithParam<HeaderForm> {};

// The server lowercases header names, so these lookups match whatever case each form used.
TEST_P(HandshakeForms, HeadersAndSubprotocolReachTheServer) {
    Server server;
    Session s;
    ASSERT_TRUE(s.connect(server.url(), GetParam().config)) << s.error;
    ASSERT_TRUE(run_until([&] { return !server.peers().empty(); }));
    auto& h = server.peer().request_headers;
    EXPECT_EQ(h["x-self-id"], "10001");
    EXPECT_EQ(h["authorization"], "Bearer token");
    EXPECT_EQ(h["sec-websocket-protocol"], "12.pondle");
}

// The third form gives the subprotocol both as a header and in protocols, and the server must
// still see the single value "12.pondle", not a repeated list.
INSTANTIATE_TEST_SUITE_P(
    Forms, HandshakeForms,
    ::testing::Values(
        HeaderForm{"pairs_with_protocol_header",
                   {{"headers", Json::array({{"x-self-id", "10001"}, {"authorization", "Bearer token"}, {"sec-websocket-protocol", "12.pondle"}})}}},
        HeaderForm{"map_with_protocol_list",
                   {{"headers", {{"X-Self-ID", "10001"}, {"Authorization", "Bearer token"}}}, {"protocols", {"12.pondle"}}}},
        HeaderForm{"both_forms_deduplicated",
                   {{"headers", {{"x-self-id", "10001"}, {"authorization", "Bearer token"}, {"Sec-WebSocket-Protocol", "12.pondle"}}},
                    {"protocols", {"12.pondle"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocketClient, ConnectsWithoutASubprotocolOnEitherSide) {
    Server server;
    // The server offers "12.pondle" here, but the client asks for none and the handshake must
    // still succeed.
    Session s;
    EXPECT_TRUE(s.connect(server.url(), {{"headers", {{"x-self-id", "1"}}}})) << s.error;
}

TEST(WebSocketClient, AServerThatIgnoresTheSubprotocolIsAccepted) {
    // Most bot frameworks answer the handshake without choosing one.
    Server server(false);
    Session s;
    EXPECT_TRUE(s.connect(server.url(), {{"protocols", {"12.pondle"}}})) << s.error;
    ASSERT_TRUE(run_until([&] { return !server.peers().empty(); }));
    // The client still asks for the subprotocol; it just does not require the server to pick it.
    EXPECT_EQ(server.peer().request_headers["sec-websocket-protocol"], "12.pondle");
}

struct BadConnect {
    const char* name;
    Json config;
    const char* error_part;
};

class BadConnectArgs : public ::testing::TestWithParam<BadConnect> {};

TEST_P(BadConnectArgs, FailBeforeAnythingIsSent) {
    std::string err;
    // Port 1 is never contacted; these cases fail in parse_connect alone.
    auto o = parse_connect(Json{{"url", "ws://127.0.0.1:1/"}, {"config", GetParam().config}}, &err);
    EXPECT_FALSE(o);
    EXPECT_NE(err.find(GetParam().error_part), std::string::npos) << err;
}

// Header values must fit Latin-1 without line breaks, names may not contain spaces, handshake
// headers such as Upgrade are refused, and subprotocols may not contain spaces either.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadConnectArgs,
    ::testing::Values(BadConnect{"line_break", {{"headers", {{"x-a", "1\r\nx-b: 2"}}}}, "line breaks"},
                      BadConnect{"outside_latin1", {{"headers", {{"x-a", "中文"}}}}, "Latin-1"},
                      BadConnect{"bad_name", {{"headers", {{"x a", "1"}}}}, "invalid header name"},
                      BadConnect{"non_string_value", {{"headers", {{"x-a", 1}}}}, "expected a string"},
                      BadConnect{"handshake_header", {{"headers", {{"Upgrade", "h2c"}}}}, "not allowed"},
                      BadConnect{"bad_protocol", {{"protocols", {"a b"}}}, "subprotocol"},
                      BadConnect{"headers_not_pairs", {{"headers", {1, 2}}}, "pairs"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocketClient, Latin1HeaderValueIsSentAsOneBytePerCharacter) {
    std::string err;
    auto o = parse_connect(Json{{"url", "ws://h/"}, {"config", {{"headers", {{"x-name", "caf\u00e9"}}}}}}, &err);
    ASSERT_TRUE(o) << err;
    ASSERT_EQ(o->headers.size(), 1u);
    EXPECT_EQ(o->headers[0].second, std::string("caf\xe9"));
}

TEST(WebSocketClient, UnreachablePortReportsAnError) {
    Session s;
    EXPECT_FALSE(s.connect("ws://127.0.0.1:" + std::to_string(unused_port()) + "/ws"));
    EXPECT_FALSE(s.error.empty());
    // No delivery may come from a connection that never opened.
    EXPECT_TRUE(s.deliveries.empty());
}

TEST(WebSocketClient, RefusedHandshakeNamesTheStatus) {
    Server server;
    Session s;
    // The server has no handler there and answers the upgrade with 404, which the error must name.
    EXPECT_FALSE(s.connect(server.url("/nothing-here")));
    EXPECT_NE(s.error.find("HTTP 404"), std::string::npos) << s.error;
}

TEST(WebSocketClient, RejectsUrlsThatAreNotWebSocketOrHttp) {
    Session s;
    // Only WebSocket or HTTP schemes are taken; others are refused with "not supported".
    EXPECT_FALSE(s.connect("ftp://127.0.0.1/ws"));
    EXPECT_NE(s.error.find("not supported"), std::string::npos) << s.error;
}

// --- deliveries ----------------------------------------------------------

TEST(WebSocketClient, FramesSentRightAfterTheHandshakeArriveInOrder) {
    Server server;
    // Runs inside the accept callback, so all 200 frames go out before the client has reported its
    // id; they must still arrive in order, odd ones as text and even ones as binary.
    server.on_open = [](Peer& p) {
        for (int i = 0; i < 200; ++i) {
            std::string t = "frame " + std::to_string(i);
            if (i % 2) soup_websocket_connection_send_text(p.ws, t.c_str());
            else soup_websocket_connection_send_binary(p.ws, t.data(), t.size());
        }
    };
    Session s;
    ASSERT_TRUE(s.connect(server.url())) << s.error;
    ASSERT_TRUE(run_until([&] { return s.deliveries.size() >= 200; })) << s.deliveries.size();
    for (int i = 0; i < 200; ++i) {
        const Json& d = s.deliveries[i];
        std::string expect = "frame " + std::to_string(i);
        if (i % 2) {
            EXPECT_EQ(d["type"], "Text");
            EXPECT_EQ(d["data"], expect);
        } else {
            EXPECT_EQ(d["type"], "Binary");
            EXPECT_EQ(b64decode(d["data"]), expect);
        }
    }
}

struct BigFrame {
    const char* name;
    bool binary;
};

class BigFrames : public ::testing::TestWithParam<BigFrame> {};

TEST_P(BigFrames, OneMebibyteCrossesBothWaysIntact) {
    Server server;
    Session s;
    ASSERT_TRUE(s.connect(server.url())) << s.error;
    ASSERT_TRUE(run_until([&] { return !server.peers().empty(); }));

    std::string payload(1u << 20, '\0');
    // Binary uses arbitrary bytes including NULs, while text uses letters so it stays valid UTF-8.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = GetParam().binary ? char(i * 7 + i / 251) : char('a' + i % 26);
    ipc::Request req;
    Json message;
    if (GetParam().binary) {
        // Binary data goes by placeholder, {"$bytes": 0} naming buffer 0 of req.
        req.buffers.emplace_back(payload.begin(), payload.end());
        message = {{"type", "Binary"}, {"data", {{"$bytes", 0u}}}};
    } else {
        message = {{"type", "Text"}, {"data", payload}};
    }
    EXPECT_EQ(s.send(message, "main", req), std::nullopt);
    Peer& peer = server.peer();
    ASSERT_TRUE(run_until([&] { return !peer.received.empty(); }));
    EXPECT_EQ(peer.received[0].first, GetParam().binary ? SOUP_WEBSOCKET_DATA_BINARY : SOUP_WEBSOCKET_DATA_TEXT);
    // EXPECT_TRUE on == avoids printing a mebibyte on failure.
    EXPECT_TRUE(peer.received[0].second == payload);

    // The server sends the same payload back, checking the incoming direction at full size.
    GBytes* b = g_bytes_new(payload.data(), payload.size());
    soup_websocket_connection_send_message(peer.ws, GetParam().binary ? SOUP_WEBSOCKET_DATA_BINARY : SOUP_WEBSOCKET_DATA_TEXT, b);
    g_bytes_unref(b);
    ASSERT_TRUE(run_until([&] { return !s.deliveries.empty(); }));
    const Json& d = s.deliveries[0];
    ASSERT_EQ(d["type"], GetParam().binary ? "Binary" : "Text");
    std::string got = GetParam().binary ? b64decode(d["data"]) : d["data"].get<std::string>();
    EXPECT_TRUE(got == payload) << "size " << got.size();
}

INSTANTIATE_TEST_SUITE_P(Kinds, BigFrames, ::testing::Values(BigFrame{"text", false}, BigFrame{"binary", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocketClient, AnswersPings) {
    Server server;
    // A keepalive interval of 1 s makes the server ping every second; a pong within 4 s shows the
    // client answered, and the connection must not have ended.
    server.on_open = [](Peer& p) { soup_websocket_connection_set_keepalive_interval(p.ws, 1); };
    Session s;
    ASSERT_TRUE(s.connect(server.url())) << s.error;
    ASSERT_TRUE(run_until([&] { return !server.peers().empty() && server.peer().pongs > 0; }, 4000));
    EXPECT_FALSE(s.ended());
}

// --- closing -------------------------------------------------------------

struct PeerClose {
    const char* name;
    int code;  // 1005: a close frame without payload
    const char* reason;
    Json expect;
};

class PeerCloses : public ::testing::TestWithParam<PeerClose> {};

TEST_P(PeerCloses, CloseFrameIsTheLastDelivery) {
    Server server;
    Session s;
    ASSERT_TRUE(s.connect(server.url())) << s.error;
    ASSERT_TRUE(run_until([&] { return !server.peers().empty(); }));
    soup_websocket_connection_send_text(server.peer().ws, "before");
    // "before" is sent ahead of the close and must be delivered first.
    soup_websocket_connection_close(server.peer().ws, GetParam().code, GetParam().reason);
    ASSERT_TRUE(run_until([&] { return s.ended(); }));
    // Waiting 100 ms more shows that nothing follows the Close delivery.
    run_for(100);
    ASSERT_EQ(s.deliveries.size(), 2u) << Json(s.deliveries).dump();
    EXPECT_EQ(s.deliveries[0]["data"], "before");
    EXPECT_EQ(s.deliveries[1], (Json{{"type", "Close"}, {"data", GetParam().expect}}));
    // After a peer close the connection must leave open_count.
    EXPECT_TRUE(run_until([&] { return s.client.open_count() == 0; }));
}

// A missing reason is delivered as an empty string, a UTF-8 reason unchanged, and a close frame
// without payload as null data.
INSTANTIATE_TEST_SUITE_P(
    Codes, PeerCloses,
    ::testing::Values(PeerClose{"normal", 1000, "bye", {{"code", 1000}, {"reason", "bye"}}},
                      PeerClose{"going_away_no_reason", 1001, nullptr, {{"code", 1001}, {"reason", ""}}},
                      PeerClose{"application_code_utf8", 4001, "再见", {{"code", 4001}, {"reason", "再见"}}},
                      PeerClose{"no_payload", SOUP_WEBSOCKET_CLOSE_NO_STATUS, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct OwnClose {
    const char* name;
    Json data;
    int server_code;
    const char* server_reason;
};

class OwnCloses : public ::testing::TestWithParam<OwnClose> {};

TEST_P(OwnCloses, ReachTheServerAndEndDeliveries) {
    Server server;
    Session s;
    ASSERT_TRUE(s.connect(server.url())) << s.error;
    ASSERT_TRUE(run_until([&] { return !server.peers().empty(); }));
    // Sending Close through send starts the closing handshake; the text the server sends
    // afterwards must not be delivered, and the own close yields no Close delivery either.
    EXPECT_EQ(s.send({{"type", "Close"}, {"data", GetParam().data}}), std::nullopt);
    soup_websocket_connection_send_text(server.peer().ws, "late");
    ASSERT_TRUE(run_until([&] { return server.peer().closed; }));
    EXPECT_EQ(server.peer().close_code, GetParam().server_code);
    EXPECT_EQ(server.peer().close_reason, GetParam().server_reason);
    run_for(100);
    EXPECT_TRUE(s.deliveries.empty()) << Json(s.deliveries).dump();
    // After closing, sends are refused.
    EXPECT_NE(s.send({{"type", "Text"}, {"data", "x"}}), std::nullopt);
}

// Null data closes with no payload, which the server sees as 1005 with an empty reason; a code
// alone gives an empty reason.
INSTANTIATE_TEST_SUITE_P(
    Codes, OwnCloses,
    ::testing::Values(OwnClose{"disconnected_by_client", {{"code", 1000}, {"reason", "Disconnected by client"}}, 1000,
                               "Disconnected by client"},
                      OwnClose{"application_code", {{"code", 4000}}, 4000, ""},
                      OwnClose{"no_payload", nullptr, SOUP_WEBSOCKET_CLOSE_NO_STATUS, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct Drop {
    const char* name;
    bool reset;
};

class Drops : public ::testing::TestWithParam<Drop> {};

TEST_P(Drops, ConnectionLostWithoutCloseFrameIsReported) {
    Server server;
    Session s;
    ASSERT_TRUE(s.connect(server.url())) << s.error;
    ASSERT_TRUE(run_until([&] { return !server.peers().empty(); }));
    GSocket* sock = server.peer().socket;
    ASSERT_NE(sock, nullptr);
    // SO_LINGER on with a zero timeout makes close send a reset instead of a FIN.
    if (GetParam().reset) {
        // A killed peer: the kernel answers with a reset.
        struct linger l {1, 0};
        setsockopt(g_socket_get_fd(sock), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        g_socket_close(sock, nullptr);
    } else {
        // Shutting down both directions sends a FIN without any close frame.
        g_socket_shutdown(sock, TRUE, TRUE, nullptr);
    }
    ASSERT_TRUE(run_until([&] { return s.ended(); }));
    run_for(100);
    // Exactly one Error delivery with a non-empty text, after which sends fail and no connection
    // stays open.
    ASSERT_EQ(s.deliveries.size(), 1u) << Json(s.deliveries).dump();
    EXPECT_EQ(s.deliveries[0]["type"], "Error");
    EXPECT_FALSE(s.deliveries[0]["data"].get<std::string>().empty());
    EXPECT_NE(s.send({{"type", "Text"}, {"data", "x"}}), std::nullopt);
    EXPECT_TRUE(run_until([&] { return s.client.open_count() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Drops, ::testing::Values(Drop{"fin", false}, Drop{"reset", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocketClient, ClosingAnOwnerClosesOnlyItsConnections) {
    Server server;
    Session a, b;
    ASSERT_TRUE(a.connect(server.url(), Json::object(), "main")) << a.error;
    ASSERT_TRUE(b.connect(server.url(), Json::object(), "other")) << b.error;
    ASSERT_TRUE(run_until([&] { return server.peers().size() == 2; }));
    // Each Session has its own Client, so b's client holds no "main" connection and
    // close_owner("main") there must leave b's connection open.
    a.client.close_owner("main");
    b.client.close_owner("main");
    // peers()[0] is a's connection because each connect waits for its outcome before the next
    // starts.
    ASSERT_TRUE(run_until([&] { return server.peers()[0]->closed; }));
    // The frame a page sends when it lets a connection go.
    EXPECT_EQ(server.peers()[0]->close_code, SOUP_WEBSOCKET_CLOSE_NORMAL);
    EXPECT_EQ(server.peers()[0]->close_reason, "Disconnected by client");
    EXPECT_FALSE(server.peers()[1]->closed);
    // Closing by owner delivers nothing to that owner.
    EXPECT_TRUE(a.deliveries.empty());
    EXPECT_EQ(b.send({{"type", "Text"}, {"data", "still here"}}, "other"), std::nullopt);
    ASSERT_TRUE(run_until([&] { return !server.peers()[1]->received.empty(); }));
}

TEST(WebSocketClient, ConnectionsAnswerOnlyTheirOwner) {
    Server server;
    Session s;
    ASSERT_TRUE(s.connect(server.url(), Json::object(), "main")) << s.error;
    // A connection owned by "main" cannot be used by "about", whose send fails.
    auto err = s.send({{"type", "Text"}, {"data", "x"}}, "about");
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("is not open"), std::string::npos);
}

// --- outgoing messages ---------------------------------------------------

struct BadMessage {
    const char* name;
    Json message;
    const char* error_part;
};

class BadMessages : public ::testing::TestWithParam<BadMessage> {};

TEST_P(BadMessages, AreRefusedWithAClearError) {
    std::string err;
    EXPECT_FALSE(parse_message(GetParam().message, {}, &err));
    EXPECT_NE(err.find(GetParam().error_part), std::string::npos) << err;
}

// Codes 1005 and 1006 are reserved and must not be sent, and valid codes run from 1000 to 4999. A
// 124-byte reason is too long because a close frame's payload holds at most 125 bytes, two of them
// the code, which leaves 123.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadMessages,
    ::testing::Values(BadMessage{"reserved_1005", {{"type", "Close"}, {"data", {{"code", 1005}, {"reason", ""}}}}, "close code"},
                      BadMessage{"reserved_1006", {{"type", "Close"}, {"data", {{"code", 1006}}}}, "close code"},
                      BadMessage{"below_1000", {{"type", "Close"}, {"data", {{"code", 999}}}}, "close code"},
                      BadMessage{"above_4999", {{"type", "Close"}, {"data", {{"code", 5000}}}}, "close code"},
                      BadMessage{"reason_too_long", {{"type", "Close"}, {"data", {{"code", 1000}, {"reason", std::string(124, 'r')}}}},
                                 "too long"},
                      BadMessage{"text_not_string", {{"type", "Text"}, {"data", 5}}, "string"},
                      BadMessage{"byte_out_of_range", {{"type", "Binary"}, {"data", {1, 256}}}, "0 to 255"},
                      BadMessage{"unknown_type", {{"type", "Frame"}, {"data", ""}}, "unknown"},
                      BadMessage{"no_type", {{"data", ""}}, "{type, data}"},
                      BadMessage{"bad_base64", {{"type", "Binary"}, {"data", {{"$base64", "QQ"}}}}, "invalid byte array"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocketClient, BinaryAcceptsNumberArraysPlaceholdersAndBase64) {
    std::string err;
    ipc::Request req;
    req.buffers.push_back({9, 8, 7});
    auto a = parse_message({{"type", "Binary"}, {"data", {1, 2, 255}}}, req, &err);
    auto b = parse_message({{"type", "Binary"}, {"data", {{"$bytes", 0u}}}}, req, &err);
    auto c = parse_message({{"type", "Binary"}, {"data", {{"$base64", "AQL/"}}}}, req, &err);
    // An empty $base64 string is valid and gives no bytes.
    auto e = parse_message({{"type", "Binary"}, {"data", {{"$base64", ""}}}}, req, &err);
    ASSERT_TRUE(a && b && c && e) << err;
    EXPECT_EQ(a->bytes, (Bytes{1, 2, 255}));
    EXPECT_EQ(b->bytes, (Bytes{9, 8, 7}));
    EXPECT_EQ(c->bytes, (Bytes{1, 2, 255}));
    EXPECT_TRUE(e->bytes.empty());
}

TEST(WebSocketClient, PingsFromThePageAreRefusedNotDropped) {
    Server server;
    Session s;
    ASSERT_TRUE(s.connect(server.url())) << s.error;
    // A Ping from the page is answered with an error, yet the connection stays usable for the Text
    // that follows.
    EXPECT_TRUE(s.send({{"type", "Ping"}, {"data", {1}}}));
    EXPECT_EQ(s.send({{"type", "Text"}, {"data", "after"}}), std::nullopt);
}
