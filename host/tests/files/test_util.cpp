/*
 * Supplies byte helpers, deterministic test data, a per-test temporary data directory and two
 * small raw-socket HTTP peers on the loopback address. HttpClient keeps one connection and a
 * buffer, pending_, of bytes read past the last response, so several requests can follow each
 * other on the same socket. FixtureServer binds an ephemeral port in its constructor and runs one
 * thread that serves connections one at a time: it reads a request head, records it under mutex_,
 * writes the handler's reply and closes. With respond false it instead keeps each accepted socket
 * open and unread. Its destructor stops and joins that thread before closing the sockets.
 */
#include "test_util.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pondle::files::test {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string string_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One linear congruential step per byte, keeping the top eight bits; the same n and seed always
// give the same bytes.
Bytes pattern_bytes(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

Bytes read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void write_text(const fs::path& p, std::string_view s) { write_bytes(p, bytes_of(s)); }

// mkdtemp fills the X's with a unique suffix and creates the directory; XDG_DATA_HOME is then
// overwritten so the code under test puts its data below root/data.
void DataDirTest::SetUp() {
    char tmpl[] = "/tmp/pondle-files-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
}

// Resetting the root's permissions lets remove_all proceed if a test locked it; errors go to ec,
// so cleanup never throws.
void DataDirTest::TearDown() {
    std::error_code ec;
    fs::permissions(root, fs::perms::all, ec);
    fs::remove_all(root, ec);
}

fs::path DataDirTest::cache() const { return root / "data" / "com.dulvane.pondle" / "cache"; }

ipc::Request request(const ipc::Json& args) {
    ipc::Request r;
    r.args = args;
    return r;
}

std::string error_of(const ipc::Response& r) {
    EXPECT_FALSE(r.ok) << "expected a failure, got " << r.body;
    return r.ok ? std::string() : r.body;
}

namespace {

// Returns -1 if nothing accepts; the 5 s receive timeout keeps reads from hanging on a silent
// server.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

HttpClient::HttpClient(std::uint16_t port) : fd_(connect_to(port)) {}
HttpClient::~HttpClient() {
    if (fd_ >= 0) ::close(fd_);
}

// Not being connected, a short send, or a close before the blank line gives status 0 and empty
// fields.
HttpResponse HttpClient::send(const std::string& raw, bool head) {
    HttpResponse r;
    if (fd_ < 0) return r;
    if (::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(raw.size())) return r;
    auto fill = [&]() {
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return r;
    const std::string head_text = pending_.substr(0, end);
    // Bytes after the blank line stay in pending_ as the body or the next response.
    pending_.erase(0, end + 4);
    std::size_t line_end = head_text.find("\r\n");
    const std::string status_line = head_text.substr(0, line_end);
    // "HTTP/1.1 " is nine characters, so "HTTP/1.1 404 X" yields 404.
    r.status = std::atoi(status_line.substr(9, 3).c_str());
    std::size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
        std::size_t e = head_text.find("\r\n", pos);
        if (e == std::string::npos) e = head_text.size();
        const std::string line = head_text.substr(pos, e - pos);
        const auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // A repeated header name keeps only its last value.
        r.headers[lower(line.substr(0, colon))] = value;
        pos = e + 2;
    }
    std::size_t length = 0;
    // Only Content-Length frames the body; without it, and for HEAD or 304, the body is empty.
    if (!head && r.status != 304 && r.has("content-length")) length = std::stoull(r.header("content-length"));
    while (pending_.size() < length)
        if (!fill()) break;
    // An early close leaves the body short; erase never removes more than is buffered.
    r.body = pending_.substr(0, length);
    pending_.erase(0, std::min(length, pending_.size()));
    return r;
}

HttpResponse HttpClient::get(const std::string& target, const std::vector<std::string>& headers,
                             const std::string& method) {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers) raw += h + "\r\n";
    raw += "\r\n";
    return send(raw, method == "HEAD");
}

// A zero-byte peek after readability means EOF; no event within 2 s, or pending data, gives false.
bool HttpClient::closed_by_peer() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

HttpResponse http_get(std::uint16_t port, const std::string& target, const std::vector<std::string>& headers,
                      const std::string& method) {
    HttpClient c(port);
    std::vector<std::string> h = headers;
    h.push_back("Connection: close");
    return c.get(target, h, method);
}

bool port_open(std::uint16_t port) {
    int fd = connect_to(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Binding port 0 lets the kernel pick; the socket is closed before returning, so the port may be
// taken again before use.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

FixtureServer::FixtureServer(Handler handler, bool respond) : handler_(std::move(handler)), respond_(respond) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // port_ is set before the thread starts, so port() and url() work right after construction.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // When idle, the 50 ms poll bounds how long the loop takes to notice stop_.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(listen_fd_, nullptr, nullptr);
            if (c < 0) continue;
            if (!respond_) {
                std::lock_guard lk(mutex_);
                held_.push_back(c);
                continue;
            }
            // The 300 ms timeout ends reading when the head is incomplete; the handler then gets
            // whatever arrived, possibly nothing.
            timeval tv{0, 300000};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lk(mutex_);
                // Recorded before the handler runs, so connections that sent nothing are listed
                // too.
                requests_.push_back(head);
            }
            const std::string out = handler_(head);
            // The whole reply is sent, then the write side is shut down so the client sees
            // end-of-stream, which ends bodies without a length.
            std::size_t sent = 0;
            while (sent < out.size()) {
                ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(c, SHUT_WR);
            ::close(c);
        }
    });
}

// held_ is read without the lock only after join, once the thread has ended.
FixtureServer::~FixtureServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    for (int fd : held_) ::close(fd);
}

std::string FixtureServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> FixtureServer::requests() {
    std::lock_guard lk(mutex_);
    return requests_;
}

// extra_headers must be whole lines, each ending in CR LF, as in "Location: /final\r\n".
std::string http_response(int status, const std::string& body, const std::string& extra_headers) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra_headers + "Connection: close\r\n\r\n" + body;
}

}  // namespace pondle::files::test
