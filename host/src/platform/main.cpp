/*
 * Entry point: passes the command line to the platform's run function and returns its status.
 */
#include "platform/app.hpp"

int main(int argc, char** argv) { return pondle::platform::run(argc, argv); }
