#include "files/cache.hpp"

#include <system_error>

#include "core/paths.hpp"
#include "files/base64.hpp"
#include "files/detect.hpp"
#include "files/download.hpp"
#include "files/fileio.hpp"
#include "files/sha256.hpp"

namespace pondle::files {

Result<std::filesystem::path> cache_dir() {
    auto dir = paths::cache_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error{"无法创建缓存目录 " + dir.string() + ": " + os_error_text(ec.value())};
    return dir;
}

Result<std::string> save_cache_file(const std::filesystem::path& dir, const Bytes& bytes) {
    std::string name = sha256_hex(bytes);
    // An existing file under the digest name is returned as it is. Its contents are not compared
    // with bytes.
    if (path_exists(dir / name)) return name;
    if (auto w = write_complete(dir, name, bytes.data(), bytes.size()); !w) return Error{w.error()};
    return name;
}

namespace {

// One code point of Unicode white space (what "\s" means in the pattern) at
// the start of `s`: its length, or 0.
std::size_t white_space_at(std::string_view s) {
    // Callers pass a non-empty view, because s[0] is read unchecked. ASCII space and tab through
    // carriage return are one byte long. The rest are multi-byte UTF-8 forms: U+00A0 takes two
    // bytes and U+3000 takes three.
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    auto is = [&](std::string_view seq) { return s.starts_with(seq) ? seq.size() : 0; };
    for (std::string_view seq : {"\u0085", "\u00A0", "\u1680", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"})
        if (auto n = is(seq)) return n;
    // U+2000 to U+200A share the lead bytes E2 80 and differ only in the last byte, so U+2009 is
    // E2 80 89.
    for (char32_t cp = 0x2000; cp <= 0x200A; ++cp) {
        const char seq[] = {static_cast<char>(0xE2), static_cast<char>(0x80), static_cast<char>(0x80 + (cp - 0x2000))};
        if (auto n = is(std::string_view(seq, 3))) return n;
    }
    return 0;
}

// "^(https?://)[^\s]+"
bool is_web_url(std::string_view s) {
    std::size_t p;
    if (s.starts_with("http://")) p = 7;
    else if (s.starts_with("https://")) p = 8;
    else return false;
    return p < s.size() && white_space_at(s.substr(p)) == 0;
}

// "^data:[^,]+;base64," gives the length of the matched prefix, or 0.
std::size_t data_url_prefix(std::string_view s) {
    if (!s.starts_with("data:")) return 0;
    const auto comma = s.find(',');
    // The first comma must sit at 13 or later, leaving room for "data:", at least one character
    // and ";base64". Example: "data:a;base64,QQ==" has its comma at 13 and yields 14.
    if (comma == std::string_view::npos || comma < 5 + 1 + 7) return 0;
    if (s.substr(comma - 7, 7) != ";base64") return 0;
    return comma + 1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_dot(std::string_view seg) { return seg == "." || seg == "%2e" || seg == "%2E"; }
bool is_dot_dot(std::string_view seg) {
    return seg == ".." || seg == ".%2e" || seg == ".%2E" || seg == "%2e." || seg == "%2E." || seg == "%2e%2e" ||
           seg == "%2E%2E" || seg == "%2e%2E" || seg == "%2E%2e";
}

}  // namespace

Result<std::filesystem::path> file_url_to_path(std::string_view url) {
    // scheme, then an authority up to the first slash
    std::string_view rest = url.substr(std::string_view("file://").size());
    if (auto f = rest.find('#'); f != std::string_view::npos) rest = rest.substr(0, f);
    if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
    std::string normalized(rest);
    for (auto& c : normalized)
        if (c == '\\') c = '/';
    rest = normalized;
    const auto slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7F || std::string_view("#%<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
            return Error{"invalid domain character"};
    std::string lower_host(host);
    for (auto& c : lower_host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The host is compared in lower case, so "LOCALHOST" passes. An empty host is accepted as
    // well.
    if (!lower_host.empty() && lower_host != "localhost") return Error{"无效的文件 URL"};

    // dot segments go away before decoding, as URL parsing does
    std::vector<std::string_view> segs;
    // path always begins with '/', so segments start at 1. A '..' drops the previous segment, and
    // a trailing '.' or '..' leaves an empty last segment, which keeps the closing slash.
    // Examples: "/a/b/.." gives "/a/", "/a/./c" gives "/a/c", and "/.." gives "/".
    std::size_t i = 1;
    while (true) {
        const auto next = path.find('/', i);
        std::string_view seg = path.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
        const bool last = next == std::string_view::npos;
        if (is_dot_dot(seg)) {
            if (!segs.empty()) segs.pop_back();
            if (last) segs.push_back("");
        } else if (is_dot(seg)) {
            if (last) segs.push_back("");
        } else {
            segs.push_back(seg);
        }
        if (last) break;
        i = next + 1;
    }
    std::string out;
    for (auto seg : segs) {
        out += '/';
        for (std::size_t k = 0; k < seg.size(); ++k) {
            // A '%' is decoded only when two hex digits follow it, otherwise it is copied
            // literally; "/a%20b" becomes "/a b". Decoding comes after dot removal, so "%2F"
            // becomes a '/' inside one segment instead of splitting it.
            if (seg[k] == '%' && k + 2 < seg.size()) {
                const int hi = hex_value(seg[k + 1]), lo = hex_value(seg[k + 2]);
                if (hi >= 0 && lo >= 0) {
                    const char c = static_cast<char>(hi * 16 + lo);
                    if (c == '\0') return Error{"无效的文件 URL"};
                    out += c;
                    k += 2;
                    continue;
                }
            }
            out += seg[k];
        }
    }
    if (out.empty()) out = "/";
    return std::filesystem::path(out);
}

Result<Bytes> load_file_source(const std::string& source) {
    std::string_view s = source;
    if (is_web_url(s)) return download_file(source, std::nullopt, default_download_options());
    if (s.starts_with("file://")) {
        auto path = file_url_to_path(s);
        if (!path) return Error{path.error()};
        return read_whole(*path);
    }
    if (auto n = data_url_prefix(s)) return base64_decode(s.substr(n));
    if (s.starts_with("base64://")) return base64_decode(s.substr(9));
    return Error{"无效的文件源"};
}

Status validate_file(const Bytes& bytes, const std::optional<std::string>& kind,
                     const std::optional<std::string>& sha256) {
    // The kind is a prefix of the detected MIME type, so "image/" accepts "image/png". Bytes of no
    // known type fail whenever a kind is given.
    if (kind) {
        const FileType* t = detect_file_type(bytes);
        if (!t) return Error{"未知的文件类型"};
        if (!t->mime.starts_with(*kind)) return Error{"文件类型不支持"};
    }
    // The digest is compared as text, so its letter case must match what sha256_hex produces.
    if (sha256 && *sha256 != sha256_hex(bytes)) return Error{"文件的 SHA256 不符合预期"};
    return ok_status();
}

}  // namespace pondle::files
