#include "files/commands.hpp"

#include <string>

namespace pondle::files {

ipc::Response run_command(std::string_view name, const ipc::Request&, AssetsServerState*) {
    return ipc::Response::error("command " + std::string(name) + " is not implemented yet");
}

}  // namespace pondle::files
