// One call over the invoke bridge, in a form that knows nothing of the web view.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pondle::ipc {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::ordered_json;

// Byte arrays travel beside the JSON, not inside it: the page replaces each
// Uint8Array/ArrayBuffer nested in the arguments by {"$bytes": index} and
// appends the bytes to the request body. Readers of byte fields accept this
// placeholder as well as a plain JSON array of numbers.
inline constexpr const char* kBytesRef = "$bytes";

struct Request {
    std::string command;
    Json args = Json::object();      // the argument object (null when `raw` is set)
    std::vector<Bytes> buffers;      // out-of-band buffers referenced by {"$bytes": i}
    std::optional<Bytes> raw;        // a raw byte payload sent instead of an object
    std::string window_label;        // label of the window whose page sent the call
};

struct Response {
    bool ok = true;
    // ok: the result as JSON text; failed: the error text itself (the page
    // rejects its promise with exactly this string).
    std::string body = "null";
    // A result made of bytes is answered as bytes, not as a JSON number array.
    std::optional<Bytes> bytes;

    static Response value(const Json& v) { return {true, v.dump(), std::nullopt}; }
    static Response null() { return {true, "null", std::nullopt}; }
    static Response binary(Bytes b) { return {true, {}, std::move(b)}; }
    static Response error(std::string text) { return {false, std::move(text), std::nullopt}; }
};

// Answers a call. May be invoked from any thread; the bridge hops to the UI
// thread itself. The dispatcher guarantees it is called exactly once.
using Resolver = std::function<void(Response)>;

// Returns the buffer a {"$bytes": i} placeholder names, or nullptr when `v`
// is not such a placeholder (or names no buffer).
inline const Bytes* bytes_ref(const Json& v, const Request& req) {
    if (!v.is_object() || v.size() != 1) return nullptr;
    auto it = v.find(kBytesRef);
    if (it == v.end() || !it->is_number_unsigned()) return nullptr;
    auto i = it->get<std::size_t>();
    return i < req.buffers.size() ? &req.buffers[i] : nullptr;
}

}  // namespace pondle::ipc
