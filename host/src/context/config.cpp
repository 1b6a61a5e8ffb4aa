#include "context/config.hpp"
// placeholder
namespace pondle::context {
std::string_view framework_version() { return "0.0.0"; }
const AppConfig& app_config() { static AppConfig c; return c; }
const PackageInfo& package_info() { static PackageInfo p; return p; }
}
