/*
 * Takes the file commands off the caller's thread. dispatch_command claims only the names
 * is_own_command knows, posts each to the thread pool, and leaves every other request to the
 * caller. On the pool the runner, files::run_command unless another is given, answers through a
 * shared OnceResolver, so one reply is sent whether the runner returns, throws, or the task is
 * discarded unrun.
 */
#include "core/dispatcher.hpp"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "files/commands.hpp"

namespace pondle::core {

namespace {

constexpr std::string_view kTarget = "pondle::core::dispatcher";

// Answers its call exactly once: with the first answer given, or, should the
// task be dropped unrun (the pool stopped), with an error when it goes away.
class OnceResolver {
public:
    explicit OnceResolver(ipc::Resolver r) : resolve_(std::move(r)) {}
    // Moving leaves the source with no resolver, so its destructor sends nothing.
    OnceResolver(OnceResolver&& o) noexcept : resolve_(std::exchange(o.resolve_, nullptr)) {}
    OnceResolver& operator=(OnceResolver&&) = delete;
    ~OnceResolver() { answer(ipc::Response::error("the command was cancelled before it ran")); }

    // Takes the resolver before calling it, so later answers, the destructor's included, find it
    // empty; a throwing resolver is logged, never passed on.
    void answer(ipc::Response r) noexcept {
        auto resolve = std::exchange(resolve_, nullptr);
        if (!resolve) return;
        try {
            resolve(std::move(r));
        } catch (const std::exception& e) {
            log::error(kTarget, std::string("answering a command failed: ") + e.what());
        } catch (...) {
            log::error(kTarget, "answering a command failed");
        }
    }

private:
    ipc::Resolver resolve_;
};

}  // namespace

const char* const kUnmanagedStateText =
    "state not managed for field `state` on command `start_assets_server`. "
    "You must call `.manage()` before using this command";

bool is_own_command(std::string_view name) {
    // Switching on the length first means at most two string comparisons per name.
    switch (name.size()) {
        case 9: return name == "read_file" || name == "copy_file";
        case 10: return name == "write_file";
        case 11: return name == "upload_file";
        case 13: return name == "get_file_type";
        case 17: return name == "create_cache_file";
        case 19: return name == "merge_file_fragment" || name == "start_assets_server";
        case 20: return name == "create_file_fragment";
        default: return false;
    }
}

Dispatcher::Dispatcher(boost::asio::thread_pool& pool, files::AssetsServerState* state, Runner runner)
    : pool_(pool), state_(state), runner_(runner ? std::move(runner) : Runner(&files::run_command)) {}

bool Dispatcher::dispatch_command(ipc::Request req, ipc::Resolver resolve) {
    if (!is_own_command(req.command)) return false;
    // shared_ptr: the pool's handlers must be copyable here.
    auto once = std::make_shared<OnceResolver>(std::move(resolve));
    boost::asio::post(pool_, [req = std::move(req), once, state = state_, runner = runner_]() {
        // A missing server state is answered with the unmanaged-state text instead of running the
        // command.
        if (req.command == "start_assets_server" && state == nullptr) {
            once->answer(ipc::Response::error(kUnmanagedStateText));
            return;
        }
        try {
            // A runner exception becomes an error response with its message; anything else thrown
            // names the command.
            once->answer(runner(req.command, req, state));
        } catch (const std::exception& e) {
            once->answer(ipc::Response::error(e.what()));
        } catch (...) {
            once->answer(ipc::Response::error("command " + req.command + " failed"));
        }
    });
    return true;
}

}  // namespace pondle::core
