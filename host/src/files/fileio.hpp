// Small POSIX file helpers that report errors in the system's own words and
// never block on a path that is not a regular file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "files/result.hpp"

namespace pondle::files {

using Bytes = std::vector<std::uint8_t>;

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    ~Fd();
    int get() const { return fd_; }
    int release() { int f = fd_; fd_ = -1; return f; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Text of the refusal of something that is not a regular file.
inline constexpr const char* kNotRegularFile = "not a regular file";

// Opens for reading without ever waiting on a FIFO or device; anything but a
// regular file is refused (a directory with the system's "Is a directory").
Result<Fd> open_regular_for_read(const std::filesystem::path& path);

// Reads up to `max` bytes (all when max is SIZE_MAX) from the start.
Result<Bytes> read_prefix(const std::filesystem::path& path, std::size_t max);
Result<Bytes> read_whole(const std::filesystem::path& path);

// Writes every byte; EINTR and short writes are handled.
Status write_all(int fd, const void* data, std::size_t size);
// pread until `size` bytes or end of file.
Result<std::size_t> pread_full(int fd, void* data, std::size_t size, std::uint64_t offset);

// true when anything (file, directory, ...) stands at `path` (stat succeeds).
bool path_exists(const std::filesystem::path& path);

// Writes `data` under `name` in `dir` so that the name only ever shows the
// complete content: written to a private temporary name in the same
// directory, then renamed.
Status write_complete(const std::filesystem::path& dir, const std::string& name, const std::uint8_t* data,
                      std::size_t size);

// A private temporary name in `dir` for content that will be renamed to `name`.
std::filesystem::path temp_path_for(const std::filesystem::path& dir, const std::string& name);

}  // namespace pondle::files
