// The bodies of the nine own commands.
#pragma once

#include <string_view>

#include "core/ipc.hpp"

namespace pondle::files {

class AssetsServerState;

// Reads the arguments of own command `name` (already known to be one of the
// nine) and runs its body on the calling worker thread. Argument errors come
// back as the "invalid args ..." text; the body's own failures as its text.
// `state` is the managed assets-server state, or nullptr when none is registered.
ipc::Response run_command(std::string_view name, const ipc::Request& req, AssetsServerState* state);

}  // namespace pondle::files
