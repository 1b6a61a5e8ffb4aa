#include "context/assets.hpp"
// placeholder: replaced by the generated table
namespace pondle::context {
std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view) { return std::nullopt; }
ServedAsset resolve_asset(std::string_view) { return {"/index.html", {}, "text/html"}; }
std::vector<std::string> csp_hashes(std::string_view) { return {}; }
std::size_t asset_count() { return 0; }
std::vector<std::string> asset_keys() { return {}; }
}
