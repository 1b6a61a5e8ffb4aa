/*
 * Tests the HTTP client against a loopback libsoup server that runs on the default GLib main
 * context. parse_client_config checks a request config and fetch registers it under an owner name.
 * The request is then answered through send, which reports the response head, and read_body, which
 * reports the body; the tests wait for both callbacks with run_until. Server routes by path to an
 * echo, a redirect chain, a large body or a message that never gets an answer, and Session wraps
 * the fetch, send and read_body calls for one client. The later parameter tables check URL scope,
 * glob matching and config refusals without any network.
 */
#include <gtest/gtest.h>

#include <string>

#include <libsoup/soup.h>

#include "../websocket/loop.hpp"
#include "context/permissions.hpp"
#include "platform/http/client.hpp"

using namespace pondle::platform::http;
namespace ipc = pondle::ipc;
using pondle::testing::run_until;

namespace {

// Loopback HTTP server:
//   /echo          201 "Created", body = JSON {method, headers, body}, header X-Reply: yes
//   /redirect/N    302 to /redirect/N-1; /redirect/0 answers 200 "done"
//   /big           1 MiB body
//   /stall         never answers
class Server {
public:
    // Port 0 lets the kernel choose a free port, which is then read back from the first URI the
    // server listens on; the handler is registered for every path and does its own routing.
    Server() {
        server_ = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(server_, nullptr, &Server::handle, this, nullptr);
        GError* err = nullptr;
        // EXPECT rather than ASSERT because a constructor cannot return from the test; the error
        // text is streamed when listening fails.
        EXPECT_TRUE(soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) << (err ? err->message : "");
        GSList* uris = soup_server_get_uris(server_);
        port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    // Disconnecting first closes the listening sockets and open connections, and only then is the
    // server reference dropped.
    ~Server() {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    // The same string serves as the request URL and as the expected final URL in ResponseHead
    // checks, so both sides must build it alike.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // Produces 1 MiB (1 << 20 bytes) that both /big and the tests build the same way; the slowly
    // growing i / 977 term keeps the pattern from repeating every 256 bytes, so a shifted or
    // repeated chunk fails the comparison.
    static std::string big_body() {
        std::string b(1u << 20, '\0');
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = char(i * 31 + i / 977);
        return b;
    }

private:
    // Routes on the exact request path, and any other path answers 404 "missing". The respond
    // helper copies the body (SOUP_MEMORY_COPY) because the strings passed to it are temporaries
    // that die when the handler returns.
    static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer) {
        std::string p = path;
        auto respond = [&](guint status, const std::string& body, const char* type = "text/plain") {
            soup_server_message_set_status(msg, status, nullptr);
            soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
        };
        if (p == "/echo") {
            ipc::Json headers = ipc::Json::object();
            // Header names are lowercased into the JSON object so tests can look them up whatever
            // case the client used; a repeated name keeps the last value.
            soup_message_headers_foreach(
                soup_server_message_get_request_headers(msg),
                [](const char* n, const char* v, gpointer out) { (*static_cast<ipc::Json*>(out))[g_ascii_strdown(n, -1)] = v; },
                &headers);
            SoupMessageBody* body = soup_server_message_get_request_body(msg);
            // Flattening yields the whole request body as one buffer; for an empty body the data
            // pointer may be null, hence the guard, with n staying 0.
            GBytes* all = soup_message_body_flatten(body);
            gsize n = 0;
            auto* data = static_cast<const char*>(g_bytes_get_data(all, &n));
            ipc::Json echo{{"method", soup_server_message_get_method(msg)},
                           {"headers", headers},
                           {"body", std::string(data ? data : "", n)}};
            g_bytes_unref(all);
            // A response header the tests read back through header() to show that response headers
            // reach ResponseHead.
            soup_message_headers_append(soup_server_message_get_response_headers(msg), "X-Reply", "yes");
            respond(SOUP_STATUS_CREATED, echo.dump(), "application/json");
        } else if (p.starts_with("/redirect/")) {
            // 10 is the length of "/redirect/", so "/redirect/3" gives n = 3 and is answered with
            // a 302 to "/redirect/2"; reaching 0 from N takes N redirects.
            int n = std::stoi(p.substr(10));
            if (n == 0) return respond(SOUP_STATUS_OK, "done");
            // The Location is a relative path, so the client has to resolve it against the current
            // URL.
            soup_server_message_set_redirect(msg, SOUP_STATUS_FOUND, ("/redirect/" + std::to_string(n - 1)).c_str());
        } else if (p == "/big") {
            respond(SOUP_STATUS_OK, big_body(), "application/octet-stream");
        } else if (p == "/stall") {
            // Pausing holds the message with no response at all, which the cancel and
            // connect-timeout tests rely on.
            soup_server_message_pause(msg);
        } else {
            respond(SOUP_STATUS_NOT_FOUND, "missing");
        }
    }

    SoupServer* server_ = nullptr;
    int port_ = 0;
};

// Collects one callback's result; run_until waits on done, and either head or body is set on
// success while error carries the failure text.
struct Outcome {
    bool done = false;
    std::optional<ResponseHead> head;
    std::optional<ipc::Bytes> body;
    std::string error;
};

// fetch + fetch_send (+ fetch_read_body) as the facility runs them.
struct Session {
    Client client;

    // Parses with an empty request (no buffers for placeholders) and fetches under owner "main"; a
    // refused fetch returns 0, which tests assert against, and the error text is copied to *error
    // when asked for.
    std::uint64_t start(const ipc::Json& config, std::string* error = nullptr) {
        std::string err;
        auto c = parse_client_config(config, {}, &err);
        EXPECT_TRUE(c) << err;
        auto rid = client.fetch(*c, "main", &err);
        if (error) *error = err;
        return rid.value_or(0);
    }
    // Sends as owner, which may differ from the fetching owner to test owner checks, and blocks in
    // run_until until the callback has filled o, so the captured reference is awaited while it is
    // alive.
    Outcome head(std::uint64_t rid, const std::string& owner = "main") {
        Outcome o;
        client.send(rid, owner, [&](std::optional<ResponseHead> h, const std::string& e) {
            o.head = std::move(h);
            o.error = e;
            o.done = true;
        });
        EXPECT_TRUE(run_until([&] { return o.done; }));
        return o;
    }
    Outcome body(std::uint64_t rid) {
        Outcome o;
        client.read_body(rid, "main", [&](std::optional<ipc::Bytes> b, const std::string& e) {
            o.body = std::move(b);
            o.error = e;
            o.done = true;
        });
        EXPECT_TRUE(run_until([&] { return o.done; }));
        return o;
    }
};

std::string text(const ipc::Bytes& b) { return std::string(b.begin(), b.end()); }

// Case-insensitive lookup by name; an absent header yields an empty string, so an equality check
// fails instead of throwing.
std::string header(const ResponseHead& h, const std::string& name) {
    for (auto& [k, v] : h.headers)
        if (g_ascii_strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

}  // namespace

// The method is given in lower case and the server must see POST; after the body is read the
// client must keep no active request.
TEST(HttpClient, FetchCarriesMethodHeadersAndBodyAndReportsTheResponse) {
    Server server;
    Session s;
    auto rid = s.start({{"method", "post"},
                        {"url", server.url("/echo")},
                        {"headers", {{"X-Test", "42"}, {"Content-Type", "text/plain"}}},
                        {"data", "hello body"}});
    ASSERT_NE(rid, 0u);
    auto h = s.head(rid);
    ASSERT_TRUE(h.head) << h.error;
    EXPECT_EQ(h.head->status, 201u);
    EXPECT_EQ(h.head->status_text, "Created");
    EXPECT_EQ(h.head->url, server.url("/echo"));
    EXPECT_EQ(header(*h.head, "x-reply"), "yes");
    auto b = s.body(rid);
    ASSERT_TRUE(b.body) << b.error;
    auto echo = ipc::Json::parse(text(*b.body));
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["headers"]["x-test"], "42");
    EXPECT_EQ(echo["headers"]["content-type"], "text/plain");
    EXPECT_EQ(echo["body"], "hello body");
    EXPECT_EQ(s.client.active_count(), 0u);
}

// read_body is called without send first and must still deliver the whole 1 MiB; EXPECT_TRUE on ==
// keeps a failure from printing a mebibyte of bytes.
TEST(HttpClient, BodyMayBeAskedForBeforeTheHeadArrives) {
    Server server;
    Session s;
    auto rid = s.start({{"url", server.url("/big")}});
    auto b = s.body(rid);
    ASSERT_TRUE(b.body) << b.error;
    EXPECT_TRUE(text(*b.body) == Server::big_body());
}

TEST(HttpClient, BytesBodyFromAPlaceholder) {
    Server server;
    Session s;
    ipc::Request req;
    // Buffer 0 of the request, which the {"$bytes": 0} placeholder in data refers to; its NUL
    // bytes show that a binary body is not cut short.
    req.buffers.push_back({0, 1, 2, 'x'});
    std::string err;
    auto c = parse_client_config({{"method", "PUT"}, {"url", server.url("/echo")}, {"data", {{"$bytes", 0u}}}}, req, &err);
    ASSERT_TRUE(c) << err;
    auto rid = s.client.fetch(*c, "main", &err);
    ASSERT_TRUE(rid) << err;
    auto b = s.body(*rid);
    ASSERT_TRUE(b.body) << b.error;
    // The expected string takes an explicit length of 4 because its literal starts with a NUL.
    EXPECT_EQ(ipc::Json::parse(text(*b.body))["body"], std::string("\0\1\2x", 4));
}

// max null leaves maxRedirections out of the config, and name becomes the test name.
struct Redirect {
    const char* name;
    int hops;
    ipc::Json max;
    int status;          // 0: the fetch fails
    const char* path;    // final URL path
};

class Redirects : public ::testing::TestWithParam<Redirect> {};

// Starts at /redirect/hops, so the server needs hops redirects to reach its 200: with hops 3, a
// limit of 3 follows all of them, a limit of 2 ends in "too many redirects", and 0 returns the
// first 302 with its own URL.
TEST_P(Redirects, FollowUpToTheLimit) {
    Server server;
    Session s;
    ipc::Json config{{"url", server.url("/redirect/" + std::to_string(GetParam().hops))}};
    if (!GetParam().max.is_null()) config["maxRedirections"] = GetParam().max;
    auto h = s.head(s.start(config));
    if (GetParam().status == 0) {
        EXPECT_FALSE(h.head);
        EXPECT_EQ(h.error, "too many redirects");
        return;
    }
    ASSERT_TRUE(h.head) << h.error;
    EXPECT_EQ(h.head->status, unsigned(GetParam().status));
    EXPECT_EQ(h.head->url, server.url(GetParam().path));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, Redirects,
    ::testing::Values(Redirect{"default_follows", 3, nullptr, 200, "/redirect/0"},
                      Redirect{"zero_returns_the_redirect", 3, 0, 302, "/redirect/3"},
                      Redirect{"exactly_at_the_limit", 3, 3, 200, "/redirect/0"},
                      Redirect{"past_the_limit", 3, 2, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The port is released before the fetch, so the connection is refused; a failed send must also
// drop the request from active_count.
TEST(HttpClient, UnreachablePortFailsTheSend) {
    // Bind and release a port so that nothing listens there.
    GSocket* sock = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
    GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* any = g_inet_socket_address_new(lo, 0);
    g_socket_bind(sock, any, TRUE, nullptr);
    GSocketAddress* bound = g_socket_get_local_address(sock, nullptr);
    int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_object_unref(any);
    g_object_unref(lo);
    g_socket_close(sock, nullptr);
    g_object_unref(sock);

    Session s;
    auto h = s.head(s.start({{"url", "http://127.0.0.1:" + std::to_string(port) + "/"}}));
    EXPECT_FALSE(h.head);
    EXPECT_FALSE(h.error.empty());
    EXPECT_EQ(s.client.active_count(), 0u);
}

// The /stall request never answers, so run_for(50) shows send still waiting; cancel must run the
// waiting callback before it returns, and the forgotten id makes a second cancel return false and
// read_body report an unknown request.
TEST(HttpClient, CancelFailsTheWaitingCallsAndForgetsTheRequest) {
    Server server;
    Session s;
    auto rid = s.start({{"url", server.url("/stall")}});
    Outcome o;
    s.client.send(rid, "main", [&](std::optional<ResponseHead> h, const std::string& e) {
        o.head = std::move(h);
        o.error = e;
        o.done = true;
    });
    pondle::testing::run_for(50);
    EXPECT_FALSE(o.done);
    EXPECT_TRUE(s.client.cancel(rid, "main"));
    EXPECT_TRUE(o.done);
    EXPECT_EQ(o.error, "request cancelled");
    EXPECT_FALSE(s.client.cancel(rid, "main"));
    EXPECT_NE(s.body(rid).error.find("unknown request"), std::string::npos);
}

// A send under another owner answers "unknown request" as if the id did not exist, and leaves the
// request in place for its real owner.
TEST(HttpClient, RequestsAnswerOnlyTheirOwner) {
    Server server;
    Session s;
    auto rid = s.start({{"url", server.url("/echo")}});
    EXPECT_NE(s.head(rid, "about").error.find("unknown request"), std::string::npos);
    EXPECT_TRUE(s.head(rid, "main").head);
}

// /stall accepts the connection but never answers, so a 500 ms connectTimeout must end the send
// with an error well within run_until's 5 s default.
TEST(HttpClient, ConnectTimeoutGivesUpOnASilentServer) {
    Server server;
    Session s;
    auto h = s.head(s.start({{"url", server.url("/stall")}, {"connectTimeout", 500}}));
    EXPECT_FALSE(h.head);
    EXPECT_FALSE(h.error.empty());
}

// --- scope ---------------------------------------------------------------

struct ScopeCase {
    const char* url;
    bool allowed;
};

class HttpScope : public ::testing::TestWithParam<ScopeCase> {};

// Scopes 2 to 5 must all give the same verdict for each URL; scope 1 is checked separately below.
TEST_P(HttpScope, OnlyWebAddressesPass) {
    for (int scope = 2; scope <= 5; ++scope)
        EXPECT_EQ(url_allowed(GetParam().url, pondle::context::scope_allows(scope)), GetParam().allowed)
            << GetParam().url << " scope " << scope;
}

// Allowed cases include an upper-case scheme, an IPv6 literal and a query holding a slash; the
// other schemes, a non-URL and an empty string are refused.
INSTANTIATE_TEST_SUITE_P(Urls, HttpScope,
                         ::testing::Values(ScopeCase{"http://127.0.0.1:8080/a/b?c=d/e", true},
                                           ScopeCase{"https://example.com", true},
                                           ScopeCase{"https://example.com/", true},
                                           ScopeCase{"HTTPS://EXAMPLE.COM/x", true},
                                           ScopeCase{"http://[::1]:80/", true},
                                           ScopeCase{"ftp://example.com/file", false},
                                           ScopeCase{"file:///etc/passwd", false},
                                           ScopeCase{"javascript:alert(1)", false},
                                           ScopeCase{"data:text/html,<b>x</b>", false},
                                           ScopeCase{"not a url", false},
                                           ScopeCase{"", false}));

// A default-constructed allowance refuses too, not only scope 1.
TEST(HttpScope, UnknownScopeAllowsNothing) {
    EXPECT_FALSE(url_allowed("https://example.com/", pondle::context::scope_allows(1)));
    EXPECT_FALSE(url_allowed("https://example.com/", {}));
}

TEST(HttpScope, RefusalText) {
    EXPECT_EQ(scope_refusal("ftp://example.com/f"), "url not allowed on the configured scope: ftp://example.com/f");
}

struct GlobCase {
    const char* pattern;
    const char* text;
    bool match;
};

class Globs : public ::testing::TestWithParam<GlobCase> {};

TEST_P(Globs, Match) { EXPECT_EQ(glob_match(GetParam().pattern, GetParam().text), GetParam().match); }

INSTANTIATE_TEST_SUITE_P(Cases, Globs,
                         ::testing::Values(GlobCase{"http://**/*", "http://h/", true},
                                           GlobCase{"http://**/*", "http://h/a/b/c", true},
                                           GlobCase{"http://**/*", "http://h", false},
                                           GlobCase{"http://**/*", "https://h/", false},
                                           GlobCase{"a/*", "a/b/c", false},
                                           GlobCase{"a/*/c", "a/b/c", true},
                                           GlobCase{"a?c", "abc", true},
                                           GlobCase{"a?c", "a/c", false},
                                           GlobCase{"**", "", true}));

// --- arguments -----------------------------------------------------------

struct BadConfig {
    const char* name;
    ipc::Json config;
    const char* error_part;
};

class BadConfigs : public ::testing::TestWithParam<BadConfig> {};

// Each refusal must name the offending field or rule, checked by substring so the rest of the
// message may change.
TEST_P(BadConfigs, AreRefusedBeforeAnyRequest) {
    std::string err;
    EXPECT_FALSE(parse_client_config(GetParam().config, {}, &err));
    EXPECT_NE(err.find(GetParam().error_part), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadConfigs,
    ::testing::Values(BadConfig{"no_url", {{"method", "GET"}}, "url"},
                      BadConfig{"bad_method", {{"url", "http://h/"}, {"method", "GE T"}}, "method"},
                      BadConfig{"header_line_break", {{"url", "http://h/"}, {"headers", {{"x", "a\nb"}}}}, "line breaks"},
                      BadConfig{"header_name", {{"url", "http://h/"}, {"headers", {{"a:b", "1"}}}}, "header name"},
                      BadConfig{"data_type", {{"url", "http://h/"}, {"data", {{"a", 1}}}}, "data"},
                      BadConfig{"negative_redirects", {{"url", "http://h/"}, {"maxRedirections", -1}}, "maxRedirections"},
                      BadConfig{"timeout_type", {{"url", "http://h/"}, {"connectTimeout", "soon"}}, "connectTimeout"},
                      BadConfig{"proxy_type", {{"url", "http://h/"}, {"proxy", {{"all", 5}}}}, "proxy"}),
    [](const auto& info) { return std::string(info.param.name); });

// An object and an array of [name, value] pairs must give the same two headers.
TEST(HttpClient, HeaderPairsAndMapsBothWork) {
    std::string err;
    auto a = parse_client_config({{"url", "http://h/"}, {"headers", {{"a", "1"}, {"b", "2"}}}}, {}, &err);
    auto b = parse_client_config({{"url", "http://h/"}, {"headers", ipc::Json::array({{"a", "1"}, {"b", "2"}})}}, {}, &err);
    ASSERT_TRUE(a && b) << err;
    EXPECT_EQ(a->headers, b->headers);
    EXPECT_EQ(a->headers.size(), 2u);
}
