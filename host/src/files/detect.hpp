// Recognises a file's format from its leading bytes by an ordered table.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace pondle::files {

struct FileType {
    std::string_view mime;
    std::string_view extension;
    bool (*matches)(std::span<const std::uint8_t>);
};

// The detection table, in the order the detector tries it.
std::span<const FileType> file_type_table();

// First table entry whose test accepts `bytes`, or nullptr.
const FileType* detect_file_type(std::span<const std::uint8_t> bytes);

}  // namespace pondle::files
