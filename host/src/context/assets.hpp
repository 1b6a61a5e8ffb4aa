// The embedded web bundle: brotli-compressed files generated at build time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pondle::context {

// Decompressed content of the record whose key equals `key` exactly.
std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key);

struct ServedAsset {
    std::string key;                 // the key that was found
    std::vector<std::uint8_t> body;
    std::string mime_type;
};

// From a request path (query and fragment may still be attached) to a record:
// the path, path + ".html", path + "/index.html", then "index.html"; each miss
// is logged at Debug. "/index.html" always exists, so this always answers.
ServedAsset resolve_asset(std::string_view url_path);

// The script hashes ("'sha256-...'") of a page: the global ones, then the page's own.
std::vector<std::string> csp_hashes(std::string_view page);

std::size_t asset_count();
// Every key, sorted.
std::vector<std::string> asset_keys();

// Media type sent with a record, by the extension of its key ("application/octet-stream" when unknown).
std::string mime_type_for(std::string_view key);

}  // namespace pondle::context
