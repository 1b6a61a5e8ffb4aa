/*
 * Answers HTTP requests for files under a cache directory. answer handles cross-origin preflight
 * itself and passes every other request to serve. serve checks the route and method, maps the
 * percent-decoded path onto a file under dir, and applies the conditional headers and at most one
 * byte range. It returns a Reply holding the open file and its headers, and write_head renders a
 * Reply's status line and headers. format_http_date, parse_http_date and parse_range are also
 * usable on their own.
 */
#include "files/assets_http.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/assets_server.hpp"

namespace pondle::files {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Returns -1 for anything that is not one of the twelve names, and from_parts rejects that value.
int month_index(std::string_view m) {
    for (int i = 0; i < 12; ++i)
        if (m == kMonths[i]) return i;
    return -1;
}

bool from_parts(int year, int mon, int day, int h, int mi, int s, std::int64_t& out) {
    // Rejects fields out of range and years before 1970, while letting second 60 through for a
    // leap second. timegm reads the fields as UTC.
    if (mon < 0 || day < 1 || day > 31 || h > 23 || mi > 59 || s > 60 || year < 1970) return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    out = static_cast<std::int64_t>(timegm(&tm));
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
    // At most 19 digits are allowed, so the value stays below 10^19 and fits in 64 bits.
    if (s.empty() || s.size() > 19) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 412: return "Precondition Failed";
    case 416: return "Range Not Satisfiable";
    default: return "Internal Server Error";
    }
}

std::string_view content_type_for(std::string_view name) {
    const auto dot = name.rfind('.');
    // The extension is matched case-insensitively, so "Photo.JPG" gives image/jpeg. A name whose
    // only dot is the first character, such as ".profile", counts as having no extension.
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html"}, {"htm", "text/html"}, {"css", "text/css"}, {"js", "text/javascript"},
        {"mjs", "text/javascript"}, {"json", "application/json"}, {"txt", "text/plain"}, {"xml", "text/xml"},
        {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
        {"webp", "image/webp"}, {"svg", "image/svg+xml"}, {"ico", "image/x-icon"}, {"bmp", "image/bmp"},
        {"avif", "image/avif"}, {"mp4", "video/mp4"}, {"webm", "video/webm"}, {"mov", "video/quicktime"},
        {"mp3", "audio/mpeg"}, {"ogg", "audio/ogg"}, {"wav", "audio/wav"}, {"flac", "audio/flac"},
        {"m4a", "audio/mp4"}, {"pdf", "application/pdf"}, {"zip", "application/zip"},
        {"wasm", "application/wasm"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
    };
    for (const auto& [e, t] : kTypes)
        if (ext == e) return t;
    return "application/octet-stream";
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Checks only that each lead byte announces 1 to 4 bytes and that the bytes following it are
// continuation bytes of the form 10xxxxxx.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!n || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

// Unlike the invoke-body decoder, this one fails the whole path on a bad or cut-off escape, or
// when the result is not UTF-8. serve answers both cases with 404.
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (!valid_utf8(out)) return std::nullopt;
    return out;
}

Reply status_only(int status) {
    Reply r;
    r.status = status;
    return r;
}

Reply text(int status, std::string body) {
    Reply r;
    r.status = status;
    r.headers = "Content-Type: text/plain; charset=utf-8\r\n";
    r.body = std::move(body);
    return r;
}

// Echoes the request's Origin back. Without an Origin the header is left out.
void allow_origin(Reply& r, const RequestView& req) {
    if (req.origin) r.headers += "Access-Control-Allow-Origin: " + std::string(*req.origin) + "\r\n";
}

// Steps after the cross-origin check: route, method, name, file.
Reply serve(const RequestView& req, const std::filesystem::path& dir) {
    // The query string is ignored.
    std::string_view path = req.target.substr(0, req.target.find('?'));
    constexpr std::string_view kPrefix = "/pondle/cache";
    // "/pondle/cache" and anything under "/pondle/cache/" match, but "/pondle/cachex" does not.
    if (!path.starts_with(kPrefix) || (path.size() > kPrefix.size() && path[kPrefix.size()] != '/'))
        return status_only(404);
    const bool head = req.method == "HEAD";
    if (req.method != "GET" && !head) return text(405, "HTTP method not allowed");

    // rest is the part after "/pondle/cache/". It is empty for the bare prefix, which then
    // resolves to dir itself.
    std::string_view rest = path.size() > kPrefix.size() ? path.substr(kPrefix.size() + 1) : std::string_view();
    auto decoded = percent_decode(rest);
    if (!decoded) return status_only(404);
    std::filesystem::path file = dir;
    std::string last_name;
    std::string_view d = *decoded;
    while (true) {
        const auto slash = d.find('/');
        const std::string_view seg = d.substr(0, slash);
        // A segment that starts with "..", or holds a backslash, colon or NUL, ends the request
        // with 404. Empty and "." segments are skipped, so "a//./b" maps to dir/a/b.
        if (seg.starts_with("..") || seg.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
            return status_only(404);
        if (!seg.empty() && seg != ".") {
            file /= std::string(seg);
            // last_name follows the last real segment and picks the content type.
            last_name = seg;
        }
        if (slash == std::string_view::npos) break;
        d.remove_prefix(slash + 1);
    }

    struct stat st;
    // A directory is served through its index.html.
    if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        file /= "index.html";
        last_name = "index.html";
    }
    // O_NONBLOCK keeps open from waiting on a FIFO; the file's type is checked after fstat.
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == ELOOP) return status_only(404);
        if (errno == EACCES || errno == EPERM) return text(403, "file perimission error");
        return text(500, "file open error");
    }
    if (::fstat(fd.get(), &st) != 0) return text(500, "file open error");
    if (!S_ISREG(st.st_mode)) return status_only(404);  // nothing here serves a FIFO or device
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::int64_t modified = st.st_mtim.tv_sec;  // HTTP dates have whole seconds

    std::int64_t since;
    // If-Unmodified-Since is tested first: a file changed after the given date fails with 412. A
    // date that does not parse is ignored, as it is in the tests below.
    if (req.if_unmodified_since && parse_http_date(*req.if_unmodified_since, since) && modified > since) {
        Reply r = status_only(412);
        allow_origin(r, req);
        return r;
    }
    // Under If-Modified-Since, a file not changed since the date gets 304 with no body.
    if (req.if_modified_since && parse_http_date(*req.if_modified_since, since) && modified <= since) {
        Reply r = status_only(304);
        r.headers = "Last-Modified: " + format_http_date(modified) + "\r\n";
        allow_origin(r, req);
        return r;
    }
    bool use_range = req.range.has_value();
    // With If-Range, the range is honoured only when the date equals the file's modification
    // second exactly. Otherwise the full file is sent with 200.
    if (use_range && req.if_range) {
        std::int64_t when;
        use_range = parse_http_date(*req.if_range, when) && when == modified;
    }
    Reply r;
    r.head_only = head;
    r.length = size;
    if (use_range) {
        // A Range header that parse_range cannot read is ignored, and the full file is sent.
        if (auto br = parse_range(*req.range, size)) {
            if (!br->satisfiable) {
                Reply u = status_only(416);
                u.headers = "Content-Range: bytes */" + std::to_string(size) + "\r\n";
                allow_origin(u, req);
                return u;
            }
            r.status = 206;
            r.offset = br->first;
            // For example, bytes=200-299 on a 1000-byte file gives offset 200 and length 100.
            r.length = br->last - br->first + 1;
            r.headers += "Content-Range: bytes " + std::to_string(br->first) + "-" + std::to_string(br->last) + "/" +
                         std::to_string(size) + "\r\n";
        }
    }
    r.headers += "Content-Type: ";
    r.headers += content_type_for(last_name);
    r.headers += "\r\nAccept-Ranges: bytes\r\nLast-Modified: " + format_http_date(modified) + "\r\n";
    allow_origin(r, req);
    r.file = std::move(fd);
    return r;
}

}  // namespace

// Produces the IMF-fixdate form; for example, 0 becomes "Thu, 01 Jan 1970 00:00:00 GMT".
std::string format_http_date(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

bool parse_http_date(std::string_view text, std::int64_t& seconds) {
    // Each of the three forms must consume the whole trimmed text. %n records how far sscanf got,
    // so any trailing character makes that form fail.
    const std::string s(trim(text));
    char wday[16], mon[4];
    int day, year, h, m, sec, n = 0;
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", wday, &day, mon, &year, &h, &m,
                    &sec, &n) == 7 &&
        static_cast<std::size_t>(n) == s.size())
        return from_parts(year, month_index(mon), day, h, m, sec, seconds);
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    n = 0;
    // In the two-digit year form, years below 70 fall in the 2000s: "94" is 1994 and "05" is 2005.
    if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", wday, &day, mon, &year, &h, &m,
                    &sec, &n) == 7 &&
        static_cast<std::size_t>(n) == s.size())
        return from_parts(year + (year < 70 ? 2000 : 1900), month_index(mon), day, h, m, sec, seconds);
    // asctime: Sun Nov  6 08:49:37 1994
    n = 0;
    if (std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %d %2d:%2d:%2d %4d%n", wday, mon, &day, &h, &m, &sec, &year,
                    &n) == 7 &&
        static_cast<std::size_t>(n) == s.size())
        return from_parts(year, month_index(mon), day, h, m, sec, seconds);
    return false;
}

std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size) {
    header = trim(header);
    // The unit is compared without case, so "Bytes=" is accepted too.
    if (header.size() < 6) return std::nullopt;
    std::string unit(header.substr(0, 6));
    for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (unit != "bytes=") return std::nullopt;
    std::string_view spec = header.substr(6);
    spec = trim(spec.substr(0, spec.find(',')));  // only the first range counts
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
    ByteRange r;
    // The suffix form "-N" asks for the last N bytes. With size 1000, "bytes=-200" gives 800-999
    // and "bytes=-5000" gives 0-999. If N is 0 or the file is empty, r is returned without being
    // marked satisfiable.
    if (a.empty()) {
        std::uint64_t suffix;
        if (!parse_u64(b, suffix)) return std::nullopt;
        if (suffix == 0 || size == 0) return r;
        r.satisfiable = true;
        r.first = size - std::min(suffix, size);
        r.last = size - 1;
        return r;
    }
    // An open end, as in "N-", reaches the last byte: "bytes=500-" on 1000 bytes gives 500-999.
    std::uint64_t first, last = UINT64_MAX;
    if (!parse_u64(a, first)) return std::nullopt;
    if (!b.empty() && !parse_u64(b, last)) return std::nullopt;
    // A reversed range such as "bytes=9-3" counts as no range at all, so serve sends the full
    // file.
    if (last < first) return std::nullopt;
    // A start at or past the end is returned without being marked satisfiable, and serve answers
    // that with 416.
    if (first >= size) return r;
    r.satisfiable = true;
    r.first = first;
    r.last = std::min(last, size - 1);
    return r;
}

Reply answer(const RequestView& req, const std::filesystem::path& dir) {
    // Only an OPTIONS request that carries an Origin is treated as a preflight. One without Origin
    // goes to serve and gets 405.
    if (req.origin && req.method == "OPTIONS") {
        if (!req.request_method || trim(*req.request_method) != "GET")
            return text(403, "CORS request forbidden: request-method not allowed");
        // no request header is allowed, so any list is refused
        if (req.request_headers) return text(403, "CORS request forbidden: header not allowed");
        Reply r;
        // Allow-Headers is sent empty, in line with the refusal of any requested header above.
        r.headers = "Access-Control-Allow-Headers: \r\nAccess-Control-Allow-Methods: GET\r\n";
        allow_origin(r, req);
        return r;
    }
    return serve(req, dir);
}

void write_head(const Reply& r, std::string& out, bool keep_alive, bool http10) {
    out += "HTTP/1.1 ";
    out += std::to_string(r.status);
    out += ' ';
    out += reason(r.status);
    out += "\r\n";
    out += r.headers;
    // A 304 reply carries no Content-Length. For a file reply the length sent is the range length,
    // and this holds even when head_only is set.
    if (r.status != 304) {
        out += "Content-Length: ";
        out += std::to_string(r.file ? r.length : r.body.size());
        out += "\r\n";
    }
    // HTTP/1.0 clients are told keep-alive explicitly because persistent connections are not their
    // default. HTTP/1.1 only needs the header when the connection is to close.
    if (!keep_alive) out += "Connection: close\r\n";
    else if (http10) out += "Connection: keep-alive\r\n";
    out += "\r\n";
}

}  // namespace pondle::files
