// Build-time generator of the embedded web bundle: compresses every file of
// the bundle directory into one blob, hashes every script for content
// security, and writes the perfect-hash key table plus the assembler file
// that pulls the blob into the program's read-only data.
//
// usage: pondle_asset_gen <bundle-dir> <output-dir>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include "context/siphash.hpp"

namespace fs = std::filesystem;
using pondle::context::asset_key_hash;
using pondle::context::asset_slot;
using pondle::context::AssetKeyHash;

namespace {

constexpr std::size_t kLargeFile = 1 << 20;
constexpr std::size_t kBucketLoad = 5;

struct Entry {
    std::string key;
    fs::path file;
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> stored;
    std::optional<std::string> script_hash;
};

std::string extension_of(const std::string& key) {
    auto slash = key.rfind('/');
    auto dot = key.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = key.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

bool is_script(const std::string& key) {
    auto ext = extension_of(key);
    return ext == "js" || ext == "mjs";
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

void compress(Entry& e) {
    auto ext = extension_of(e.key);
    BrotliEncoderMode mode = BROTLI_MODE_GENERIC;
    if (ext == "woff2" || ext == "woff" || ext == "ttf" || ext == "otf") mode = BROTLI_MODE_FONT;
    else if (ext == "html" || ext == "js" || ext == "mjs" || ext == "css" || ext == "svg" || ext == "json" ||
             ext == "txt")
        mode = BROTLI_MODE_TEXT;
    int quality = e.plain.size() > kLargeFile ? 9 : BROTLI_MAX_QUALITY;
    std::size_t size = BrotliEncoderMaxCompressedSize(e.plain.size());
    if (size == 0) size = e.plain.size() + 1024;
    e.stored.resize(size);
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, mode, e.plain.size(), e.plain.data(), &size,
                               e.stored.data()))
        throw std::runtime_error("brotli failed on " + e.key);
    e.stored.resize(size);

    // Prove the stream round-trips before the program depends on it.
    std::vector<std::uint8_t> back(std::max<std::size_t>(e.plain.size(), 1));
    std::size_t back_size = back.size();
    if (BrotliDecoderDecompress(e.stored.size(), e.stored.data(), &back_size, back.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        back_size != e.plain.size() || !std::equal(e.plain.begin(), e.plain.end(), back.begin()))
        throw std::runtime_error("brotli round trip failed on " + e.key);

    if (is_script(e.key)) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int md_len = 0;
        if (!EVP_Digest(e.plain.data(), e.plain.size(), md, &md_len, EVP_sha256(), nullptr))
            throw std::runtime_error("sha256 failed on " + e.key);
        std::string b64(4 * ((md_len + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(md_len));
        b64.resize(static_cast<std::size_t>(n));
        e.script_hash = "'sha256-" + b64 + "'";
    }
}

std::string c_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("/._-+=,;:@~!$&()[]{}' ").find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

std::string asm_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

struct Index {
    std::uint64_t key = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
    std::vector<std::size_t> slots;  // slot -> entry
};

// Hash and displace: buckets by g, largest first; each bucket takes the first
// (d1, d2) that puts all its keys on free slots. A new hash key on failure.
std::optional<Index> try_index(const std::vector<Entry>& entries, std::uint64_t key) {
    const auto n = static_cast<std::uint32_t>(entries.size());
    const std::size_t bucket_count = (entries.size() + kBucketLoad - 1) / kBucketLoad;
    std::vector<AssetKeyHash> hashes;
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        hashes.push_back(asset_key_hash(key, entries[i].key.data(), entries[i].key.size()));
        buckets[hashes.back().g % bucket_count].push_back(i);
    }
    std::vector<std::size_t> order(bucket_count);
    for (std::size_t i = 0; i < bucket_count; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    Index idx;
    idx.key = key;
    idx.displacements.assign(bucket_count, {0, 0});
    constexpr std::size_t kFree = SIZE_MAX;
    idx.slots.assign(n, kFree);
    std::vector<std::uint64_t> taken_in(n, 0);  // generation marks for the bucket being placed
    std::uint64_t generation = 0;
    for (std::size_t b : order) {
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                ++generation;
                bool ok = true;
                for (std::size_t i : buckets[b]) {
                    auto s = asset_slot(hashes[i], d1, d2, n);
                    if (idx.slots[s] != kFree || taken_in[s] == generation) { ok = false; break; }
                    taken_in[s] = generation;
                }
                if (!ok) continue;
                for (std::size_t i : buckets[b]) idx.slots[asset_slot(hashes[i], d1, d2, n)] = i;
                idx.displacements[b] = {d1, d2};
                placed = true;
            }
        }
        if (!placed) return std::nullopt;
    }
    return idx;
}

Index build_index(const std::vector<Entry>& entries) {
    std::uint64_t seed = 0x706f6e646c65ULL;  // fixed: the same bundle gives the same table
    for (int attempt = 0; attempt < 10000; ++attempt)
        if (auto idx = try_index(entries, splitmix(seed))) return *idx;
    throw std::runtime_error("no perfect hash found");
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc != 3) {
        std::cerr << "usage: pondle_asset_gen <bundle-dir> <output-dir>\n";
        return 2;
    }
    const fs::path dist = argv[1];
    const fs::path out = argv[2];
    if (!fs::is_directory(dist)) throw std::runtime_error("bundle directory missing: " + dist.string());
    fs::create_directories(out);

    std::vector<Entry> entries;
    for (const auto& de : fs::recursive_directory_iterator(dist)) {
        if (!de.is_regular_file()) continue;
        Entry e;
        e.key = "/" + fs::relative(de.path(), dist).generic_string();
        e.file = de.path();
        entries.push_back(std::move(e));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    if (std::none_of(entries.begin(), entries.end(), [](const Entry& e) { return e.key == "/index.html"; }))
        throw std::runtime_error("the bundle has no /index.html");
    for (auto& e : entries) {
        e.plain = read_file(e.file);
        if (e.plain.size() > UINT32_MAX) throw std::runtime_error("file too large: " + e.key);
    }

    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    std::vector<std::string> errors(entries.size());
    unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < entries.size();) {
                try {
                    compress(entries[i]);
                } catch (const std::exception& ex) {
                    errors[i] = ex.what();
                }
            }
        });
    for (auto& w : workers) w.join();
    for (const auto& err : errors)
        if (!err.empty()) throw std::runtime_error(err);

    Index idx = build_index(entries);

    std::string blob;
    std::vector<std::uint64_t> offsets;
    for (const auto& e : entries) {
        offsets.push_back(blob.size());
        blob.append(reinterpret_cast<const char*>(e.stored.data()), e.stored.size());
    }
    const fs::path blob_path = fs::absolute(out / "assets.bin");
    write_file(blob_path, blob);

    std::ostringstream s;
    s << "\t.section .rodata.pondle_assets,\"a\",@progbits\n"
      << "\t.balign 16\n"
      << "\t.globl pondle_assets_blob\n"
      << "\t.type pondle_assets_blob, @object\n"
      << "pondle_assets_blob:\n"
      << "\t.incbin " << asm_string(blob_path.string()) << "\n"
      << "\t.byte 0\n"
      << "\t.size pondle_assets_blob, . - pondle_assets_blob\n"
      << "\t.section .note.GNU-stack,\"\",@progbits\n";
    write_file(out / "assets_blob.S", s.str());

    std::ostringstream c;
    c << "// Generated by pondle_asset_gen from the web bundle; do not edit.\n"
      << "#include \"context/asset_table.hpp\"\n\n"
      << "namespace pondle::context::generated {\n\n"
      << "const AssetRecord kRecords[] = {\n";
    for (std::size_t slot = 0; slot < idx.slots.size(); ++slot) {
        const auto i = idx.slots[slot];
        const auto& e = entries[i];
        c << "    {" << c_string(e.key) << ", " << e.key.size() << "u, " << offsets[i] << "u, " << e.stored.size()
          << "u, " << e.plain.size() << "u},\n";
    }
    c << "};\n"
      << "const std::size_t kRecordCount = " << entries.size() << ";\n"
      << "const std::uint64_t kHashKey = " << idx.key << "ull;\n"
      << "const std::uint32_t kDisplacements[][2] = {\n";
    for (auto [d1, d2] : idx.displacements) c << "    {" << d1 << "u, " << d2 << "u},\n";
    c << "};\n"
      << "const std::size_t kDisplacementCount = " << idx.displacements.size() << ";\n"
      << "const char* const kScriptHashes[] = {\n";
    std::size_t hash_count = 0;
    for (const auto& e : entries)
        if (e.script_hash) {
            c << "    " << c_string(*e.script_hash) << ",\n";
            ++hash_count;
        }
    if (hash_count == 0) c << "    nullptr,\n";
    c << "};\n"
      << "const std::size_t kScriptHashCount = " << hash_count << ";\n"
      << "const std::uint64_t kBlobSize = " << blob.size() << "u;\n\n"
      << "}  // namespace pondle::context::generated\n";
    write_file(out / "assets_table.cpp", c.str());

    std::size_t plain = 0;
    for (const auto& e : entries) plain += e.plain.size();
    std::cout << "embedded " << entries.size() << " files: " << plain << " bytes, " << blob.size()
              << " compressed\n";
    return 0;
} catch (const std::exception& e) {
    std::cerr << "pondle_asset_gen: " << e.what() << "\n";
    return 1;
}
