// Temporary data directories, byte helpers and small raw-socket HTTP peers.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ipc.hpp"

namespace pondle::files::test {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

Bytes bytes_of(std::string_view s);
std::string string_of(const Bytes& b);
Bytes pattern_bytes(std::size_t n, unsigned seed = 1);
Bytes read_all(const fs::path& p);
void write_bytes(const fs::path& p, const Bytes& b);
void write_text(const fs::path& p, std::string_view s);

// Points the per-user data directory at a fresh temporary directory.
class DataDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    fs::path cache() const;  // where the cache directory will be
    fs::path root;           // the temporary directory itself (outside the cache)
};

ipc::Request request(const ipc::Json& args);
// The body of a failed response, or "" after a test failure for success.
std::string error_of(const ipc::Response& r);

// One HTTP response as a client sees it.
struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool has(const std::string& h) const { return headers.count(h) > 0; }
    std::string header(const std::string& h) const {
        auto it = headers.find(h);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A client connection to 127.0.0.1:port that can send several requests.
class HttpClient {
public:
    explicit HttpClient(std::uint16_t port);
    ~HttpClient();
    bool connected() const { return fd_ >= 0; }
    // Sends raw request text and reads one response (no body for HEAD).
    HttpResponse send(const std::string& raw, bool head = false);
    HttpResponse get(const std::string& target, const std::vector<std::string>& headers = {},
                     const std::string& method = "GET");
    // true when the peer closed the connection.
    bool closed_by_peer();

private:
    int fd_ = -1;
    std::string pending_;
};

// A request to 127.0.0.1:port on a connection of its own.
HttpResponse http_get(std::uint16_t port, const std::string& target, const std::vector<std::string>& headers = {},
                      const std::string& method = "GET");
// true when a TCP connection to 127.0.0.1:port succeeds.
bool port_open(std::uint16_t port);
// A port that was free a moment ago.
std::uint16_t free_port();

// A tiny HTTP server for downloads: answers each connection with what
// `handler` returns for the received request head, then closes.
class FixtureServer {
public:
    using Handler = std::function<std::string(const std::string& request_head)>;
    explicit FixtureServer(Handler handler, bool respond = true);
    ~FixtureServer();
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    std::vector<std::string> requests();

private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    Handler handler_;
    bool respond_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> held_;
};

std::string http_response(int status, const std::string& body, const std::string& extra_headers = "");

}  // namespace pondle::files::test
