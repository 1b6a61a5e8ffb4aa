/*
 * Runs the program by building a Shell from the command line and returning its exit status.
 */
#include "platform/app.hpp"

#include "platform/shell.hpp"

namespace pondle::platform {

int run(int argc, char** argv) {
    Shell shell(argc, argv);
    return shell.run();
}

}  // namespace pondle::platform
