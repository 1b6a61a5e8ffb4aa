// The content-addressed cache directory and the file sources that feed it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/result.hpp"

namespace pondle::files {

using Bytes = std::vector<std::uint8_t>;

// The cache directory, created with its parents on every call.
Result<std::filesystem::path> cache_dir();

// Stores `bytes` under their digest unless something already stands there;
// the name never shows a partial file. Returns the cache name.
Result<std::string> save_cache_file(const std::filesystem::path& dir, const Bytes& bytes);

// Web URL, file URL, base64 data URL or "base64://" text to bytes.
Result<Bytes> load_file_source(const std::string& source);

// A file URL's local path; Error "无效的文件 URL" when it has no local form,
// or the parser's text when it does not parse.
Result<std::filesystem::path> file_url_to_path(std::string_view url);

// Kind test (MIME prefix) and digest test; the error is the fixed message.
Status validate_file(const Bytes& bytes, const std::optional<std::string>& kind,
                     const std::optional<std::string>& sha256);

}  // namespace pondle::files
