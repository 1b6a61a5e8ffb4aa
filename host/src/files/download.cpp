/*
 * Fetches a URL with an HTTP/1.1 GET built on Boost.Asio coroutines and Beast, and follows
 * redirects itself. download_file checks the caller's headers and merges duplicates. For each hop
 * it parses the URL into a Url, runs fetch_once on a fresh io_context and turns any thrown error
 * into message text. fetch_once resolves, connects and, for https, does a verified TLS handshake
 * under one connect deadline; exchange then writes the request and reads the whole response. A
 * 301/302/303/307/308 with a Location is resolved against the current URL by resolve_location and
 * fetched next; any other response's body is returned as it is.
 */
#include <utility>

#include "files/download.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>
#include <openssl/ssl.h>

#include "core/log.hpp"

namespace pondle::files {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Returns one function-local static shared by every caller, so a change made through the
// reference, such as a shorter timeout, holds for all later calls that pass it.
DownloadOptions& default_download_options() {
    static DownloadOptions options;
    return options;
}

namespace {

// A parsed absolute URL: host is lower-cased and port is always filled, with the scheme's default
// when none was given. target is the percent-encoded path and query, and host_header is what the
// Host field carries.
struct Url {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string target;
    std::string host_header;
};

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // OR-ing with 0x20 folds ASCII capitals onto lower case, so one range test accepts both
    // 'A'..'Z' and 'a'..'z'.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!is_token_char(c)) return false;
    return true;
}

bool valid_header_value(std::string_view s) {
    // Control bytes other than tab are refused, and so is DEL, which keeps CR and LF out of the
    // request; bytes from 0x80 up pass.
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

std::string lower(std::string s) {
    // The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative
    // values.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Bytes a request target may not carry as they stand.
std::string encode_target(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // Spaces, control bytes, non-ASCII bytes and the listed delimiters become %XX in
        // upper-case hex: a space gives %20 and byte 0xE4 gives %E4. '%' itself passes, so escapes
        // already in the path stay as they are.
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

Result<Url> parse_url(std::string_view text) {
    const auto colon = text.find("://");
    if (colon == std::string_view::npos) return Error{"relative URL without a base"};
    const std::string scheme = lower(std::string(text.substr(0, colon)));
    Url u;
    if (scheme == "http") u.tls = false;
    else if (scheme == "https") u.tls = true;
    else return Error{"URL scheme is not allowed"};
    std::string_view rest = text.substr(colon + 3);
    // The fragment is cut first so that a '#' never reaches the target sent to the server.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    // The authority ends at the first '/', '?' or backslash; when none of them is present, the
    // whole rest is the authority and the path becomes '/'.
    const auto slash = rest.find_first_of("/?\\");
    std::string_view authority = rest.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    for (auto& c : path)
        if (c == '\\') c = '/';
    if (!path.empty() && path[0] == '?') path = "/" + path;
    // Everything up to the last '@' is user information and is dropped, so it is never sent.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority, port;
    // A bracketed IPv6 literal keeps its colons inside the brackets, so only a ':' right after ']'
    // starts a port.
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return Error{"invalid IPv6 address"};
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return Error{"invalid IPv6 address"};
            port = after.substr(1);
        }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        // Without brackets, the last colon splits the host from the port.
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty()) return Error{"empty host"};
    // Control bytes, space, DEL and URL delimiters are refused in the host, except colons inside
    // brackets.
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
            if (!(authority[0] == '[' && c == ':'))
                return Error{"invalid domain character"};
    for (char c : port)
        if (c < '0' || c > '9') return Error{"invalid port number"};
    // At most five digits reach std::stoul, so the conversion cannot overflow; values from 65536
    // to 99999 are then refused.
    if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return Error{"invalid port number"};
    u.host = lower(std::string(host));
    u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
    u.host_header = authority[0] == '[' ? "[" + u.host + "]" : u.host;
    if (!port.empty() && u.port != (u.tls ? "443" : "80")) u.host_header += ":" + u.port;
    u.target = encode_target(path);
    return u;
}

// Where a Location header points, relative to the URL that gave it.
std::string resolve_location(const std::string& base, const Url& bu, std::string_view loc) {
    // Anything containing :// counts as absolute and is taken as it stands; parse_url checks it on
    // the next hop.
    if (loc.find("://") != std::string_view::npos) return std::string(loc);
    const std::string origin = std::string(bu.tls ? "https://" : "http://") + bu.host_header;
    // A scheme-relative location keeps the current scheme.
    if (loc.starts_with("//")) return std::string(bu.tls ? "https:" : "http:") + std::string(loc);
    if (loc.starts_with("/")) return origin + std::string(loc);
    // A relative location replaces the last path segment. With target /a/b?q and location c, the
    // query is cut, the directory /a/ is kept and the result is the origin followed by /a/c.
    std::string dir = bu.target.substr(0, bu.target.find('?'));
    dir = dir.substr(0, dir.rfind('/') + 1);
    (void)base;
    return origin + dir + std::string(loc);
}

std::string error_text(const beast::error_code& ec) {
    // System and generic codes are worded by os_error_text, so network failures read like the file
    // helpers' errors; other categories, such as TLS or HTTP parsing, use the library's own
    // message.
    if (ec.category() == asio::error::get_system_category() || ec.category() == boost::system::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

// What exchange keeps of a response: the numeric status, the Location value (empty when the header
// is absent) and the full body.
struct Response {
    unsigned status = 0;
    std::string location;
    std::vector<std::uint8_t> body;
};

template <class Stream>
asio::awaitable<Response> exchange(Stream& stream, http::request<http::empty_body>& req) {
    co_await http::async_write(stream, req, asio::use_awaitable);
    beast::flat_buffer buf;
    http::response_parser<http::vector_body<std::uint8_t>> parser;
    // The body has no size limit, so a large file arrives whole; the header block is capped at 1
    // MiB.
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    co_await http::async_read(stream, buf, parser, asio::use_awaitable);
    Response r;
    auto& msg = parser.get();
    r.status = msg.result_int();
    if (auto it = msg.find(http::field::location); it != msg.end()) r.location = std::string(it->value());
    r.body = std::move(msg.body());
    co_return r;
}

asio::awaitable<Response> fetch_once(const Url& u, const HeaderMap& headers, const DownloadOptions& opt,
                                     asio::ssl::context* tls) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    beast::tcp_stream tcp_stream(ex);
    // The stream's expiry starts here and is not reset. Connect and the TLS handshake must
    // therefore finish within connect_timeout, counted from before resolution began.
    tcp_stream.expires_after(opt.connect_timeout);
    // the resolver has no deadline of its own: the stream's timer bounds the wait
    asio::steady_timer resolve_deadline(ex, opt.connect_timeout);
    resolve_deadline.async_wait([&](beast::error_code ec) {
        // Only a real expiry cancels the resolver; cancelling the timer after resolution delivers
        // operation_aborted, which does nothing here. A cancelled resolve throws
        // operation_aborted, which download_file reports as a timeout.
        if (!ec) resolver.cancel();
    });
    auto results = co_await resolver.async_resolve(u.host, u.port, asio::use_awaitable);
    resolve_deadline.cancel();
    co_await tcp_stream.async_connect(results, asio::use_awaitable);

    // The request is HTTP/1.1 with Connection: close, so each hop opens a fresh connection.
    http::request<http::empty_body> req{http::verb::get, u.target, 11};
    req.set(http::field::host, u.host_header);
    req.set(http::field::user_agent, "pondle");
    req.set(http::field::accept, "*/*");
    req.set(http::field::connection, "close");
    // Caller headers are applied last with set, so a header named like a default (User-Agent,
    // Accept, even Host) replaces it.
    for (const auto& [name, value] : headers) req.set(name, value);

    if (!u.tls) {
        // The deadline is lifted once connected, so connect_timeout never cuts off the reading of
        // a slow or large response.
        tcp_stream.expires_never();
        co_return co_await exchange(tcp_stream, req);
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *tls);
    // The host name is sent as SNI so that a server hosting several names picks the right
    // certificate. A failure raises the OpenSSL error through the TLS category.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str()))
        throw beast::system_error(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    // The peer's chain is checked against the trust store loaded in download_file, and its
    // certificate must match u.host.
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(u.host));
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    // The deadline stays in force through the handshake and is lifted only after it.
    beast::get_lowest_layer(stream).expires_never();
    co_return co_await exchange(stream, req);
}

}  // namespace

// Each call builds its own client state, so no connection or TLS context is shared between calls.
Result<std::vector<std::uint8_t>> download_file(const std::string& url, const std::optional<HeaderMap>& headers,
                                                const DownloadOptions& options) {
    HeaderMap extra;
    if (headers) {
        // Header names must be HTTP tokens, and values must be free of control bytes. Names that
        // differ only in case collapse into one entry that keeps the first spelling and the last
        // value, so Accept: a followed by accept: b leaves Accept: b.
        for (const auto& [name, value] : *headers) {
            if (!valid_header_name(name)) return Error{"invalid HTTP header name: " + name};
            if (!valid_header_value(value)) return Error{"invalid HTTP header value for " + name};
            const std::string key = lower(name);
            bool replaced = false;
            for (auto& e : extra)
                if (lower(e.first) == key) {
                    e.second = value;
                    replaced = true;
                }
            if (!replaced) extra.emplace_back(name, value);
        }
    }

    // loading the trust store is costly: only for https
    std::optional<asio::ssl::context> tls;

    std::string current = url;
    // With max_redirects 10, hops 0 to 9 may follow a redirect and hop 10 returns whatever it
    // gets, so at most ten redirects are followed.
    for (int hop = 0;; ++hop) {
        auto u = parse_url(current);
        if (!u) return Error{"builder error for url (" + current + "): " + u.error()};
        // A new io_context is made for each hop; run returns once the spawned fetch and its timer
        // work have finished.
        asio::io_context io;
        Response resp;
        std::string failure;
        // The TLS context is made at the first https hop and reused by later hops of the same
        // call.
        if (u->tls && !tls) {
            tls.emplace(asio::ssl::context::tls_client);
            tls->set_default_verify_paths();
        }
        // The completion handler is where results leave the coroutine: a value fills resp, and an
        // exception becomes the failure text.
        asio::co_spawn(io, fetch_once(*u, extra, options, tls ? &*tls : nullptr), [&](std::exception_ptr e, Response r) {
            if (!e) {
                resp = std::move(r);
                return;
            }
            try {
                std::rethrow_exception(e);
            } catch (const beast::system_error& se) {
                // A stream expiry and a cancelled resolve both read as a timeout.
                failure = se.code() == beast::error::timeout || se.code() == asio::error::operation_aborted
                              ? std::string("operation timed out")
                              : error_text(se.code());
            } catch (const std::exception& ex) {
                failure = ex.what();
            }
        });
        io.run();
        // A non-empty failure means the hop threw; resp then stays default and is not used.
        if (!failure.empty()) return Error{"error sending request for url (" + current + "): " + failure};
        const bool redirect = resp.status == 301 || resp.status == 302 || resp.status == 303 || resp.status == 307 ||
                              resp.status == 308;
        // Any other status, a redirect without a Location, or running out of redirects returns the
        // body of this last response, error pages included.
        if (!redirect || resp.location.empty() || hop >= options.max_redirects) return std::move(resp.body);
        current = resolve_location(current, *u, resp.location);
        log::debug("pondle::files", "download redirected to " + current);
    }
}

}  // namespace pondle::files
