// create_file_fragment, merge_file_fragment.
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "files/cache.hpp"
#include "files/commands_impl.hpp"
#include "files/fileio.hpp"
#include "files/sha256.hpp"

namespace pondle::files {

namespace {

// Merging reads each piece in 4 MiB steps (4 << 20) through one heap buffer.
constexpr std::size_t kChunk = 4 << 20;

Error refused_id(std::string_view id) {
    return Error{"无效的文件 ID: " + std::string(id)};
}

// Appends the `n` bytes just read from `in` at `offset`: copied inside the
// kernel where the file system can, which spares a trip through user memory.
Status append(int in, std::uint64_t offset, int out, const std::uint8_t* data, std::size_t n) {
    // Once the kernel reports that it cannot copy between these files, this thread stops trying
    // and writes from the buffer on every later call.
    static thread_local bool kernel_copy = true;
    // The source offset is passed explicitly, while the output uses and advances its own file
    // position, so appends land at the end of what was already written.
    auto src = static_cast<loff_t>(offset);
    std::size_t left = n;
    while (kernel_copy && left) {
        const ssize_t c = ::copy_file_range(in, &src, out, nullptr, left, 0);
        if (c > 0) {
            left -= static_cast<std::size_t>(c);
            continue;
        }
        if (c < 0 && errno == EINTR) continue;
        if (c < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return os_error(errno);
        if (c < 0) kernel_copy = false;
        break;  // 0: the piece shrank; the bytes read are what counts
    }
    // Whatever the kernel did not copy is written from data, starting n - left bytes in, so a
    // partial kernel copy is finished from the buffer.
    return left ? write_all(out, data + (n - left), left) : ok_status();
}

// Pieces are named by their start offset: id abc at offset 4096 gives abc.part.4096.
std::string piece_name(const std::string& id, std::uint64_t offset) { return id + ".part." + std::to_string(offset); }

}  // namespace

bool is_plain_file_id(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    // The four-byte view includes NUL along with '/', '\\' and ':', so an accepted id stays a
    // single path component and keeps its full length as a C string.
    return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Status create_file_fragment(const std::string& file_id, std::uint64_t offset, const FileData& data) {
    if (!is_plain_file_id(file_id)) return refused_id(file_id);
    auto dir = cache_dir();
    if (!dir) return Error{dir.error()};
    const auto path = *dir / piece_name(file_id, offset);
    // O_TRUNC lets a piece sent again for the same offset replace the earlier one; O_NONBLOCK
    // avoids waiting if a FIFO stands at the name.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644));
    if (!fd) return Error{"创建文件碎片时出错: " + os_error_text(errno)};
    Bytes loaded;
    const Bytes* bytes = &data.binary;
    // Non-binary data is treated as a source that load_file_source turns into bytes.
    if (!data.is_binary) {
        auto r = load_file_source(data.str);
        if (!r) return Error{"获取文件失败: " + r.error()};
        loaded = std::move(*r);
        bytes = &loaded;
    }
    if (auto w = write_all(fd.get(), bytes->data(), bytes->size()); !w)
        return Error{"写入文件碎片时出错: " + w.error()};
    if (::close(fd.release()) != 0) return Error{"写入文件碎片时出错: " + os_error_text(errno)};
    return ok_status();
}

Status merge_file_fragment(const std::string& file_id, std::uint64_t total_size, const std::string& sha256) {
    if (!is_plain_file_id(file_id)) return refused_id(file_id);
    auto dir = cache_dir();
    if (!dir) return Error{dir.error()};
    const auto tmp = *dir / (file_id + ".tmp");
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644));
    if (!out) return Error{"创建合并文件时出错: " + os_error_text(errno)};

    // The joined bytes are hashed as they pass: the file is never held (or
    // read back) whole.
    Sha256 digest;
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kChunk]);
    std::uint64_t joined = 0;
    while (true) {
        // Each piece must start where the joined bytes end. Pieces at 0 (100 bytes) and 100 (50
        // bytes) give 150, and the search stops when no piece 150 exists.
        const auto piece = *dir / piece_name(file_id, joined);
        if (!path_exists(piece)) break;
        Fd in(::open(piece.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!in) return Error{"打开文件碎片 " + piece.string() + " 时出错: " + os_error_text(errno)};
        struct stat st;
        if (::fstat(in.get(), &st) != 0) return Error{"获取文件大小时出错: " + os_error_text(errno)};
        if (!S_ISREG(st.st_mode)) return Error{"读取文件碎片时出错: " + std::string(kNotRegularFile)};
        const auto length = static_cast<std::uint64_t>(st.st_size);
        std::uint64_t done = 0;
        while (done < length) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - done));
            auto n = pread_full(in.get(), buf.get(), want, done);
            if (!n) return Error{"读取文件碎片时出错: " + n.error()};
            // Zero here means the piece shrank after fstat; only what was read counts.
            if (*n == 0) break;
            // The hash takes exactly the bytes that append writes, so the digest matches the
            // merged file.
            digest.update(buf.get(), *n);
            if (auto w = append(in.get(), done, out.get(), buf.get(), *n); !w)
                return Error{"写入合并文件时出错: " + w.error()};
            done += *n;
        }
        joined += done;
        // Each piece is deleted once copied, before the size and hash are checked.
        if (::unlink(piece.c_str()) != 0)
            return Error{"删除文件碎片 " + piece.string() + " 时出错: " + os_error_text(errno)};
        if (done == 0) break;  // an empty piece ends the chain (the next offset is its own)
    }

    // A gap in the chain shows up here as a total below total_size.
    if (joined != total_size)
        return Error{"合并的临时文件大小不等于总大小: " + std::to_string(joined) + " != " + std::to_string(total_size)};
    // The digest is compared as text, so sha256 must be written the way hex_digest writes it.
    if (digest.hex_digest() != sha256) return Error{"验证文件时出错: 文件的 SHA256 不符合预期"};

    const auto target = *dir / sha256;
    // Content already stored under its digest is kept, and the new copy is discarded.
    if (path_exists(target)) {
        if (::unlink(tmp.c_str()) != 0) return Error{"删除临时文件时出错: " + os_error_text(errno)};
        return ok_status();
    }
    // the digest name only ever shows complete content: the file is renamed once written
    if (::rename(tmp.c_str(), target.c_str()) != 0) return Error{"重命名文件时出错: " + os_error_text(errno)};
    return ok_status();
}

}  // namespace pondle::files
