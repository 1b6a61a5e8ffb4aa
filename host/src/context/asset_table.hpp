// The generated asset table, as the build writes it; read only through assets.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" const unsigned char pondle_assets_blob[];

namespace pondle::context::generated {

struct AssetRecord {
    const char* key;
    std::uint32_t key_size;
    std::uint64_t offset;       // into pondle_assets_blob
    std::uint32_t stored_size;  // brotli stream
    std::uint32_t plain_size;
};

// Records in slot order: the record of key k sits at its perfect-hash slot.
extern const AssetRecord kRecords[];
extern const std::size_t kRecordCount;
extern const std::uint64_t kHashKey;
extern const std::uint32_t kDisplacements[][2];
extern const std::size_t kDisplacementCount;
// "'sha256-<base64>'" of every script, in key order.
extern const char* const kScriptHashes[];
extern const std::size_t kScriptHashCount;
// Total bytes of pondle_assets_blob, to check records against.
extern const std::uint64_t kBlobSize;

}  // namespace pondle::context::generated
