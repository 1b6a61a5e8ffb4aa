/*
 * Decodes strict base64 text into bytes, four symbols at a time, through a 256-entry lookup table
 * built at compile time. Padding is accepted only at the end of the text. A group whose padding
 * hides non-zero bits is refused, and the error names the last data symbol and its offset.
 */
#include "files/base64.hpp"

#include <array>
#include <cstdio>

namespace pondle::files {

namespace {

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    // Every byte outside the 64-symbol alphabet maps to -1, including '=', blanks and line breaks,
    // and the decoder reports it as an invalid symbol.
    for (auto& v : t) v = -1;
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

Error invalid_byte(std::size_t offset, unsigned char c) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Invalid symbol %u, offset %zu.", static_cast<unsigned>(c), offset);
    return Error{buf};
}

}  // namespace

Result<std::vector<std::uint8_t>> base64_decode(std::string_view s) {
    std::vector<std::uint8_t> out;
    if (s.empty()) return out;
    if (s.size() % 4 != 0) return Error{"Invalid input length."};
    const std::size_t n = s.size();
    std::size_t pad = 0;
    // Only the last two symbols can be padding. Past the length check n is at least 4, so s[n - 2]
    // exists.
    if (s[n - 1] == '=') pad = (s[n - 2] == '=') ? 2 : 1;
    out.reserve(n / 4 * 3);
    for (std::size_t i = 0; i < n; i += 4) {
        const bool last = i + 4 == n;
        std::uint32_t acc = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(s[i + k]);
            if (last && k >= 4 - pad) {
                // padding positions were checked above to be '='
                acc <<= 6;
                continue;
            }
            const int v = kTable[c];
            if (v < 0) return invalid_byte(i + k, c);
            acc = (acc << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<std::uint8_t>(acc >> 16));
        if (!last || pad < 2) out.push_back(static_cast<std::uint8_t>(acc >> 8));
        if (!last || pad < 1) out.push_back(static_cast<std::uint8_t>(acc));
        // Example: "TWE=" gives acc 0x4D6100 and the bytes 'M' 'a'. "TWF=" leaves 0x40 in the
        // hidden low byte and fails, naming symbol 70 ('F') at offset 2.
        if (last && pad) {
            // canonical form: the bits the padding hides must be zero
            const std::uint32_t unused = pad == 2 ? (acc & 0xFFFF) : (acc & 0xFF);
            if (unused) return Error{"Invalid last symbol " + std::to_string(static_cast<unsigned char>(s[n - pad - 1])) +
                                     ", offset " + std::to_string(n - pad - 1) + "."};
        }
    }
    return out;
}

}  // namespace pondle::files
