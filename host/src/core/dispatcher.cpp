#include "core/dispatcher.hpp"
// placeholder: replaced by the dispatcher implementation
namespace pondle::core {
bool is_own_command(std::string_view) { return false; }
bool Dispatcher::dispatch_command(ipc::Request, ipc::Resolver) { return false; }
}
