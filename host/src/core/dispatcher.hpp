// Routes the nine own commands onto the task pool.
#pragma once

#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "core/ipc.hpp"

namespace pondle::files { class AssetsServerState; }

namespace pondle::core {

// Exact, case-sensitive match against the nine own command names.
bool is_own_command(std::string_view name);

class Dispatcher {
public:
    Dispatcher(boost::asio::thread_pool& pool, files::AssetsServerState* state) : pool_(pool), state_(state) {}

    // true: the call was taken and `resolve` will be called exactly once from
    // a pool thread. false: not an own command; nothing was started and
    // `resolve` was not called.
    bool dispatch_command(ipc::Request req, ipc::Resolver resolve);

private:
    boost::asio::thread_pool& pool_;
    files::AssetsServerState* state_;
};

}  // namespace pondle::core
