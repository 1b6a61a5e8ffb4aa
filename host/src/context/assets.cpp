/*
 * Serves the web bundle embedded at build time. A key is found through a perfect-hash table of
 * records, its brotli stream in the shared blob is decompressed, and a media type is chosen by the
 * key's extension. resolve_asset turns a request path into up to four keys and returns the first
 * one that decompresses, falling back to the entry page.
 */
#include "context/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

#include "context/asset_table.hpp"
#include "context/siphash.hpp"
#include "core/log.hpp"

namespace pondle::context {

namespace {

namespace gen = generated;

constexpr std::string_view kTarget = "pondle::context::assets";
constexpr std::string_view kEntryPage = "index.html";

// The hash's g picks a displacement pair, which asset_slot mixes with f1 and f2 into a slot. Every
// slot holds some record, so a key that is not in the table still lands on one; comparing the
// stored key is what turns that into a miss. An empty table answers nullptr before any modulo by
// zero.
const gen::AssetRecord* find_record(std::string_view key) {
    if (gen::kRecordCount == 0 || gen::kDisplacementCount == 0) return nullptr;
    auto h = asset_key_hash(gen::kHashKey, key.data(), key.size());
    const auto& d = gen::kDisplacements[h.g % gen::kDisplacementCount];
    const auto& r = gen::kRecords[asset_slot(h, d[0], d[1], static_cast<std::uint32_t>(gen::kRecordCount))];
    if (std::string_view(r.key, r.key_size) != key) return nullptr;
    return &r;
}

std::optional<std::vector<std::uint8_t>> decompress(const gen::AssetRecord& r) {
    // Checking offset first means kBlobSize - offset cannot wrap; a record reaching past the blob
    // is refused without a log line.
    if (r.offset > gen::kBlobSize || r.stored_size > gen::kBlobSize - r.offset) return std::nullopt;
    // At least one byte, so data() points into a real buffer even for an empty asset; with
    // plain_size 0 the decoder must report size 0, and the resize then empties the vector.
    std::vector<std::uint8_t> out(r.plain_size == 0 ? 1 : r.plain_size);
    std::size_t size = out.size();
    auto res = BrotliDecoderDecompress(r.stored_size, pondle_assets_blob + r.offset, &size, out.data());
    // A stream that decodes to a different length, or that needs more room than plain_size, counts
    // as broken.
    if (res != BROTLI_DECODER_RESULT_SUCCESS || size != r.plain_size) {
        log::error(kTarget, "embedded asset " + std::string(r.key, r.key_size) + " does not decompress");
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

// The table's keys are absolute; a try such as "index.html" names "/index.html".
std::string key_for(std::string_view path) {
    if (!path.empty() && path.front() == '/') return std::string(path);
    return "/" + std::string(path);
}

// Only a dot after the last slash counts: "/a.b/c" has no extension, "/x.JS" gives "JS", and a
// trailing dot gives an empty one.
std::string_view extension_of(std::string_view key) {
    auto slash = key.rfind('/');
    auto dot = key.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return key.substr(dot + 1);
}

// Folds ASCII capitals in ext only, so lower must already be lowercase.
bool ext_is(std::string_view ext, std::string_view lower) {
    if (ext.size() != lower.size()) return false;
    for (std::size_t i = 0; i < ext.size(); ++i) {
        char c = ext[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

std::string mime_type_for(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html"},          {"htm", "text/html"},         {"js", "text/javascript"},
        {"mjs", "text/javascript"},     {"css", "text/css"},          {"json", "application/json"},
        {"map", "application/json"},    {"svg", "image/svg+xml"},     {"png", "image/png"},
        {"jpg", "image/jpeg"},          {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
        {"webp", "image/webp"},         {"avif", "image/avif"},       {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},        {"woff", "font/woff"},        {"otf", "font/otf"},
        {"ttf", "font/ttf"},            {"wasm", "application/wasm"}, {"txt", "text/plain"},
        {"xml", "application/xml"},     {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},           {"mp4", "video/mp4"},         {"webm", "video/webm"},
        {"webmanifest", "application/manifest+json"},
    };
    // A key with no extension matches no entry and gets the default type.
    auto ext = extension_of(key);
    for (const auto& [e, type] : kTypes)
        if (ext_is(ext, e)) return std::string(type);
    return "application/octet-stream";
}

std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key) {
    const auto* r = find_record(key);
    if (!r) return std::nullopt;
    return decompress(*r);
}

ServedAsset resolve_asset(std::string_view url_path) {
    // Drops the query and fragment, then one trailing slash; "/" becomes empty and so names the
    // entry page.
    auto path = url_path.substr(0, url_path.find_first_of("?#"));
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::string p = path.empty() ? std::string(kEntryPage) : std::string(path);

    // For "/docs/?x=1" the keys tried are "/docs", "/docs.html", "/docs/index.html" and
    // "/index.html".
    const std::array<std::string, 4> tries = {p, p + ".html", p + "/index.html", std::string(kEntryPage)};
    for (std::size_t i = 0; i < tries.size(); ++i) {
        std::string key = key_for(tries[i]);
        if (auto body = lookup_asset(key)) return {key, std::move(*body), mime_type_for(key)};
        if (i + 1 < tries.size()) log::debug(kTarget, "Asset `" + p + "` not found; fallback to " + tries[i + 1]);
    }
    // Only a broken build gets here: the entry page is always embedded.
    return {key_for(kEntryPage), {}, "text/html"};
}

// The page argument is unused; the result is a copy of the generated hashes in their stored order.
std::vector<std::string> csp_hashes(std::string_view) {
    // No page carries inline scripts or styles of its own, so every page gets the global hashes only.
    return {gen::kScriptHashes, gen::kScriptHashes + gen::kScriptHashCount};
}

std::size_t asset_count() { return gen::kRecordCount; }

std::vector<std::string> asset_keys() {
    std::vector<std::string> keys;
    keys.reserve(gen::kRecordCount);
    // Records sit in slot order, so the keys are sorted here to give a stable listing.
    for (std::size_t i = 0; i < gen::kRecordCount; ++i) keys.emplace_back(gen::kRecords[i].key, gen::kRecords[i].key_size);
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace pondle::context
