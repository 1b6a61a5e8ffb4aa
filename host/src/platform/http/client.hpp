// HTTP requests on libsoup for pages: a request starts at `fetch`, its
// response head and its whole body are collected by later calls. Runs on the
// GLib main loop; knows nothing of windows beyond an owner label.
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

namespace pondle::platform::http {

using ipc::Bytes;
using ipc::Json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ProxyConfig {
    std::string all, http, https;     // proxy URLs; empty: not set
    std::vector<std::string> no_proxy;
};

struct FetchConfig {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    std::optional<Bytes> body;
    std::optional<std::uint64_t> connect_timeout_ms;
    std::optional<unsigned> max_redirections;
    std::optional<ProxyConfig> proxy;
};

struct ResponseHead {
    unsigned status = 0;
    std::string status_text;
    std::string url;
    HeaderList headers;
};

// Reads the page's clientConfig. nullopt + error text when malformed.
std::optional<FetchConfig> parse_client_config(const Json& config, const ipc::Request& request, std::string* error);

// Whether `url` matches one of the scope's allow entries ({"url": glob}).
bool url_allowed(const std::string& url, const std::vector<nlohmann::json>& allows);
inline std::string scope_refusal(const std::string& url) { return "url not allowed on the configured scope: " + url; }

// Globs of scope entries: "**" crosses "/", "*" and "?" do not.
bool glob_match(const std::string& pattern, const std::string& text);

class Client {
public:
    using HeadDone = std::function<void(std::optional<ResponseHead> head, const std::string& error)>;
    using BodyDone = std::function<void(std::optional<Bytes> body, const std::string& error)>;

    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts the request at once; nullopt + error when it cannot be built.
    std::optional<std::uint64_t> fetch(const FetchConfig& config, std::string owner, std::string* error);
    // The response head, once it is in.
    void send(std::uint64_t rid, const std::string& owner, HeadDone done);
    // The whole body; the request is finished afterwards.
    void read_body(std::uint64_t rid, const std::string& owner, BodyDone done);
    // Aborts the request; waiting calls fail. False when the rid is unknown.
    bool cancel(std::uint64_t rid, const std::string& owner);
    void forget_owner(const std::string& owner);

    std::size_t active_count() const { return requests_.size(); }

private:
    struct Request;
    void on_sent(std::uint64_t rid, GAsyncResult* result);
    void start_body(Request& r, std::uint64_t rid);
    void on_body(std::uint64_t rid, GAsyncResult* result);
    void fail(std::uint64_t rid, const std::string& error);
    Request* find(std::uint64_t rid, const std::string& owner);

    std::uint64_t next_rid_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Request>> requests_;
    std::shared_ptr<bool> alive_;
};

}  // namespace pondle::platform::http
