#include "platform/app.hpp"
namespace pondle::platform { int run(int, char**) { return 0; } }
