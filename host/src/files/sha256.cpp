/*
 * Computes SHA-256 through an OpenSSL EVP digest context, either fed in pieces through Sha256 or
 * in one call through sha256_hex, and checks whether a text has the shape of a digest. The
 * constructor creates and initialises the context, update feeds it, hex_digest finalises it once,
 * and the destructor frees it.
 */
#include "files/sha256.hpp"

#include <stdexcept>

#include <openssl/evp.h>

namespace pondle::files {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, std::size_t size) {
    // A zero-size update is skipped, so an empty span whose data pointer is null never reaches
    // EVP.
    if (size) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::string Sha256::hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    // Each digest byte becomes two characters, high nibble first: 0xa7 gives "a7", and SHA-256's
    // 32 bytes give 64 characters.
    std::string out(len * 2, '0');
    for (unsigned i = 0; i < len; ++i) {
        out[2 * i] = kHex[md[i] >> 4];
        out[2 * i + 1] = kHex[md[i] & 15];
    }
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    Sha256 h;
    h.update(bytes.data(), bytes.size());
    return h.hex_digest();
}

bool is_cache_name(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace pondle::files
