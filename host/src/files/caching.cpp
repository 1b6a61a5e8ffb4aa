// create_cache_file, upload_file, get_file_type.
#include "files/base64.hpp"
#include "files/cache.hpp"
#include "files/commands_impl.hpp"
#include "files/detect.hpp"
#include "files/download.hpp"
#include "files/fileio.hpp"

namespace pondle::files {

namespace {

// Both cache commands end here. The digest name from save_cache_file is returned as the sha256
// field, next to the byte count.
Result<CachedFile> store(const Bytes& content) {
    auto dir = cache_dir();
    if (!dir) return Error{dir.error()};
    auto name = save_cache_file(*dir, content);
    if (!name) return Error{"保存文件失败: " + name.error()};
    return CachedFile{content.size(), std::move(*name)};
}

}  // namespace

Result<CachedFile> create_cache_file(const FileData& source, const std::optional<std::string>& validate_type) {
    Bytes loaded;
    // content points at the caller's bytes when they are binary. It points at loaded only when a
    // source string had to be fetched, so binary input is not copied.
    const Bytes* content = &source.binary;
    if (!source.is_binary) {
        auto r = load_file_source(source.str);
        if (!r) return Error{"获取文件失败: " + r.error()};
        loaded = std::move(*r);
        content = &loaded;
    }
    // Only the kind is checked here, while upload_file checks only the digest.
    if (auto v = validate_file(*content, validate_type, std::nullopt); !v) return Error{"文件校验失败：" + v.error()};
    return store(*content);
}

Result<CachedFile> upload_file(const FileInfo& file) {
    Bytes loaded;
    // content starts at loaded, which the path, text data and URL branches fill. Binary data is
    // used where it lies.
    const Bytes* content = &loaded;
    switch (file.type) {
    case FileSourceKind::path: {
        auto r = read_whole(file.path);
        if (!r) return Error{"读取文件失败: " + r.error()};
        loaded = std::move(*r);
        break;
    }
    case FileSourceKind::data:
        if (file.data.is_binary) {
            content = &file.data.binary;
        } else {
            auto r = base64_decode(file.data.str);
            if (!r) return Error{"解码 base64 数据失败: " + r.error()};
            loaded = std::move(*r);
        }
        break;
    case FileSourceKind::url: {
        auto r = download_file(file.url, file.headers, default_download_options());
        if (!r) return Error{"下载文件失败: " + r.error()};
        loaded = std::move(*r);
        break;
    }
    }
    if (auto v = validate_file(*content, std::nullopt, file.sha256); !v) return Error{"文件校验失败：" + v.error()};
    return store(*content);
}

Result<DetectedType> get_file_type(const FileTypeInput& file) {
    Bytes read;
    const Bytes* bytes = &file.content;
    if (file.is_path) {
        // Paths are read only up to their first 8192 bytes, so tests that look further in, such as
        // the OLE directory or later ZIP entries, see only that prefix. In-memory content is
        // tested whole.
        auto r = read_prefix(file.path, 8192);
        if (!r) return Error{r.error()};
        read = std::move(*r);
        bytes = &read;
    }
    const FileType* t = detect_file_type(*bytes);
    if (!t) return Error{"无法识别文件类型"};
    return DetectedType{std::string(t->mime), std::string(t->extension)};
}

}  // namespace pondle::files
