// The argument records of the own commands and the reader that refuses
// malformed ones with the host's fixed message shapes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ipc.hpp"
#include "files/result.hpp"

namespace pondle::files {

using Bytes = std::vector<std::uint8_t>;
using Json = ipc::Json;

// FileData: {"str": text} or {"binary": bytes}.
struct FileData {
    bool is_binary = false;
    std::string str;
    Bytes binary;
};

enum class FileSourceKind { url = 0, path = 1, data = 2 };

// Header names compare without regard to case; a later entry of the same
// name replaces an earlier one.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

struct FileInfo {
    std::string name;
    std::optional<std::string> sha256;
    FileSourceKind type = FileSourceKind::url;
    std::string url;
    std::optional<HeaderMap> headers;
    std::string path;
    FileData data;
};

// FileTypeInput: {"content": bytes} or {"path": text}.
struct FileTypeInput {
    bool is_path = false;
    std::string path;
    Bytes content;
};

// Reader messages: "invalid type: <found>, expected <what>" and friends.
namespace reader {
std::string describe(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& allowed);
std::string missing_field(std::string_view field);

Result<std::string> string(const Json& v);
Result<bool> boolean(const Json& v);
Result<std::uint64_t> u64(const Json& v);
Result<std::uint16_t> u16(const Json& v);
// A byte sequence: a JSON array of integers 0..255, or a {"$bytes": i}
// placeholder for an out-of-band buffer of the request.
Result<Bytes> bytes(const Json& v, const ipc::Request& req);

Result<FileData> file_data(const Json& v, const ipc::Request& req);
Result<FileTypeInput> file_type_input(const Json& v, const ipc::Request& req);
Result<FileInfo> file_info(const Json& v, const ipc::Request& req);
}  // namespace reader

// Reads the arguments of one command in order; the first failure is kept and
// later reads do nothing, so a body can read all its arguments then test once.
class ArgReader {
public:
    ArgReader(std::string_view command, const ipc::Request& req) : command_(command), req_(req) {}

    // The value of `key`: nullptr when absent. Records the raw-payload refusal.
    const Json* lookup(std::string_view key);

    std::optional<std::string> string(std::string_view key);
    std::optional<bool> boolean(std::string_view key);
    std::optional<std::uint64_t> u64(std::string_view key);
    std::optional<std::uint16_t> u16(std::string_view key);
    // Optional arguments: absent or null gives an engaged outer optional
    // holding nullopt; a failure gives nullopt.
    std::optional<std::optional<std::uint64_t>> optional_u64(std::string_view key);
    std::optional<std::optional<std::string>> optional_string(std::string_view key);
    std::optional<Bytes> bytes(std::string_view key);
    std::optional<FileData> file_data(std::string_view key);
    std::optional<FileTypeInput> file_type_input(std::string_view key);
    std::optional<FileInfo> file_info(std::string_view key);

    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }

private:
    template <class T>
    std::optional<T> take(std::string_view key, Result<T> r);
    template <class T, class F>
    std::optional<T> read_required(std::string_view key, F&& f);
    template <class T, class F>
    std::optional<std::optional<T>> read_optional(std::string_view key, F&& f);
    void fail(std::string_view key, std::string_view reason);

    std::string_view command_;
    const ipc::Request& req_;
    bool failed_ = false;
    std::string error_;
};

// Compact JSON of the results, keys in their fixed order.
Json file_type_info_json(std::string_view mime, std::string_view extension);
Json cached_file_result_json(std::uint64_t size, std::string_view sha256);

}  // namespace pondle::files
