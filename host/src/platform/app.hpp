#pragma once
namespace pondle::platform { int run(int argc, char** argv); }
