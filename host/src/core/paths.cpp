/*
 * Builds the per-user data, cache and log directories from the XDG data directory, falling back to
 * the home directory.
 */
#include "core/paths.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace pondle::paths {

static std::filesystem::path home_dir() {
    // An empty HOME counts as unset. If there is no passwd entry either, "/" is used.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::filesystem::path app_local_data_dir() {
    std::filesystem::path base;
    // A relative XDG_DATA_HOME is ignored, because the XDG spec only accepts absolute paths.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && x[0] == '/') base = x;
    else base = home_dir() / ".local" / "share";
    return base / kIdentifier;
}

std::filesystem::path cache_dir() { return app_local_data_dir() / "cache"; }
std::filesystem::path log_dir() { return app_local_data_dir() / "logs"; }

}  // namespace pondle::paths
