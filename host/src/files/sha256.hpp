// SHA-256 over OpenSSL's EVP interface (uses the CPU's SHA instructions).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace pondle::files {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // Lower-case hexadecimal digest, 64 characters. Call once.
    std::string hex_digest();

private:
    void* ctx_;
};

std::string sha256_hex(std::span<const std::uint8_t> bytes);

// A cache name: exactly 64 lower-case hexadecimal characters.
bool is_cache_name(std::string_view s);

}  // namespace pondle::files
