/*
 * Turns the JSON arguments of a command into file records and builds the refusal texts for values
 * that don't fit. Each reader function takes one JSON value and gives a Result. The compound
 * readers build on the scalar ones, and on tagged for the two-variant unions, passing the first
 * refusal straight up. ArgReader finds a key in the request's args, runs one reader on it, and on
 * failure keeps a single message naming the key and the command; once failed, every later read
 * returns nullopt without looking. The two *_json functions build result objects going the other
 * way.
 */
#include "files/records.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace pondle::files {

namespace reader {

namespace {

// Debug form of a text: quoted, with the usual escapes.
std::string quoted(const std::string& s) {
    // Works byte by byte through unsigned char, so bytes from 0x80 up, such as UTF-8 sequences,
    // are copied unchanged. Only ASCII control bytes and DEL are escaped.
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string float_text(double d) {
    // NaN is found by d != d, because NaN is the only value that compares unequal to itself; the
    // other non-finite values are split by sign.
    if (!std::isfinite(d)) return d != d ? "NaN" : (d < 0 ? "-inf" : "inf");
    char buf[64];
    // std::to_chars with no format gives the shortest text that reads back to the same double, and
    // 64 bytes holds any such text.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    // Keeps a float looking like a float. 3.0 prints as "3" and becomes "3.0", while "1e+20" and
    // "0.5" already hold a marker and are left alone.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

// Names the kind of a value for refusal messages. Scalars carry their value in backticks (integer
// `7`, string "a"), containers only their kind, and signed and unsigned integers read alike.
std::string describe(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    default: return "value";
    }
}

// Example: a number 5 where text is wanted gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const Json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

// The list wording depends on the count. With none it says "no variants", one gives `a`, two give
// `a` or `b`, and three or more give "one of `url`, `path`, `data`".
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& allowed) {
    std::string out = "unknown variant `" + std::string(name) + "`, expected ";
    if (allowed.empty()) return out + "no variants";
    if (allowed.size() == 1) return out + "`" + std::string(allowed[0]) + "`";
    if (allowed.size() == 2) return out + "`" + std::string(allowed[0]) + "` or `" + std::string(allowed[1]) + "`";
    out += "one of ";
    for (std::size_t i = 0; i < allowed.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(allowed[i]) + "`";
    }
    return out;
}

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

Result<std::string> string(const Json& v) {
    if (!v.is_string()) return Error{invalid_type(v, "a string")};
    return v.get<std::string>();
}

Result<bool> boolean(const Json& v) {
    if (!v.is_boolean()) return Error{invalid_type(v, "a boolean")};
    return v.get<bool>();
}

namespace {
// Accepts an integer in either signed or unsigned storage and checks it against 0..max; floats,
// text and the rest are refused as a wrong type. For u16, 70000 and -1 both give "invalid value:
// integer `70000`, expected u16" in the same form. The name also serves as the expected text.
template <class T>
Result<T> unsigned_int(const Json& v, std::string_view name, std::uint64_t max) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max) return Error{invalid_value(describe(v), name)};
        return static_cast<T>(n);
    }
    if (v.is_number_integer()) {  // signed storage: values built in code land here too
        const auto n = v.get<std::int64_t>();
        // The n < 0 test must come before the cast, because casting a negative int64 to uint64
        // wraps it to a huge value.
        if (n < 0 || static_cast<std::uint64_t>(n) > max) return Error{invalid_value(describe(v), name)};
        return static_cast<T>(n);
    }
    return Error{invalid_type(v, name)};
}
}  // namespace

// With UINT64_MAX as the bound, the range test can only fail for negative signed values.
Result<std::uint64_t> u64(const Json& v) { return unsigned_int<std::uint64_t>(v, "u64", UINT64_MAX); }
Result<std::uint16_t> u16(const Json& v) { return unsigned_int<std::uint16_t>(v, "u16", 65535); }

// A value that ipc::bytes_ref resolves to a request buffer is returned as a copy of that buffer.
// Otherwise the value must be an array whose elements are each 0..255. The first bad element ends
// the read without naming its index: [1, 256] gives "invalid value: integer `256`, expected u8".
Result<Bytes> bytes(const Json& v, const ipc::Request& req) {
    if (const Bytes* b = ipc::bytes_ref(v, req)) return *b;
    if (!v.is_array()) return Error{invalid_type(v, "a sequence")};
    Bytes out;
    out.reserve(v.size());
    for (const Json& e : v) {
        auto r = unsigned_int<std::uint8_t>(e, "u8", 255);
        if (!r) return Error{r.error()};
        out.push_back(*r);
    }
    return out;
}

namespace {

// An externally tagged union with two variants that both carry a value.
// Returns the variant index and the value, or the refusal.
struct Tagged {
    // 0 for the first variant name passed to tagged, 1 for the second.
    int index;
    // Points into the JSON that was read, so it is valid only while that value lives.
    const Json* value;
};
// Reads the {"name": value} form. A bare string naming a known variant is refused as a unit
// variant, because both variants need a value. For example, {"str":"hi"} with a = "str" gives
// index 0 and a pointer to "hi".
Result<Tagged> tagged(const Json& v, std::string_view a, std::string_view b) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == a || s == b) return Error{"invalid type: unit variant, expected newtype variant"};
        return Error{unknown_variant(s, {a, b})};
    }
    if (!v.is_object()) return Error{invalid_type(v, "string or map")};
    // An empty object, or one with two keys, gives "invalid value: map, expected map with a single
    // key".
    if (v.size() != 1) return Error{invalid_value("map", "map with a single key")};
    auto it = v.begin();
    if (it.key() == a) return Tagged{0, &it.value()};
    if (it.key() == b) return Tagged{1, &it.value()};
    return Error{unknown_variant(it.key(), {a, b})};
}

}  // namespace

// "str" fills str and "binary" fills binary and sets is_binary. The field of the other variant
// stays empty.
Result<FileData> file_data(const Json& v, const ipc::Request& req) {
    auto t = tagged(v, "str", "binary");
    if (!t) return Error{t.error()};
    FileData d;
    if (t->index == 0) {
        auto s = string(*t->value);
        if (!s) return Error{s.error()};
        d.str = std::move(*s);
    } else {
        auto b = bytes(*t->value, req);
        if (!b) return Error{b.error()};
        d.is_binary = true;
        d.binary = std::move(*b);
    }
    return d;
}

// The order is swapped compared with file_data: index 0 is "content" (bytes) and index 1 is "path"
// (text, which sets is_path).
Result<FileTypeInput> file_type_input(const Json& v, const ipc::Request& req) {
    auto t = tagged(v, "content", "path");
    if (!t) return Error{t.error()};
    FileTypeInput in;
    if (t->index == 0) {
        auto b = bytes(*t->value, req);
        if (!b) return Error{b.error()};
        in.content = std::move(*b);
    } else {
        auto s = string(*t->value);
        if (!s) return Error{s.error()};
        in.is_path = true;
        in.path = std::move(*s);
    }
    return in;
}

// Works in three steps: scan every key for name and sha256, then read type, then read only the
// source field that type needs. Any other key is ignored.
Result<FileInfo> file_info(const Json& v, const ipc::Request& req) {
    if (!v.is_object()) return Error{invalid_type(v, "struct FileInfo")};
    FileInfo info;
    bool have_name = false;
    // The common fields are read in the order the object holds them.
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() == "name") {
            // A second "name" key met during the scan is refused.
            if (have_name) return Error{"duplicate field `name`"};
            auto s = string(it.value());
            if (!s) return Error{s.error()};
            info.name = std::move(*s);
            have_name = true;
        } else if (it.key() == "sha256") {
            // A null sha256 leaves the optional empty, the same as a missing key.
            if (it.value().is_null()) continue;
            auto s = string(it.value());
            if (!s) return Error{s.error()};
            info.sha256 = std::move(*s);
        }
    }
    // The check comes after the whole scan, so where name sits in the object does not matter.
    if (!have_name) return Error{missing_field("name")};

    auto type = v.find("type");
    if (type == v.end()) return Error{missing_field("type")};
    // type is either a variant name or a non-negative integer index in enum order. For example, 1
    // gives path, and 3 gives "invalid value: integer `3`, expected variant index 0 <= i < 3".
    // Negative numbers and other kinds fall through to the invalid-type refusal.
    if (type->is_string()) {
        const auto& s = type->get_ref<const std::string&>();
        if (s == "url") info.type = FileSourceKind::url;
        else if (s == "path") info.type = FileSourceKind::path;
        else if (s == "data") info.type = FileSourceKind::data;
        else return Error{unknown_variant(s, {"url", "path", "data"})};
    } else if (type->is_number_integer() && type->get<std::int64_t>() >= 0) {
        auto n = type->get<std::uint64_t>();
        if (n > 2) return Error{invalid_value(describe(*type), "variant index 0 <= i < 3")};
        info.type = static_cast<FileSourceKind>(n);
    } else {
        return Error{invalid_type(*type, "variant identifier")};
    }

    // Gives a pointer into v, or nullptr when the key is absent.
    auto field = [&](std::string_view key) -> const Json* {
        auto it = v.find(std::string(key));
        return it == v.end() ? nullptr : &*it;
    };
    switch (info.type) {
    case FileSourceKind::url: {
        const Json* url = field("url");
        if (!url) return Error{missing_field("url")};
        auto s = string(*url);
        if (!s) return Error{s.error()};
        info.url = std::move(*s);
        const Json* h = field("headers");
        // Absent or null headers leave the optional empty. Every header value must be text, and
        // the pairs are kept in the order the object is walked.
        if (h && !h->is_null()) {
            if (!h->is_object()) return Error{invalid_type(*h, "a map")};
            HeaderMap map;
            for (auto it = h->begin(); it != h->end(); ++it) {
                auto val = string(it.value());
                if (!val) return Error{val.error()};
                map.emplace_back(it.key(), std::move(*val));
            }
            info.headers = std::move(map);
        }
        break;
    }
    case FileSourceKind::path: {
        const Json* p = field("path");
        if (!p) return Error{missing_field("path")};
        auto s = string(*p);
        if (!s) return Error{s.error()};
        info.path = std::move(*s);
        break;
    }
    case FileSourceKind::data: {
        const Json* d = field("data");
        if (!d) return Error{missing_field("data")};
        // The nested data goes through file_data with the same request, so byte placeholders
        // inside it are resolved against that request's buffers.
        auto fd = file_data(*d, req);
        if (!fd) return Error{fd.error()};
        info.data = std::move(*fd);
        break;
    }
    }
    return info;
}

}  // namespace reader

// Callers test failed_ before they can reach here again, so the message kept is the one from the
// first failure. Example: "invalid args `info` for command `c`: missing field `name`".
void ArgReader::fail(std::string_view key, std::string_view reason) {
    failed_ = true;
    error_ = "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(reason);
}

const Json* ArgReader::lookup(std::string_view key) {
    if (failed_) return nullptr;
    // A request sent as a raw bytes payload has no keyed arguments, so any key lookup on it fails
    // the reader.
    if (req_.raw) {
        fail(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                      " but the IPC call used a bytes payload");
        return nullptr;
    }
    // Args that are not an object read as absent, so required reads then report a missing key.
    if (!req_.args.is_object()) return nullptr;
    auto it = req_.args.find(std::string(key));
    return it == req_.args.end() ? nullptr : &*it;
}

template <class T>
std::optional<T> ArgReader::take(std::string_view key, Result<T> r) {
    if (!r) {
        fail(key, r.error());
        return std::nullopt;
    }
    return std::move(*r);
}

// failed_ is tested twice: first to skip work after an earlier failure, then again because lookup
// itself can fail on a raw payload.
template <class T, class F>
std::optional<T> ArgReader::read_required(std::string_view key, F&& f) {
    if (failed_) return std::nullopt;
    const Json* v = lookup(key);
    if (failed_) return std::nullopt;
    if (!v) {
        fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
        return std::nullopt;
    }
    return take<T>(key, f(*v));
}

// There are three outcomes. A failure gives nullopt; an absent or null key gives an engaged
// optional holding nullopt; a valid value gives an engaged optional holding the value.
template <class T, class F>
std::optional<std::optional<T>> ArgReader::read_optional(std::string_view key, F&& f) {
    if (failed_) return std::nullopt;
    const Json* v = lookup(key);
    if (failed_) return std::nullopt;
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = take<T>(key, f(*v));
    if (!r) return std::nullopt;
    return std::optional<T>{std::move(*r)};
}

// Each public read wraps the matching reader function. The byte-carrying readers capture this so
// that placeholders resolve against req_.
std::optional<std::string> ArgReader::string(std::string_view key) {
    return read_required<std::string>(key, [](const Json& v) { return reader::string(v); });
}
std::optional<bool> ArgReader::boolean(std::string_view key) {
    return read_required<bool>(key, [](const Json& v) { return reader::boolean(v); });
}
std::optional<std::uint64_t> ArgReader::u64(std::string_view key) {
    return read_required<std::uint64_t>(key, [](const Json& v) { return reader::u64(v); });
}
std::optional<std::uint16_t> ArgReader::u16(std::string_view key) {
    return read_required<std::uint16_t>(key, [](const Json& v) { return reader::u16(v); });
}
std::optional<std::optional<std::uint64_t>> ArgReader::optional_u64(std::string_view key) {
    return read_optional<std::uint64_t>(key, [](const Json& v) { return reader::u64(v); });
}
std::optional<std::optional<std::string>> ArgReader::optional_string(std::string_view key) {
    return read_optional<std::string>(key, [](const Json& v) { return reader::string(v); });
}
std::optional<Bytes> ArgReader::bytes(std::string_view key) {
    return read_required<Bytes>(key, [this](const Json& v) { return reader::bytes(v, req_); });
}
std::optional<FileData> ArgReader::file_data(std::string_view key) {
    return read_required<FileData>(key, [this](const Json& v) { return reader::file_data(v, req_); });
}
std::optional<FileTypeInput> ArgReader::file_type_input(std::string_view key) {
    return read_required<FileTypeInput>(key, [this](const Json& v) { return reader::file_type_input(v, req_); });
}
std::optional<FileInfo> ArgReader::file_info(std::string_view key) {
    return read_required<FileInfo>(key, [this](const Json& v) { return reader::file_info(v, req_); });
}

// Builds {"mimeType": mime, "extension": extension} from copies of the two views.
Json file_type_info_json(std::string_view mime, std::string_view extension) {
    Json j = Json::object();
    j["mimeType"] = std::string(mime);
    j["extension"] = std::string(extension);
    return j;
}

// Builds {"size": size, "sha256": sha256}.
Json cached_file_result_json(std::uint64_t size, std::string_view sha256) {
    Json j = Json::object();
    j["size"] = size;
    j["sha256"] = std::string(sha256);
    return j;
}

}  // namespace pondle::files
