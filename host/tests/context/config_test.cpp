/*
 * Checks the values the app configuration and package info expose: fixed identity strings, an
 * updater section with one HTTPS endpoint and a base64 public key, a dotted framework version, and
 * a cached 32×32 RGBA default window icon. A local base64 helper built on OpenSSL unwraps the key
 * twice: first the key file, then the key line inside it.
 */
#include "context/config.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <openssl/evp.h>

#include "core/log.hpp"

using pondle::context::app_config;

namespace {

// Decodes standard base64 with EVP_DecodeBlock, which writes three bytes for every four
// characters, so an output buffer the size of the input is always large enough.
std::string base64_decode(const std::string& in) {
    std::string out(in.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    // Invalid characters make the decoder return -1, and the empty result then fails the caller's
    // size or regex assertion.
    if (n < 0) return {};
    // The decoder counts padding as zero bytes.
    std::size_t pad = in.size() - std::min(in.size(), in.find_last_not_of('=') + 1);
    // For an 8-character input ending in "==", the decoder returns 6 and pad is 2, so 4 bytes are
    // kept; the cap of 2 matches the most padding base64 can add.
    out.resize(static_cast<std::size_t>(n) - std::min<std::size_t>(pad, 2));
    return out;
}

TEST(AppConfig, Identity) {
    const auto& c = app_config();
    EXPECT_EQ(c.version, "0.4.8");
    EXPECT_EQ(c.identifier, "com.dulvane.pondle");
    EXPECT_EQ(c.product_name, "pondle");
    EXPECT_EQ(c.window_title, "Pondle");
    EXPECT_EQ(pondle::context::package_info().version, "0.4.8");
    EXPECT_EQ(pondle::context::package_info().description, "Pondle is mock chat");
    // The log file is named after the package, not the capitalised product.
    EXPECT_EQ(std::string(pondle::context::package_info().name) + ".log", pondle::log::kFileName);
}

TEST(AppConfig, UpdaterSection) {
    const auto& u = app_config().updater;
    ASSERT_TRUE(u.is_object());
    // Exactly two keys: the endpoint list and the pubkey read by the next test.
    ASSERT_EQ(u.size(), 2u);
    ASSERT_TRUE(u["endpoints"].is_array());
    ASSERT_EQ(u["endpoints"].size(), 1u);
    std::string endpoint = u["endpoints"][0];
    // rfind anchored at position 0 is a starts-with check.
    EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
    const std::string tail = "releases/latest/download/latest.json";
    // Compares the last tail.size() characters, an ends-with check, and prints the endpoint on
    // failure.
    EXPECT_EQ(endpoint.compare(endpoint.size() - tail.size(), tail.size(), tail), 0) << endpoint;
}

TEST(AppConfig, PubkeyIsAMinisignPublicKeyFile) {
    std::string pubkey = app_config().updater["pubkey"];
    // 152 base64 characters decode to at most 114 bytes of key file text.
    ASSERT_EQ(pubkey.size(), 152u);
    std::string file = base64_decode(pubkey);
    std::smatch m;
    // regex_match must cover the whole decoded text: one comment line and one base64 line, each
    // ended by a newline, with nothing after them.
    ASSERT_TRUE(std::regex_match(file, m, std::regex("untrusted comment: [^\n]*\n([A-Za-z0-9+/=]+)\n")))
        << file;
    std::string key = base64_decode(m[1].str());
    ASSERT_EQ(key.size(), 42u);  // "Ed", 8-byte key id, 32-byte Ed25519 key
    EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(AppConfig, FrameworkVersionIsTheWebViewVersion) {
    // regex_match anchors both ends, so "1.2.3" passes while "1.2" or "1.2.3-beta" fail.
    EXPECT_TRUE(std::regex_match(std::string(pondle::context::framework_version()), std::regex(R"(\d+\.\d+\.\d+)")))
        << pondle::context::framework_version();
}

TEST(DefaultIcon, TwoBubblesOnTransparent) {
    const auto& px = pondle::context::default_window_icon();
    // 32 × 32 pixels × 4 bytes (RGBA) = 4096.
    ASSERT_EQ(px.size(), 4096u);
    // The same address on a second call shows the icon is built once and kept.
    EXPECT_EQ(&px, &pondle::context::default_window_icon());
    // Pixel (x, y) starts at byte (y*32+x)*4; (31, 0) starts at byte 124, and its alpha is byte
    // 127.
    auto at = [&](int x, int y) { return &px[static_cast<std::size_t>((y * 32 + x) * 4)]; };
    // Three corners must be fully transparent; the bottom-right corner is not checked.
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}})
        EXPECT_EQ(at(x, y)[3], 0) << x << "," << y;
    int blue = 0, lavender = 0, transparent = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const auto* p = at(x, y);
            if (p[3] == 0) ++transparent;
            // Only fully opaque pixels are sorted by colour, so blended edge pixels count toward
            // neither colour.
            if (p[3] != 255) continue;
            if (p[2] > p[0] + 60 && p[1] > p[0] + 30) ++blue;          // light blue: blue and green well above red
            if (p[0] > p[1] + 5 && p[2] > p[1] + 40 && p[0] > 150) ++lavender;  // lavender: red and blue above green
        }
    EXPECT_GT(blue, 60);
    EXPECT_GT(lavender, 150);
    EXPECT_GT(transparent, 150);
}

}  // namespace
