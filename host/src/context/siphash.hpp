// SipHash with c compression and d finalisation rounds; the asset index and
// its build-time generator must hash keys identically, so both use this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace pondle::context {

namespace siphash_detail {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};

inline std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

template <int C, int D, bool Wide>
std::pair<std::uint64_t, std::uint64_t> run(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t len) {
    const auto* in = static_cast<const unsigned char*>(data);
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    if (Wide) s.v1 ^= 0xee;
    std::size_t whole = len - len % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = load_le64(in + i);
        s.v3 ^= m;
        for (int r = 0; r < C; ++r) s.round();
        s.v0 ^= m;
    }
    unsigned char tail[8] = {0};
    if (len > whole) std::memcpy(tail, in + whole, len - whole);
    std::uint64_t b = (static_cast<std::uint64_t>(len) << 56) | load_le64(tail);
    s.v3 ^= b;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= b;
    s.v2 ^= Wide ? 0xee : 0xff;
    for (int r = 0; r < D; ++r) s.round();
    std::uint64_t first = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    if (!Wide) return {first, 0};
    s.v1 ^= 0xdd;
    for (int r = 0; r < D; ++r) s.round();
    return {first, s.v0 ^ s.v1 ^ s.v2 ^ s.v3};
}

}  // namespace siphash_detail

// 64-bit SipHash-c-d.
template <int C, int D>
std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t len) {
    return siphash_detail::run<C, D, false>(k0, k1, data, len).first;
}

// 128-bit SipHash-c-d as (low half, high half): the first output word is the low one.
template <int C, int D>
std::pair<std::uint64_t, std::uint64_t> siphash128(std::uint64_t k0, std::uint64_t k1, const void* data,
                                                   std::size_t len) {
    return siphash_detail::run<C, D, true>(k0, k1, data, len);
}

// The asset index's hash of one key: bucket selector g and the two slot terms.
struct AssetKeyHash {
    std::uint32_t g, f1, f2;
};

inline AssetKeyHash asset_key_hash(std::uint64_t key, const void* data, std::size_t len) {
    auto [lower, upper] = siphash128<1, 3>(0, key, data, len);
    return {static_cast<std::uint32_t>(lower >> 32), static_cast<std::uint32_t>(lower),
            static_cast<std::uint32_t>(upper)};
}

inline std::uint32_t asset_slot(const AssetKeyHash& h, std::uint32_t d1, std::uint32_t d2, std::uint32_t slots) {
    std::uint32_t mixed = d2 + h.f1 * d1 + h.f2;  // modulo 2^32 by unsigned wrap-around
    return mixed % slots;
}

}  // namespace pondle::context
