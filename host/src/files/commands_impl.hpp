// Command bodies, free of the argument reading so tests can call them too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "files/records.hpp"
#include "files/result.hpp"

namespace pondle::files {

struct CachedFile {
    std::uint64_t size = 0;
    std::string sha256;
};

struct DetectedType {
    std::string mime;
    std::string extension;
};

Result<Bytes> read_file(const std::string& path, std::optional<std::uint64_t> offset,
                        std::optional<std::uint64_t> size);
Status write_file(const Bytes& contents, const std::string& path, bool overwrite);
Status copy_file(const std::string& source, const std::string& target);

Result<CachedFile> create_cache_file(const FileData& source, const std::optional<std::string>& validate_type);
Result<CachedFile> upload_file(const FileInfo& file);
Result<DetectedType> get_file_type(const FileTypeInput& file);

// A file id usable as a file name inside the cache directory.
bool is_plain_file_id(std::string_view id);
Status create_file_fragment(const std::string& file_id, std::uint64_t offset, const FileData& data);
Status merge_file_fragment(const std::string& file_id, std::uint64_t total_size, const std::string& sha256);

}  // namespace pondle::files
