// Routes the nine own commands onto the task pool.
#pragma once

#include <functional>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "core/ipc.hpp"

namespace pondle::files { class AssetsServerState; }

namespace pondle::core {

// Exact, case-sensitive match against the nine own command names.
bool is_own_command(std::string_view name);

// The answer to `start_assets_server` when no AssetsServerState is registered.
extern const char* const kUnmanagedStateText;

class Dispatcher {
public:
    // Runs one command body on a pool thread; files::run_command unless a test supplies its own.
    using Runner = std::function<ipc::Response(std::string_view name, const ipc::Request& req,
                                               files::AssetsServerState* state)>;

    Dispatcher(boost::asio::thread_pool& pool, files::AssetsServerState* state, Runner runner = {});

    // true: the call was taken and `resolve` will be called exactly once from
    // a pool thread. false: not an own command; nothing was started and
    // `resolve` was not called.
    bool dispatch_command(ipc::Request req, ipc::Resolver resolve);

private:
    boost::asio::thread_pool& pool_;
    files::AssetsServerState* state_;
    Runner runner_;
};

}  // namespace pondle::core
