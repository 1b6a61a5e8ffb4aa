/*
 * Turns one invoke request body into an ipc::Request. parse_invoke_body chooses the reading by
 * content type. An octet-stream body becomes the raw payload. The invoke type splits the body by
 * the lengths its layout lists, as read by read_layout. Any other type parses the whole body as
 * the JSON argument object. layout_total reads the same layout beforehand, so a caller can size
 * the body buffer before parse_invoke_body runs.
 */
#include "core/invoke_body.hpp"

namespace pondle::core {

using ipc::Json;

// A '%' followed by two hex digits becomes that byte. Any other '%' is copied as it stands,
// whether it is too near the end or not followed by hex: "%4" stays "%4" and "%41" becomes "A".
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int h = hex(s[i + 1]);
            int l = hex(s[i + 2]);
            if (h >= 0 && l >= 0) {
                out.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

namespace {

enum class Layout { Read, Malformed, TooLong };

// "json,b0,b1,...": the lengths, none above `most`.
Layout read_layout(std::string_view l, std::size_t most, std::vector<std::size_t>& parts) {
    std::size_t pos = 0;
    while (pos <= l.size()) {
        auto comma = l.find(',', pos);
        auto item = l.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        std::size_t v = 0;
        for (char c : item) {
            if (c < '0' || c > '9') return Layout::Malformed;
            v = v * 10 + static_cast<std::size_t>(c - '0');
            // TooLong is reported as soon as the digits read so far exceed most, before the rest
            // of the item is looked at.
            if (v > most) return Layout::TooLong;
        }
        // An empty item, as in "5,,3" or after a trailing comma, is malformed. A non-empty item
        // has already passed the digit test above.
        if (item.empty()) return Layout::Malformed;
        parts.push_back(v);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return Layout::Read;
}

}  // namespace

// Parses an invoke body into the request. false: the body is unreadable; `error` says why.
bool parse_invoke_body(ipc::Request& req, std::string_view type, std::string_view l, std::vector<std::uint8_t>&& body,
                       std::string& error) {
    if (type.starts_with("application/octet-stream")) {
        req.args = nullptr;
        req.raw = std::move(body);
        return true;
    }
    std::size_t json_len = body.size();
    std::vector<std::size_t> parts;
    if (type.starts_with("application/x-pondle-invoke")) {
        switch (read_layout(l, body.size(), parts)) {
            case Layout::Malformed: error = "malformed invoke layout"; return false;
            case Layout::TooLong: error = "invoke body does not match its layout"; return false;
            case Layout::Read: break;
        }
        std::size_t total = 0;
        for (auto p : parts) total += p;
        // The lengths must add up to exactly the body size. Layout "10,4,6" fits only a 20-byte
        // body.
        if (parts.empty() || total != body.size()) { error = "invoke body does not match its layout"; return false; }
        json_len = parts[0];
    }
    // An empty JSON part stands for an empty argument object.
    if (json_len == 0) req.args = Json::object();
    else {
        // Parsing without exceptions gives a discarded value when the JSON is bad, which is tested
        // on the next line.
        req.args = Json::parse(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(json_len), nullptr, false);
        if (req.args.is_discarded()) { error = "invoke arguments are not valid JSON"; return false; }
    }
    std::size_t off = json_len;
    // Only the lengths between the first and the last are copied out here. With "10,4,6", bytes
    // 10..13 become buffer 0, and the last 6 bytes are handled below.
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        req.buffers.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(off),
                                 body.begin() + static_cast<std::ptrdiff_t>(off + parts[i]));
        off += parts[i];
    }
    if (parts.size() > 1) {
        // The last buffer (mostly the only one) keeps the body's memory: moving
        // it down in place costs less than faulting in a copy.
        body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(off));
        req.buffers.push_back(std::move(body));
    }
    return true;
}

std::size_t layout_total(std::string_view layout) {
    constexpr std::size_t kMost = std::size_t{1} << 40;
    std::vector<std::size_t> parts;
    // The cap of 2^40 bounds each length and also the running sum below. A layout announcing more
    // than that gets 0 rather than a size.
    if (read_layout(layout, kMost, parts) != Layout::Read) return 0;
    std::size_t total = 0;
    for (auto p : parts) {
        total += p;
        if (total > kMost) return 0;
    }
    return total;
}

}  // namespace pondle::core
