// What the assets server answers to one request, apart from the socket work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "files/fileio.hpp"

namespace pondle::files {

struct RequestView {
    std::string_view method;
    std::string_view target;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> request_method;   // Access-Control-Request-Method
    std::optional<std::string_view> request_headers;  // Access-Control-Request-Headers
    std::optional<std::string_view> range;
    std::optional<std::string_view> if_modified_since;
    std::optional<std::string_view> if_unmodified_since;
    std::optional<std::string_view> if_range;
};

struct Reply {
    int status = 200;
    std::string headers;  // complete header lines, each ending in CRLF
    std::string body;     // a short text body (errors)
    // A file body: `length` bytes from `offset`.
    Fd file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool head_only = false;
};

Reply answer(const RequestView& req, const std::filesystem::path& cache_dir);

// Status line and headers (with Content-Length and the connection header).
void write_head(const Reply& r, std::string& out, bool keep_alive, bool http10);

// A byte range against a size: nullopt when the header is not a byte range
// (it is then ignored); `satisfiable` false for a range past the end.
struct ByteRange {
    bool satisfiable = false;
    std::uint64_t first = 0, last = 0;
};
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size);

}  // namespace pondle::files
