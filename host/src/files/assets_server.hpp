// Managed state of the local assets HTTP server: one accepting task at a
// time, replaced under an asynchronous lock.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "files/result.hpp"

namespace pondle::files {

class AssetsServer;
class AssetsRuntime;

class AssetsServerState {
public:
    // `executor` is the host's task pool. The server's sockets run on I/O
    // threads of the state's own (started at the first start), so a restart
    // never waits on pool threads that command bodies may be blocking.
    explicit AssetsServerState(boost::asio::any_io_executor executor, unsigned io_threads = 0);
    ~AssetsServerState();
    AssetsServerState(const AssetsServerState&) = delete;
    AssetsServerState& operator=(const AssetsServerState&) = delete;

    boost::asio::any_io_executor executor() const { return executor_; }

    using StartHandler = std::function<void(Status)>;
    // Stops the running server (waiting for its accepting task to end), then
    // resolves "host:port" and binds; starts queue in arrival order. Waiting
    // blocks no thread; `done` runs on an I/O thread of the state.
    void async_start(std::string host, std::uint16_t port, std::filesystem::path cache_dir, StartHandler done);
    // The same, waiting for the answer.
    Status start(std::string host, std::uint16_t port, std::filesystem::path cache_dir);

    // The bound port of the current server, or 0 when none is listening.
    std::uint16_t local_port() const;
    bool listening() const;

private:
    void acquire(std::function<void()> then);
    void release();

    boost::asio::any_io_executor executor_;
    std::unique_ptr<AssetsRuntime> runtime_;

    mutable std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::function<void()>> waiters_;
    std::shared_ptr<AssetsServer> server_;
};

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"; also the RFC 850 and asctime
// forms when parsing). Seconds since the epoch.
std::string format_http_date(std::int64_t seconds);
bool parse_http_date(std::string_view text, std::int64_t& seconds);

}  // namespace pondle::files
