/*
 * POSIX helpers for reading and writing whole files. Fd owns a descriptor and closes it on
 * destruction or move-assignment. open_regular_for_read opens without blocking and refuses
 * anything but a regular file, and read_prefix builds on it, using pread_full to read from offset
 * 0. write_all and temp_path_for feed write_complete, which writes to a hidden temporary name
 * beside the target and then renames it into place.
 */
#include "files/fileio.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace pondle::files {

Fd& Fd::operator=(Fd&& o) noexcept {
    // The self-move check stops a descriptor from being closed and then kept.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<Fd> open_regular_for_read(const std::filesystem::path& path) {
    // O_NONBLOCK lets opening a FIFO return at once instead of waiting for a writer; the type
    // check below then refuses it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return os_error(errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    // Directories get EISDIR so the message is the system's own; every other non-regular type gets
    // kNotRegularFile.
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return Error{kNotRegularFile};
    // regular files never block; clear the flag so reads behave normally
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Result<std::size_t> pread_full(int fd, void* data, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    auto* p = static_cast<std::uint8_t*>(data);
    while (done < size) {
        // Each read uses an explicit offset, so the descriptor's file position is neither used nor
        // moved.
        ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        // Zero means end of file, and the count returned is then smaller than size.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Result<Bytes> read_prefix(const std::filesystem::path& path, std::size_t max) {
    auto fd = open_regular_for_read(path);
    if (!fd) return Error{fd.error()};
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return os_error(errno);
    Bytes out;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The first read is sized from fstat and capped at max. A 10-byte file with max 4 reads 4
    // bytes, and the loop below stops at once.
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, max)));
    auto n = pread_full(fd->get(), out.data(), out.size(), 0);
    if (!n) return Error{n.error()};
    // If the file shrank since fstat, the vector is trimmed to what was actually read.
    out.resize(*n);
    // a file that grew since fstat: read on until `max` or its end
    while (out.size() < max) {
        std::uint8_t buf[65536];
        const std::size_t want = std::min<std::size_t>(sizeof buf, max - out.size());
        auto m = pread_full(fd->get(), buf, want, out.size());
        if (!m) return Error{m.error()};
        if (*m == 0) break;
        out.insert(out.end(), buf, buf + *m);
    }
    return out;
}

// SIZE_MAX never caps the read, so the growth loop goes on to end of file.
Result<Bytes> read_whole(const std::filesystem::path& path) { return read_prefix(path, SIZE_MAX); }

Status write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size) {
        // Each write asks for at most 1 GiB.
        ssize_t n = ::write(fd, p, std::min<std::size_t>(size, 1 << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return ok_status();
}

bool path_exists(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::filesystem::path temp_path_for(const std::filesystem::path& dir, const std::string& name) {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // The leading dot hides the name. The pid, a process-wide counter and 24 random bits keep
    // names from colliding, as in .a.png.42-0-<random>.saving.
    return dir / ("." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                  std::to_string(rng() & 0xFFFFFF) + ".saving");
}

Status write_complete(const std::filesystem::path& dir, const std::string& name, const std::uint8_t* data,
                      std::size_t size) {
    const auto tmp = temp_path_for(dir, name);
    // O_EXCL never reuses an existing file, so two writers never share a temporary.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) return os_error(errno);
    auto fail = [&](int err) -> Status {
        ::unlink(tmp.c_str());
        return os_error(err);
    };
    if (auto w = write_all(fd.get(), data, size); !w) {
        ::unlink(tmp.c_str());
        return w;
    }
    // close is checked because it can report a write error held back until then; any failure
    // removes the temporary.
    if (::close(fd.release()) != 0) return fail(errno);
    // rename replaces any existing file of that name in one step, so readers see either the old
    // content or the new, never a part.
    if (::rename(tmp.c_str(), (dir / name).c_str()) != 0) return fail(errno);
    return ok_status();
}

}  // namespace pondle::files
