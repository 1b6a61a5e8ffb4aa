// The assets server over real HTTP on 127.0.0.1.
#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include "files/assets_server.hpp"
#include "files/commands.hpp"
#include "files/sha256.hpp"
#include "test_util.hpp"

namespace pondle::files::test {
namespace {

using ipc::Json;

// Fixture that creates the cache directory holding one 100-byte file named by the SHA-256 hex
// digest of its content. It starts an AssetsServerState on a four-thread pool and records the port
// the server bound.
class AssetsServerTest : public DataDirTest {
protected:
    void SetUp() override {
        DataDirTest::SetUp();
        fs::create_directories(cache());
        content = pattern_bytes(100);
        name = sha256_hex(content);
        write_bytes(cache() / name, content);
        pool = std::make_unique<boost::asio::thread_pool>(4);
        state = std::make_unique<AssetsServerState>(pool->get_executor(), 2);
        // Port 0 lets the OS choose a free port, which local_port then reports.
        auto r = start("127.0.0.1", 0);
        ASSERT_TRUE(r.ok) << r.body;
        port = state->local_port();
        ASSERT_NE(port, 0);
    }
    // The state is reset before the pool is joined, because join waits for the pool's work to
    // finish and the server is that work; the data directory is removed last.
    void TearDown() override {
        state.reset();
        pool->join();
        DataDirTest::TearDown();
    }
    // Starts or restarts the server through the start_assets_server command with host and port
    // arguments, returning its response.
    ipc::Response start(const std::string& host, std::uint16_t p) {
        return run_command("start_assets_server", request({{"host", host}, {"port", p}}), state.get());
    }
    std::string path() const { return "/pondle/cache/" + name; }
    // Expected Last-Modified value: the file's mtime in whole seconds as an HTTP date;
    // modified_plus shifts it by a number of seconds to build earlier or later conditional dates.
    std::string modified() const {
        struct stat st;
        ::stat((cache() / name).c_str(), &st);
        return format_http_date(st.st_mtim.tv_sec);
    }
    std::string modified_plus(int seconds) const {
        struct stat st;
        ::stat((cache() / name).c_str(), &st);
        return format_http_date(st.st_mtim.tv_sec + seconds);
    }

    Bytes content;
    std::string name;
    std::unique_ptr<boost::asio::thread_pool> pool;
    std::unique_ptr<AssetsServerState> state;
    std::uint16_t port = 0;
};

// A plain GET must send no CORS header, since no Origin was given; HEAD must report the same
// length and type as GET.
TEST_F(AssetsServerTest, ServesACachedFile) {
    auto r = http_get(port, path());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, string_of(content));
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.header("content-length"), "100");
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_EQ(r.header("last-modified"), modified());
    EXPECT_FALSE(r.has("access-control-allow-origin"));

    auto h = http_get(port, path(), {}, "HEAD");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("content-length"), "100");
    EXPECT_EQ(h.header("content-type"), "application/octet-stream");
    HttpClient c(port);
    c.get(path(), {}, "HEAD");
    // a HEAD answer carries no body: the next answer on the connection follows at once
    auto next = c.get(path());
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, string_of(content));
}

// One request and its expected answer; every header in absent_headers must be missing from the
// response.
struct RequestCase {
    const char* name;
    std::string method;
    std::string target;  // "$" stands for the cached file's name
    std::vector<std::string> headers;
    int status;
    std::string body;  // expected body ("*" for the whole file)
    std::map<std::string, std::string> expect_headers;
    std::vector<std::string> absent_headers;
};

class Requests : public AssetsServerTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, GetTheirAnswer) {
    const auto& c = GetParam();
    std::string target = c.target;
    // Only the first $ is replaced by the cached file's name.
    if (auto p = target.find('$'); p != std::string::npos) target.replace(p, 1, name);
    auto r = http_get(port, target, c.headers, c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body == "*" ? string_of(content) : c.body);
    for (const auto& [h, v] : c.expect_headers) EXPECT_EQ(r.header(h), v) << h;
    for (const auto& h : c.absent_headers) EXPECT_FALSE(r.has(h)) << h << ": " << r.header(h);
}

const std::string kText = "text/plain; charset=utf-8";
const std::string kAcao = "access-control-allow-origin";

// Routing cases: only the exact /pondle/cache/ prefix followed by a plain existing name is served.
// Route case, percent-encoded route letters, dot segments, encoded slashes, backslashes, colons,
// NUL and invalid escapes all get an empty 404, while a query string is ignored. POST, and OPTIONS
// without an Origin, on the route get 405 with a text body, but PUT elsewhere gets 404.
INSTANTIATE_TEST_SUITE_P(
    Routes, Requests,
    ::testing::Values(
        RequestCase{"empty_name", "GET", "/pondle/cache/", {}, 404, "", {}, {}},
        RequestCase{"no_slash", "GET", "/pondle/cache", {}, 404, "", {}, {}},
        RequestCase{"unknown_name", "GET", "/pondle/cache/0000", {}, 404, "", {}, {}},
        RequestCase{"other_route", "GET", "/pondle/other/$", {}, 404, "", {}, {}},
        RequestCase{"prefix_glued", "GET", "/pondle/cachex/$", {}, 404, "", {}, {}},
        RequestCase{"route_case", "GET", "/Pondle/cache/$", {}, 404, "", {}, {}},
        RequestCase{"route_encoded", "GET", "/pondle/%63ache/$", {}, 404, "", {}, {}},
        RequestCase{"dot_dot", "GET", "/pondle/cache/../cache/$", {}, 404, "", {}, {}},
        RequestCase{"encoded_traversal", "GET", "/pondle/cache/%2e%2e%2f%2e%2e%2fetc%2fpasswd", {}, 404, "", {}, {}},
        RequestCase{"encoded_backslash", "GET", "/pondle/cache/..%5c$", {}, 404, "", {}, {}},
        RequestCase{"backslash_name", "GET", "/pondle/cache/a%5cb", {}, 404, "", {}, {}},
        RequestCase{"colon", "GET", "/pondle/cache/c%3a$", {}, 404, "", {}, {}},
        RequestCase{"nul", "GET", "/pondle/cache/$%00", {}, 404, "", {}, {}},
        RequestCase{"bad_encoding", "GET", "/pondle/cache/%zz", {}, 404, "", {}, {}},
        RequestCase{"query_ignored", "GET", "/pondle/cache/$?x=1", {}, 200, "*", {}, {}},
        RequestCase{"post", "POST", "/pondle/cache/$", {"Content-Length: 0"}, 405, "HTTP method not allowed",
                    {{"content-type", kText}}, {}},
        RequestCase{"put_other_route", "PUT", "/elsewhere", {"Content-Length: 0"}, 404, "", {}, {}},
        RequestCase{"options_without_origin", "OPTIONS", "/pondle/cache/$", {}, 405, "HTTP method not allowed", {}, {}}));

// CORS cases: a preflight with an Origin and a requested method of GET is answered on any path.
// The answer echoes the origin, allows GET, sends an empty allowed-headers value and sends no
// credentials or max-age. Another method, no method, or requested headers get 403 without the
// allow-origin header. Ordinary answers echo the origin, even the literal null, on 200 and 416 but
// not on 404.
INSTANTIATE_TEST_SUITE_P(
    CrossOrigin, Requests,
    ::testing::Values(
        RequestCase{"preflight_get", "OPTIONS", "/anything/at/all",
                    {"Origin: http://bot.test", "Access-Control-Request-Method: GET"}, 200, "",
                    {{kAcao, "http://bot.test"}, {"access-control-allow-methods", "GET"}, {"access-control-allow-headers", ""}},
                    {"access-control-allow-credentials", "access-control-max-age"}},
        RequestCase{"preflight_put", "OPTIONS", "/pondle/cache/$",
                    {"Origin: http://bot.test", "Access-Control-Request-Method: PUT"}, 403,
                    "CORS request forbidden: request-method not allowed", {{"content-type", kText}}, {kAcao}},
        RequestCase{"preflight_no_method", "OPTIONS", "/pondle/cache/$", {"Origin: http://bot.test"}, 403,
                    "CORS request forbidden: request-method not allowed", {}, {kAcao}},
        RequestCase{"preflight_headers", "OPTIONS", "/pondle/cache/$",
                    {"Origin: http://bot.test", "Access-Control-Request-Method: GET",
                     "Access-Control-Request-Headers: x-custom"},
                    403, "CORS request forbidden: header not allowed", {}, {kAcao}},
        RequestCase{"get_with_origin", "GET", "/pondle/cache/$", {"Origin: null"}, 200, "*", {{kAcao, "null"}}, {}},
        RequestCase{"error_without_cors_header", "GET", "/pondle/cache/none", {"Origin: http://a"}, 404, "", {}, {kAcao}},
        RequestCase{"range_with_origin", "GET", "/pondle/cache/$", {"Origin: http://a", "Range: bytes=500-"}, 416, "",
                    {{kAcao, "http://a"}, {"content-range", "bytes */100"}}, {}}));

// Bytes [from, to) of b as a string, for comparing with response bodies.
std::string part(const Bytes& b, std::size_t from, std::size_t to) {
    return std::string(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

TEST_F(AssetsServerTest, AnswersByteRanges) {
    struct Row {
        std::string range;
        int status;
        std::size_t from, to;
        std::string content_range;
    };
    const Row rows[] = {
        {"bytes=0-9", 206, 0, 10, "bytes 0-9/100"},
        {"bytes=90-", 206, 90, 100, "bytes 90-99/100"},
        {"bytes=-5", 206, 95, 100, "bytes 95-99/100"},
        {"bytes=95-200", 206, 95, 100, "bytes 95-99/100"},
        {"bytes=10-19, 30-39", 206, 10, 20, "bytes 10-19/100"},
        {"bytes=200-300", 416, 0, 0, "bytes */100"},
        {"bytes=-0", 416, 0, 0, "bytes */100"},
        {"items=0-5", 200, 0, 100, ""},
        {"bytes=5-2", 200, 0, 100, ""},
    };
    for (const auto& row : rows) {
        auto r = http_get(port, path(), {"Range: " + row.range});
        EXPECT_EQ(r.status, row.status) << row.range;
        EXPECT_EQ(r.body, part(content, row.from, row.to)) << row.range;
        EXPECT_EQ(r.header("content-range"), row.content_range) << row.range;
        // A 416 has an empty body, so its content-length is not compared with from and to.
        if (row.status != 416) {
            EXPECT_EQ(r.header("content-length"), std::to_string(row.to - row.from)) << row.range;
        }
    }
}

// If-Modified-Since at or after the mtime gives 304, and an earlier or unparseable date gives the
// full file. An earlier If-Unmodified-Since gives 412 and wins over If-Modified-Since. If-Range
// keeps the range only when its date equals Last-Modified; an older date or an entity tag gets the
// whole file.
TEST_F(AssetsServerTest, AnswersConditionalRequests) {
    // a modification time with a fraction: HTTP dates only carry whole seconds
    struct stat st;
    ::stat((cache() / name).c_str(), &st);
    // Keeps the access time and sets the mtime to the same second plus 0.7 s, so the same-second
    // rows pass only if the fraction is dropped before comparing.
    timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec, 700000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (cache() / name).c_str(), times, 0), 0);
    struct Row {
        const char* name;
        std::vector<std::string> headers;
        int status;
        std::size_t from, to;
    };
    const Row rows[] = {
        {"ims_same_second", {"If-Modified-Since: " + modified()}, 304, 0, 0},
        {"ims_later", {"If-Modified-Since: " + modified_plus(60)}, 304, 0, 0},
        {"ims_earlier", {"If-Modified-Since: " + modified_plus(-1)}, 200, 0, 100},
        {"ims_garbage", {"If-Modified-Since: yesterday"}, 200, 0, 100},
        {"ius_same_second", {"If-Unmodified-Since: " + modified()}, 200, 0, 100},
        {"ius_earlier", {"If-Unmodified-Since: " + modified_plus(-1)}, 412, 0, 0},
        {"ius_before_ims", {"If-Unmodified-Since: " + modified_plus(-1), "If-Modified-Since: " + modified()}, 412, 0, 0},
        {"if_range_matches", {"If-Range: " + modified(), "Range: bytes=0-9"}, 206, 0, 10},
        {"if_range_older", {"If-Range: " + modified_plus(-5), "Range: bytes=0-9"}, 200, 0, 100},
        {"if_range_etag", {"If-Range: \"abc\"", "Range: bytes=0-9"}, 200, 0, 100},
    };
    for (const auto& row : rows) {
        auto r = http_get(port, path(), row.headers);
        EXPECT_EQ(r.status, row.status) << row.name;
        EXPECT_EQ(r.body, part(content, row.from, row.to)) << row.name;
    }
}

// All three date forms must parse to the same seconds value, formatting must give the first form
// back, and a missing GMT or an unknown month is refused.
TEST_F(AssetsServerTest, ParsesTheThreeDateForms) {
    std::int64_t a = 0, b = 0, c = 0;
    ASSERT_TRUE(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT", a));
    ASSERT_TRUE(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT", b));
    ASSERT_TRUE(parse_http_date("Sun Nov  6 08:49:37 1994", c));
    EXPECT_EQ(a, 784111777);
    EXPECT_EQ(b, a);
    EXPECT_EQ(c, a);
    EXPECT_EQ(format_http_date(a), "Sun, 06 Nov 1994 08:49:37 GMT");
    std::int64_t x;
    EXPECT_FALSE(parse_http_date("Sun, 06 Nov 1994 08:49:37", x));
    EXPECT_FALSE(parse_http_date("Sun, 06 Foo 1994 08:49:37 GMT", x));
}

TEST_F(AssetsServerTest, StreamsLargeFilesAndRangesOfThem) {
    // A file of 6 MiB plus 17 bytes is stored under its digest. The whole body is checked by
    // hashing it back to the name, and a 2 MiB range starting at 3 MiB + 5 is compared byte for
    // byte.
    const Bytes big = pattern_bytes((6 << 20) + 17, 7);
    const std::string big_name = sha256_hex(big);
    write_bytes(cache() / big_name, big);
    auto r = http_get(port, "/pondle/cache/" + big_name);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), big.size());
    EXPECT_EQ(sha256_hex(bytes_of(r.body)), big_name);
    const std::size_t from = (3 << 20) + 5, to = (5 << 20) + 9;
    auto p = http_get(port, "/pondle/cache/" + big_name,
                      {"Range: bytes=" + std::to_string(from) + "-" + std::to_string(to - 1)});
    ASSERT_EQ(p.status, 206);
    EXPECT_EQ(p.body, part(big, from, to));
}

// A path ending in / inside the cache serves that directory's index.html as text/html, while the
// cache root itself gets 404.
TEST_F(AssetsServerTest, ServesIndexPagesOfDirectories) {
    fs::create_directories(cache() / "site");
    write_text(cache() / "site" / "index.html", "<p>hi</p>");
    auto r = http_get(port, "/pondle/cache/site/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<p>hi</p>");
    EXPECT_EQ(r.header("content-type"), "text/html");
    EXPECT_EQ(http_get(port, "/pondle/cache/").status, 404);
}

// A FIFO in the cache gets 404, and the next request still gets 200, so the FIFO did not leave the
// server stuck.
TEST_F(AssetsServerTest, RefusesAFifoWithoutWaiting) {
    ASSERT_EQ(::mkfifo((cache() / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(http_get(port, "/pondle/cache/pipe").status, 404);
    EXPECT_EQ(http_get(port, path()).status, 200);
}

// The file is looked up on each request, so removing it gives 404 at once.
TEST_F(AssetsServerTest, ADeletedFileIsNotFound) {
    ASSERT_EQ(http_get(port, path()).status, 200);
    fs::remove(cache() / name);
    EXPECT_EQ(http_get(port, path()).status, 404);
}

// Skipped as root, which can read a mode-0 file; otherwise the body must equal the server's text
// exactly.
TEST_F(AssetsServerTest, AnswersPermissionAndOpenErrors) {
    if (::geteuid() == 0) GTEST_SKIP() << "root opens unreadable files";
    ::chmod((cache() / name).c_str(), 0);
    auto r = http_get(port, path());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "file perimission error");
}

// Sends three single-byte ranges on one connection, then a request with Connection: close that the
// server must echo before closing the socket.
TEST_F(AssetsServerTest, KeepsConnectionsAlive) {
    HttpClient c(port);
    for (int i = 0; i < 3; ++i) {
        auto r = c.get(path(), {"Range: bytes=" + std::to_string(i) + "-" + std::to_string(i)});
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.body, part(content, i, i + 1));
    }
    auto last = c.get(path(), {"Connection: close"});
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.header("connection"), "close");
    EXPECT_TRUE(c.closed_by_peer());
}

// A restart on the port in use must succeed while one connection stays open and another, closed by
// the server, may linger; the new listener takes the same port.
TEST_F(AssetsServerTest, RestartsOnTheSameAddressWhileAConnectionLingers) {
    HttpClient lingering(port);
    ASSERT_EQ(lingering.get(path()).status, 200);
    // a client that closed first leaves nothing; one the server closed leaves TIME_WAIT
    ASSERT_EQ(http_get(port, path()).status, 200);
    auto r = start("127.0.0.1", port);
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(state->local_port(), port);
    EXPECT_EQ(http_get(port, path()).status, 200);
    // the old connection is served on by its own task
    EXPECT_EQ(lingering.get(path()).status, 200);
}

// Each start replaces the running listener: after two starts on p, p serves and the fixture's
// first port no longer accepts connections.
TEST_F(AssetsServerTest, TwoStartsInARowLeaveOneServer) {
    const auto p = free_port();
    ASSERT_TRUE(start("127.0.0.1", p).ok);
    ASSERT_TRUE(start("127.0.0.1", p).ok);
    EXPECT_EQ(http_get(p, path()).status, 200);
    EXPECT_FALSE(port_open(port)) << "the first server still listens";
}

// A start that fails to bind returns the OS error text and leaves no listener at all, not even the
// fixture's earlier one. A later start on localhost with port 0 serves again.
TEST_F(AssetsServerTest, AFailedStartLeavesNoServer) {
    // a port held by another program
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // Binds a socket to loopback with port 0 and reads back the chosen port, which stays taken
    // while holder is open.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const auto held = ntohs(a.sin_port);

    EXPECT_EQ(error_of(start("127.0.0.1", held)), "Address already in use (os error 98)");
    EXPECT_FALSE(state->listening());
    EXPECT_FALSE(port_open(port));
    ::close(holder);
    // a later start with a usable address works again
    ASSERT_TRUE(start("localhost", 0).ok);
    EXPECT_EQ(http_get(state->local_port(), path()).status, 200);
}

// Four starts on four free ports run in parallel and all report success. Afterwards exactly one of
// the ports listens, and it is the port that local_port reports.
TEST_F(AssetsServerTest, TheLastOfConcurrentStartsWins) {
    const std::uint16_t ports[] = {free_port(), free_port(), free_port(), free_port()};
    std::vector<std::future<ipc::Response>> starts;
    for (auto p : ports) starts.push_back(std::async(std::launch::async, [this, p] { return start("127.0.0.1", p); }));
    for (auto& f : starts) EXPECT_TRUE(f.get().ok);
    int open = 0;
    for (auto p : ports) open += port_open(p);
    EXPECT_EQ(open, 1);
    const auto current = state->local_port();
    EXPECT_TRUE(std::find(std::begin(ports), std::end(ports), current) != std::end(ports));
    EXPECT_EQ(http_get(current, path()).status, 200);
}

// Exhausts the process's descriptors so the server's accept fails with EMFILE, then restores them
// and checks that the queued connections are served and the listener survives.
TEST_F(AssetsServerTest, SurvivesRunningOutOfDescriptors) {
    // client sockets made while descriptors remain; connected once none remain
    std::vector<int> clients;
    // Client sockets are made first because no descriptor will be left to make them later, and
    // connect needs none.
    for (int i = 0; i < 2; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int highest = 0;
    // Finds the highest open descriptor number by listing /proc/self/fd.
    for (auto& e : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(e.path().filename()));
    std::vector<int> fillers;
    // Opens /dev/null until a number above highest comes back, filling every free number below it;
    // the loop also stops if open fails.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fd <= highest;) fillers.push_back(fd);
    // The last open gave a number above highest, which the lowered limit makes unusable anyway, so
    // it is closed.
    if (!fillers.empty() && fillers.back() > highest) {
        ::close(fillers.back());
        fillers.pop_back();
    }
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // A soft limit of highest + 1 allows descriptors 0..highest, which are all in use now, so any
    // new descriptor in this process fails, including the server's accepts.
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int c : clients) EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // the server meets EMFILE on accept now and has to keep going
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Restoring the limit and closing the fillers gives the server descriptors again while the two
    // connections wait to be accepted.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    for (int fd : fillers) ::close(fd);

    const std::string req = "GET " + path() + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    for (int c : clients) {
        ASSERT_EQ(::send(c, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        // A 5-second receive timeout keeps a silent server from hanging the test; the read loop
        // ends on close or timeout.
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got.substr(0, 40);
        ::close(c);
    }
    EXPECT_TRUE(state->listening());
    EXPECT_EQ(http_get(port, path()).status, 200);
}

// Unlike a failed bind, a start that fails while creating the cache directory leaves the running
// server on its old port.
TEST_F(AssetsServerTest, ACacheDirectoryThatCannotBeMadeKeepsTheServer) {
    // the data directory is a file: the cache directory cannot be created
    fs::remove_all(root / "data");
    write_text(root / "data", "not a directory");
    auto r = start("127.0.0.1", 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(state->local_port(), port);
    EXPECT_TRUE(port_open(port));
}

}  // namespace
}  // namespace pondle::files::test
