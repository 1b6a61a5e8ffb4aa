// The program's own configuration values, fixed at build time.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pondle::context {

struct AppConfig {
    std::string_view product_name = "pondle";
    std::string_view window_title = "Pondle";
    std::string_view version = "0.4.8";
    std::string_view identifier = "com.dulvane.pondle";
    std::string_view dev_url = "http://localhost:1420/";
    nlohmann::json updater;  // {"endpoints": [...], "pubkey": "..."}
};

struct PackageInfo {
    std::string_view name = "pondle";
    std::string_view version = "0.4.8";
    std::string_view authors = "dulvane";
    std::string_view description = "Pondle is mock chat";
};

// Version text of the windowing layer (the "framework version" query).
std::string_view framework_version();

const AppConfig& app_config();
const PackageInfo& package_info();

// The icon of every window that sets none: 32 by 32 pixels, 8-bit RGBA rows top
// to bottom, not premultiplied. Drawn once on first use.
inline constexpr int kIconSize = 32;
const std::array<std::uint8_t, 4096>& default_window_icon();

}  // namespace pondle::context
