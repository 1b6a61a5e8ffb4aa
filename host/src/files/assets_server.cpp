/*
 * Serves files from a cache directory over HTTP. AssetsRuntime owns several single-threaded
 * io_contexts, each run by its own thread. AssetsServer accepts on the first (control) context and
 * places each new socket on the next context in round-robin order. There a Connection reads
 * requests, asks answer() for a Reply and writes the head and body: in one write for small bodies,
 * through sendfile for large ones. AssetsServerState serialises starts with a queued callback
 * lock; each start stops the previous server, waits for its accept loop to end, then resolves and
 * binds the new address.
 */
#include <utility>

#include "files/assets_server.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/log.hpp"
#include "files/assets_http.hpp"
#include "files/fileio.hpp"

namespace pondle::files {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kLog = "pondle::files::assets";
constexpr int kBacklog = 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(75);
// Bodies up to this size go out in the same write as the header.
constexpr std::uint64_t kInlineBody = 64 * 1024;
// Upper bound on one sendfile call: 4 << 20 = 4194304 bytes.
constexpr std::size_t kSendChunk = 4 << 20;

// A request body is read and dropped: nothing here takes one.
struct discard_body {
    // Nothing is stored: the parser only needs a body type it can feed bytes to.
    struct value_type {};
    struct reader {
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type&) {}
        // The declared Content-Length hint is ignored; the parser's body_limit still ends
        // oversized bodies with an error.
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
        template <class Buffers>
        std::size_t put(const Buffers& b, beast::error_code& ec) {
            ec = {};
            // Reporting every byte as consumed keeps the parser moving through the body.
            return asio::buffer_size(b);
        }
        void finish(beast::error_code& ec) { ec = {}; }
    };
};

}  // namespace

// ---- I/O threads -------------------------------------------------------------

class AssetsRuntime {
public:
    explicit AssetsRuntime(unsigned n) {
        // hardware_concurrency may report 0; the clamp then gives 2 threads, and at most 16 are
        // ever started.
        if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
        for (unsigned i = 0; i < n; ++i) {
            // The concurrency hint of 1 matches the single thread that runs each context.
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            // The guard keeps run() from returning while a context has no pending work.
            guards_.emplace_back(contexts_.back()->get_executor());
            // make the reactor (and its descriptors) now: made lazily at the
            // first accept it would throw when descriptors have run out
            tcp::socket warm(*contexts_.back());
        }
        for (unsigned i = 0; i < n; ++i)
            threads_.emplace_back([ctx = contexts_[i].get()] {
                pthread_setname_np(pthread_self(), "pondle-assets");
                ctx->run();
            });
    }
    // Guards are dropped first, then every context is stopped, abandoning pending handlers;
    // joining keeps members from being destroyed under a running thread.
    ~AssetsRuntime() {
        for (auto& g : guards_) g.reset();
        for (auto& c : contexts_) c->stop();
        for (auto& t : threads_) t.join();
    }
    // Context 0 is also in next()'s rotation, so it serves connections as well as the accept loop.
    asio::io_context& control() { return *contexts_[0]; }
    // With 4 contexts, successive calls return 0, 1, 2, 3, 0, and so on.
    asio::io_context& next() { return *contexts_[rr_++ % contexts_.size()]; }

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> rr_{0};
};

// ---- one connection ------------------------------------------------------------

namespace {

// Every pending handler holds a shared_ptr to the connection, so it lives until its last operation
// completes. All handlers run on the socket's single-thread context, so its fields need no lock.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket sock, std::shared_ptr<const std::filesystem::path> dir)
        : sock_(std::move(sock)), timer_(sock_.get_executor()), dir_(std::move(dir)) {}

    void start() {
        beast::error_code ec;
        sock_.set_option(tcp::no_delay(true), ec);
        // Non-blocking mode lets sendfile return EAGAIN instead of stalling this I/O thread;
        // option errors are ignored.
        sock_.native_non_blocking(true, ec);
        last_ = std::chrono::steady_clock::now();
        arm_idle(kIdleTimeout);
        read();
    }

private:
    // The idle timer is only re-armed when it fires: activity just moves
    // `last_`, which keeps the per-request cost at a clock read.
    void arm_idle(std::chrono::steady_clock::duration after) {
        timer_.expires_after(after);
        // Example: the timer fires at 75 s and the last activity was 30 s ago, so it is re-armed
        // for 45 s.
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            // close() cancels the timer, and the handler then sees an error code and stops.
            if (ec || self->closed_) return;
            const auto idle = std::chrono::steady_clock::now() - self->last_;
            if (idle >= kIdleTimeout) self->close();
            else self->arm_idle(kIdleTimeout - idle);
        });
    }

    void read() {
        // A Beast parser handles one message, so each request gets a fresh one; buf_ keeps the
        // bytes that already arrived for the next request.
        parser_.emplace();
        // Headers over 32 KiB or bodies over 1 MiB make the read fail, and the connection is
        // closed.
        parser_->header_limit(32 * 1024);
        parser_->body_limit(1 << 20);
        http::async_read(sock_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        // Every read error, end of stream included, closes the connection without a reply.
        if (ec) return close();
        last_ = std::chrono::steady_clock::now();
        auto& req = parser_->get();
        // These views point into the parser's message, which stays valid until the next read()
        // replaces the parser; answer() runs before that.
        RequestView view;
        view.method = std::string_view(req.method_string().data(), req.method_string().size());
        view.target = std::string_view(req.target().data(), req.target().size());
        auto field = [&](http::field f) -> std::optional<std::string_view> {
            auto it = req.find(f);
            if (it == req.end()) return std::nullopt;
            return std::string_view(it->value().data(), it->value().size());
        };
        view.origin = field(http::field::origin);
        view.request_method = field(http::field::access_control_request_method);
        view.request_headers = field(http::field::access_control_request_headers);
        view.range = field(http::field::range);
        view.if_modified_since = field(http::field::if_modified_since);
        view.if_unmodified_since = field(http::field::if_unmodified_since);
        view.if_range = field(http::field::if_range);
        keep_alive_ = req.keep_alive();
        // HTTP/1.0 is passed on so write_head can word the connection header for it.
        const bool http10 = req.version() < 11;

        // The reply is a member because its file descriptor must outlive the asynchronous sends
        // below.
        reply_ = answer(view, *dir_);
        head_.clear();
        write_head(reply_, head_, keep_alive_, http10);
        // The head goes out alone when there is no file, a HEAD request or an empty range; the
        // file is closed at once.
        if (!reply_.file || reply_.head_only || reply_.length == 0) {
            // The text body is left out for HEAD, while the head keeps its Content-Length.
            if (!reply_.file && view.method != "HEAD") head_ += reply_.body;
            reply_.file = Fd();
            return write(asio::buffer(head_));
        }
        // Small bodies are read in full and sent with the head in one gathered write.
        if (reply_.length <= kInlineBody) {
            body_.resize(static_cast<std::size_t>(reply_.length));
            auto n = pread_full(reply_.file.get(), body_.data(), body_.size(), reply_.offset);
            reply_.file = Fd();
            // The head already promises `length` bytes, so a short read can only end the
            // connection.
            if (!n || *n != body_.size()) return close();  // the file shrank under us
            std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::buffer(body_)};
            return write(bufs);
        }
        // Large bodies: the head is written first, and the file is streamed only once it has gone
        // out.
        asio::async_write(sock_, asio::buffer(head_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->send_file();
        });
    }

    template <class Buffers>
    void write(const Buffers& bufs) {
        // The buffer sequence may be a temporary array: async_write copies the sequence, and the
        // bytes live in head_ and body_.
        asio::async_write(sock_, bufs, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_written(ec);
        });
    }

    // Streams the body straight from the file in chunks; waits for the
    // socket whenever its send buffer is full.
    void send_file() {
        while (reply_.length > 0) {
            // sendfile advances this local copy; offset and length are updated from n instead.
            // Example: 10485760 bytes go out as 4194304, 4194304 and 2097152 when the socket keeps
            // up.
            off_t off = static_cast<off_t>(reply_.offset);
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(reply_.length, kSendChunk));
            const ssize_t n = ::sendfile(sock_.native_handle(), reply_.file.get(), &off, want);
            if (n > 0) {
                reply_.offset += static_cast<std::uint64_t>(n);
                reply_.length -= static_cast<std::uint64_t>(n);
                // Progress moves last_, so a slow but moving download is not cut off by the idle
                // timer.
                last_ = std::chrono::steady_clock::now();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // A full send buffer makes the loop wait until the socket is writable and then resume
            // from the stored offset.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
                    if (ec) return self->close();
                    self->send_file();
                });
                return;
            }
            // n == 0 also ends up here: the file ended before the promised length.
            return close();  // a read error, or the file shrank: the length can no longer be kept
        }
        reply_.file = Fd();
        // A completed stream continues like any other finished write: keep-alive reads the next
        // request.
        on_written({});
    }

    void on_written(beast::error_code ec) {
        if (ec || !keep_alive_) {
            beast::error_code ignored;
            // Shutting down the send side first lets the peer see the end of the data before the
            // socket closes.
            sock_.shutdown(tcp::socket::shutdown_send, ignored);
            return close();
        }
        read();
    }

    void close() {
        // Close is idempotent: the aborted read, write or wait handlers call it again and return
        // here.
        if (closed_) return;
        closed_ = true;
        beast::error_code ignored;
        timer_.cancel();
        sock_.close(ignored);
    }

    tcp::socket sock_;
    asio::steady_timer timer_;
    std::shared_ptr<const std::filesystem::path> dir_;
    beast::flat_buffer buf_;
    std::optional<http::request_parser<discard_body>> parser_;
    Reply reply_;
    std::string head_;
    std::vector<std::uint8_t> body_;
    std::chrono::steady_clock::time_point last_;
    bool keep_alive_ = false;
    bool closed_ = false;
};

// Only system-category errors listed here let the accept loop go on; any other error ends the
// server.
bool transient_accept_error(const beast::error_code& ec) {
    if (ec.category() != asio::error::get_system_category()) return false;
    switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO: case EPERM:
    case EINTR: case EAGAIN: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

}  // namespace

// ---- the accepting task ------------------------------------------------------

class AssetsServer : public std::enable_shared_from_this<AssetsServer> {
public:
    AssetsServer(AssetsRuntime& rt, tcp::acceptor acceptor, std::shared_ptr<const std::filesystem::path> dir)
        : rt_(rt), acceptor_(std::move(acceptor)), backoff_(rt.control()), dir_(std::move(dir)) {
        beast::error_code ec;
        port_ = acceptor_.local_endpoint(ec).port();
    }

    void start() {
        // Members other than ended_ are touched only on the control context, which is why work is
        // posted there.
        asio::post(rt_.control(), [self = shared_from_this()] { self->accept(); });
    }

    // Cancels the task; `done` runs once it has ended and the socket is closed.
    void stop(std::function<void()> done) {
        // Closing the acceptor aborts a pending accept, and cancelling the backoff wakes a waiting
        // retry; either path reaches end(), which runs the queued callbacks. A server that has
        // already ended runs `done` at once.
        asio::post(rt_.control(), [self = shared_from_this(), done = std::move(done)]() mutable {
            if (self->ended_) return done();
            self->waiters_.push_back(std::move(done));
            self->stopping_ = true;
            beast::error_code ignored;
            self->acceptor_.close(ignored);
            self->backoff_.cancel();
        });
    }

    // ended_ is atomic because this is read from other threads.
    bool listening() const { return !ended_; }
    std::uint16_t port() const { return port_; }

private:
    void accept() {
        if (stopping_) return end();
        acceptor_.async_accept(rt_.next(), [self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
            self->on_accept(ec, std::move(sock));
        });
    }

    void on_accept(beast::error_code ec, tcp::socket sock) {
        if (!ec) {
            auto exec = sock.get_executor();
            // Start is posted to the socket's own context so all of the connection's handlers run
            // on that thread.
            asio::post(exec, [c = std::make_shared<Connection>(std::move(sock), dir_)] { c->start(); });
            return accept();
        }
        if (stopping_) return end();
        if (transient_accept_error(ec)) {
            log::warn(kLog, "accept failed, going on: " + os_error_text(ec.value()));
            // out of descriptors or memory: give connections time to close
            const bool scarce = ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS ||
                                ec.value() == ENOMEM;
            // Errors about missing descriptors or memory wait 50 ms before retrying; other
            // transient errors retry at once.
            if (!scarce) return accept();
            backoff_.expires_after(std::chrono::milliseconds(50));
            backoff_.async_wait([self = shared_from_this()](beast::error_code) { self->accept(); });
            return;
        }
        log::error(kLog, "accept failed, assets server stopped: " + ec.message());
        end();
    }

    void end() {
        beast::error_code ignored;
        acceptor_.close(ignored);
        ended_ = true;
        // Waiters are moved out first, so each callback runs once and waiters_ is empty
        // afterwards.
        auto waiters = std::move(waiters_);
        for (auto& w : waiters) w();
    }

    AssetsRuntime& rt_;
    tcp::acceptor acceptor_;
    asio::steady_timer backoff_;
    std::shared_ptr<const std::filesystem::path> dir_;
    std::vector<std::function<void()>> waiters_;
    std::atomic<bool> ended_{false};
    bool stopping_ = false;
    std::uint16_t port_ = 0;
};

// ---- the state ---------------------------------------------------------------

AssetsServerState::AssetsServerState(boost::asio::any_io_executor executor, unsigned io_threads)
    : executor_(std::move(executor)), runtime_(std::make_unique<AssetsRuntime>(io_threads)) {}

AssetsServerState::~AssetsServerState() {
    // The server is taken out under the lock, then stopped outside it. The calling thread blocks
    // until the control thread runs the stop callback, so the destructor must run on another
    // thread. Resetting the runtime afterwards joins the I/O threads.
    std::shared_ptr<AssetsServer> s;
    {
        std::lock_guard lk(mutex_);
        s = std::move(server_);
    }
    if (s) {
        std::promise<void> p;
        s->stop([&] { p.set_value(); });
        p.get_future().wait();
    }
    runtime_.reset();
}

// A lock held across asynchronous steps: the first caller owns it and its callback runs on the
// control context; later callers queue in FIFO order.
void AssetsServerState::acquire(std::function<void()> then) {
    bool now = false;
    {
        std::lock_guard lk(mutex_);
        if (!locked_) now = locked_ = true;
        else waiters_.push_back(std::move(then));
    }
    if (now) asio::post(runtime_->control(), std::move(then));
}

// When waiters are queued, locked_ stays true and ownership passes straight to the next callback,
// so no other start can slip in between.
void AssetsServerState::release() {
    std::function<void()> next;
    {
        std::lock_guard lk(mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    asio::post(runtime_->control(), std::move(next));
}

namespace {

// A literal "a.b.c.d:port" or "[v6]:port".
std::optional<tcp::endpoint> literal_endpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    // At most 5 digits, so stoul cannot overflow; values such as 70000 are rejected below.
    const unsigned long p = std::stoul(port);
    if (p > 65535) return std::nullopt;
    beast::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto a = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
        if (ec) return std::nullopt;
        return tcp::endpoint(a, static_cast<std::uint16_t>(p));
    }
    // Names such as "localhost" fail here, and the caller then uses the resolver.
    auto a = asio::ip::make_address_v4(host, ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(a, static_cast<std::uint16_t>(p));
}

std::string system_text(const beast::error_code& ec) {
    if (ec.category() == asio::error::get_system_category()) return os_error_text(ec.value());
    return ec.message();
}

}  // namespace

void AssetsServerState::async_start(std::string host, std::uint16_t port, std::filesystem::path cache_dir,
                                    StartHandler done) {
    // One shared path serves every connection of the new server.
    auto dir = std::make_shared<const std::filesystem::path>(std::move(cache_dir));
    acquire([this, host = std::move(host), port, dir, done = std::move(done)]() mutable {
        std::shared_ptr<AssetsServer> old;
        {
            std::lock_guard lk(mutex_);
            // Taking the old server out first makes local_port() and listening() report no server
            // while the restart runs.
            old = std::move(server_);
        }
        // The lock is released before `done` runs, so the handler may queue another start.
        auto finish = [this, done](Status st) {
            release();
            done(std::move(st));
        };
        // Endpoints are tried in resolver order and the first that binds wins; if all fail, the
        // last error is reported.
        auto bind_all = [this, dir, finish](std::vector<tcp::endpoint> eps) {
            if (eps.empty()) return finish(Error{"could not resolve to any address"});
            beast::error_code last;
            for (const auto& ep : eps) {
                // The acceptor lives on the control context, where the server's accept loop runs.
                tcp::acceptor a(runtime_->control());
                beast::error_code ec;
                a.open(ep.protocol(), ec);
                // a restart on the same address must not trip over connections
                // of the previous server lingering in TIME_WAIT
                if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
                if (!ec) a.bind(ep, ec);
                if (!ec) a.listen(kBacklog, ec);
                if (ec) {
                    last = ec;
                    continue;
                }
                auto s = std::make_shared<AssetsServer>(*runtime_, std::move(a), dir);
                {
                    std::lock_guard lk(mutex_);
                    server_ = s;
                }
                s->start();
                log::info(kLog, "assets server listening on " + ep.address().to_string() + ":" +
                                    std::to_string(s->port()));
                return finish(ok_status());
            }
            finish(Error{system_text(last)});
        };
        // Literal addresses skip the resolver. The resolver is captured in its own callback so it
        // lives until the lookup completes.
        auto resolve_and_bind = [this, host, port, bind_all, finish]() {
            const std::string text = host + ":" + std::to_string(port);
            if (auto ep = literal_endpoint(text)) return bind_all({*ep});
            const auto colon = text.rfind(':');
            auto resolver = std::make_shared<tcp::resolver>(runtime_->control());
            resolver->async_resolve(
                text.substr(0, colon), text.substr(colon + 1),
                [resolver, bind_all, finish](beast::error_code ec, tcp::resolver::results_type results) {
                    if (ec) return finish(Error{"failed to lookup address information: " + system_text(ec)});
                    std::vector<tcp::endpoint> eps;
                    for (const auto& r : results) eps.push_back(r.endpoint());
                    bind_all(std::move(eps));
                });
        };
        // Binding runs only after the old accept loop has ended and its socket is closed, so the
        // same port can be bound again.
        if (old) old->stop(resolve_and_bind);
        else resolve_and_bind();
    });
}

}  // namespace pondle::files

namespace pondle::files {

// Blocks until `done` has run on an I/O thread, so it must not be called from one of those
// threads; the promise lives on this stack until then.
Status AssetsServerState::start(std::string host, std::uint16_t port, std::filesystem::path cache_dir) {
    std::promise<Status> p;
    auto f = p.get_future();
    async_start(std::move(host), port, std::move(cache_dir), [&p](Status st) { p.set_value(std::move(st)); });
    return f.get();
}

std::uint16_t AssetsServerState::local_port() const {
    std::lock_guard lk(mutex_);
    // A stopped server still held in server_ reports port 0.
    return server_ && server_->listening() ? server_->port() : 0;
}

bool AssetsServerState::listening() const {
    std::lock_guard lk(mutex_);
    return server_ && server_->listening();
}

}  // namespace pondle::files
