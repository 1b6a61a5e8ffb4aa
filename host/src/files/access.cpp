// read_file, write_file, copy_file.
#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/commands_impl.hpp"
#include "files/fileio.hpp"

namespace pondle::files {

// Reads up to size bytes starting at offset; an offset at or past the end gives an empty result.
// For example, a 100-byte file read with offset 90 and size 50 allocates min(50, 10) = 10 bytes.
Result<Bytes> read_file(const std::string& path, std::optional<std::uint64_t> offset,
                        std::optional<std::uint64_t> size) {
    auto fd = open_regular_for_read(path);
    if (!fd) return Error{fd.error()};
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return os_error(errno);
    const auto length = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t start = offset.value_or(0);
    const std::uint64_t count = size.value_or(length);
    const std::uint64_t avail = start >= length ? 0 : length - start;
    Bytes out(static_cast<std::size_t>(std::min(count, avail)));
    auto n = pread_full(fd->get(), out.data(), out.size(), start);
    if (!n) return Error{n.error()};
    // Shrinks the buffer when fewer bytes were read than fstat reported, for instance because the
    // file shrank in between.
    out.resize(*n);
    return out;
}

namespace {
Error write_error(std::string_view why) { return Error{"写入文件失败: " + std::string(why)}; }
}  // namespace

Status write_file(const Bytes& contents, const std::string& path, bool overwrite) {
    // O_NONBLOCK keeps open from waiting for a reader when the path is a FIFO. It is cleared again
    // once the file is known to be regular.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (!overwrite) {
        if (path_exists(path)) return Error{"文件已存在"};
        // exclusive creation closes the gap between the test and the write
        flags |= O_EXCL;
    }
    // There is no O_TRUNC, so nothing is truncated until the type check below has passed.
    Fd fd(::open(path.c_str(), flags, 0666));
    if (!fd) {
        // EEXIST here means the file appeared between path_exists and open, and it gets the same
        // answer as the early test.
        if (errno == EEXIST && !overwrite) return Error{"文件已存在"};
        return write_error(os_error_text(errno));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return write_error(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return write_error(kNotRegularFile);
    // Blocking mode is restored before writing, and the old contents are then cut off, so an
    // overwrite replaces the whole file.
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0 || ::ftruncate(fd.get(), 0) != 0)
        return write_error(os_error_text(errno));
    if (auto w = write_all(fd.get(), contents.data(), contents.size()); !w) return write_error(w.error());
    // close is checked because it can report a delayed write error. release hands the descriptor
    // over so that Fd does not close it a second time.
    if (::close(fd.release()) != 0) return write_error(os_error_text(errno));
    return ok_status();
}

Status copy_file(const std::string& source, const std::string& target) {
    auto fail = [](std::string_view why) { return Error{"复制文件失败: " + std::string(why)}; };
    auto src = open_regular_for_read(source);
    if (!src) return fail(src.error());
    struct stat sst;
    if (::fstat(src->get(), &sst) != 0) return fail(os_error_text(errno));
    // no O_TRUNC yet: the target may be the source itself
    Fd dst(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, sst.st_mode & 0777));
    if (!dst) return fail(os_error_text(errno));
    struct stat dst_st;
    if (::fstat(dst.get(), &dst_st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(dst_st.st_mode)) return fail(kNotRegularFile);
    // Same device and inode means the same file. Truncating it would destroy the source, so the
    // copy counts as done.
    if (dst_st.st_dev == sst.st_dev && dst_st.st_ino == sst.st_ino) return ok_status();  // copying onto itself
    if (::fcntl(dst.get(), F_SETFL, ::fcntl(dst.get(), F_GETFL) & ~O_NONBLOCK) != 0 || ::ftruncate(dst.get(), 0) != 0)
        return fail(os_error_text(errno));

    bool kernel_copy = true;
    while (true) {
        ssize_t n;
        if (kernel_copy) {
            // With null offsets, copy_file_range advances both file positions and copies at most 1
            // GiB per call. The listed errors mean the kernel cannot copy between these two files,
            // so the loop falls back to read and write.
            n = ::copy_file_range(src->get(), nullptr, dst.get(), nullptr, 1 << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernel_copy = false;
                continue;
            }
        } else {
            // The 64 KiB buffer is thread_local so that copies running on different threads do not
            // share it.
            static thread_local std::uint8_t buf[1 << 16];
            n = ::read(src->get(), buf, sizeof buf);
            if (n > 0) {
                if (auto w = write_all(dst.get(), buf, static_cast<std::size_t>(n)); !w) return fail(w.error());
            }
        }
        if (n < 0) {
            // EINTR retries the same step in either mode.
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        // A count of 0 marks the end of the source in both modes.
        if (n == 0) break;
    }
    // fchmod sets the full mode, including setuid, setgid and sticky bits. The 0777 mask used at
    // creation left those bits out, and umask may have reduced the rest.
    if (::fchmod(dst.get(), sst.st_mode & 07777) != 0) return fail(os_error_text(errno));
    if (::close(dst.release()) != 0) return fail(os_error_text(errno));
    return ok_status();
}

}  // namespace pondle::files
