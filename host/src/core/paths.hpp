// Where the program keeps its per-user files.
#pragma once

#include <filesystem>

namespace pondle::paths {

inline constexpr const char* kIdentifier = "com.dulvane.pondle";

// $XDG_DATA_HOME (or ~/.local/share) + "/com.dulvane.pondle"; read afresh on
// every call so tests can point it at a temporary directory.
std::filesystem::path app_local_data_dir();
// The content-addressed cache; the path facility's AppCache + "cache" resolves here too.
std::filesystem::path cache_dir();
std::filesystem::path log_dir();

}  // namespace pondle::paths
