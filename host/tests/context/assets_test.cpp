/*
 * Tests the embedded asset table against the bundle directory given at build time by
 * PONDLE_DIST_DIR. The keys and bytes must match the files on disk, and each script's CSP hash
 * must equal the SHA-256 of its bytes. Key lookup must be exact. resolve_asset's fallback chain is
 * checked along with the Debug lines it logs, which LogCapture collects through the webview log
 * sink. MIME types are checked by extension.
 */
#include "context/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <openssl/evp.h>

#include "context/siphash.hpp"
#include "core/log.hpp"

namespace fs = std::filesystem;
using pondle::context::lookup_asset;
using pondle::context::resolve_asset;

namespace {

const fs::path kDist = PONDLE_DIST_DIR;

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the Base64 text of the SHA-256 digest. The 32 digest bytes encode to 44 characters, and
// the 64-byte buffer is cut to the length EVP_EncodeBlock reports.
std::string sha256_base64(const std::vector<std::uint8_t>& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    std::string b64(64, '\0');
    b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, n)));
    return b64;
}

TEST(SipHash, ReferenceVectors) {
    // Key 00..0f, message 00..(n-1), from the algorithm's reference vectors (SipHash-2-4).
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    unsigned char msg[64];
    for (int i = 0; i < 64; ++i) msg[i] = static_cast<unsigned char>(i);
    struct Row { std::size_t len; std::uint64_t h; };
    for (auto r : {Row{0, 0x726fdb47dd0e0e31ULL}, Row{1, 0x74f839c593dc67fdULL}, Row{2, 0x0d6c8009d9a94f5aULL},
                   Row{3, 0x85676696d7fb7e2dULL}, Row{15, 0xa129ca6149be45e5ULL}})
        EXPECT_EQ((pondle::context::siphash64<2, 4>(k0, k1, msg, r.len)), r.h) << r.len;
    auto [lo, hi] = pondle::context::siphash128<2, 4>(k0, k1, msg, 0);
    EXPECT_EQ(lo, 0xe6a825ba047f81a3ULL);
    EXPECT_EQ(hi, 0x930255c71472f66dULL);
}

// Each key is "/" plus the file's path relative to the bundle with forward slashes. The key set
// and the on-disk set must be equal, and each looked-up body must equal the file's bytes.
TEST(AssetTable, HoldsExactlyTheBundleFiles) {
    ASSERT_TRUE(fs::is_directory(kDist)) << kDist;
    std::set<std::string> on_disk;
    for (const auto& de : fs::recursive_directory_iterator(kDist))
        if (de.is_regular_file()) on_disk.insert("/" + fs::relative(de.path(), kDist).generic_string());
    auto keys = pondle::context::asset_keys();
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), on_disk) << "the web bundle changed since the build";
    EXPECT_EQ(pondle::context::asset_count(), keys.size());
    for (const auto& key : keys) {
        auto body = lookup_asset(key);
        ASSERT_TRUE(body.has_value()) << key;
        EXPECT_EQ(*body, read_bytes(kDist / key.substr(1))) << key;
    }
}

// Every .js asset must appear in the hash list of every page, including an empty page name. Each
// entry is 'sha256-' with its quotes (9 characters) plus 44 Base64 characters, 53 in all.
TEST(AssetTable, ScriptHashesMatchDecompressedScripts) {
    std::set<std::string> expected;
    for (const auto& key : pondle::context::asset_keys()) {
        if (key.size() < 3 || key.compare(key.size() - 3, 3, ".js") != 0) continue;
        expected.insert("'sha256-" + sha256_base64(*lookup_asset(key)) + "'");
    }
    ASSERT_FALSE(expected.empty());
    for (const char* page : {"/index.html", "/about", ""}) {
        auto hashes = pondle::context::csp_hashes(page);
        EXPECT_EQ(hashes.size(), expected.size());
        EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()), expected);
        for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u) << h;
    }
}

// Only the exact key matches: no case folding, trimming, slash collapsing, dot-segment or percent
// decoding. An embedded NUL and a one-megabyte string of slashes miss as well.
TEST(AssetLookup, KeysAreExactAndCaseSensitive) {
    EXPECT_TRUE(lookup_asset("/index.html").has_value());
    for (const std::string& k : std::vector<std::string>{"/INDEX.HTML", "index.html", "/index.html ", "//index.html", "/index.htm", "",
                          std::string("/index.html\0", 12), std::string(1 << 20, '/'), "/%2e%2e/index.html",
                          "/../index.html", "/index.html/"})
        EXPECT_FALSE(lookup_asset(k).has_value()) << k.substr(0, 40);
}

// Collects, under a mutex, the text after the first "] " of every log line tagged with the assets
// target. The destructor detaches the sink so later tests log normally.
class LogCapture {
public:
    LogCapture() {
        pondle::log::set_webview_sink([this](std::string line, int) {
            std::lock_guard lock(m_);
            auto pos = line.find("] ");
            if (line.find("[pondle::context::assets]") != std::string::npos) lines_.push_back(line.substr(pos + 2));
        });
    }
    ~LogCapture() { pondle::log::set_webview_sink(nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard lock(m_);
        return lines_;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

struct ResolveCase {
    std::string path;
    std::string key;                    // empty: the entry page
    std::vector<std::string> misses;    // logged Debug lines
};

// Prints at most 60 characters of the path, so the 200000-character case still names readably in
// failures.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << '"' << c.path.substr(0, 60) << '"'; }

class ResolveAsset : public testing::TestWithParam<ResolveCase> {};

// Stdout is captured and dropped around the call to keep the run's output quiet. Paths of 1000
// characters or more are only checked to have logged three lines, not their text.
TEST_P(ResolveAsset, FallsBackToTheEntryPage) {
    const auto& c = GetParam();
    LogCapture capture;
    testing::internal::CaptureStdout();
    auto a = resolve_asset(c.path);
    testing::internal::GetCapturedStdout();
    std::string key = c.key.empty() ? "/index.html" : c.key;
    EXPECT_EQ(a.key, key);
    EXPECT_EQ(a.body, *lookup_asset(key));
    if (c.path.size() < 1000) {
        EXPECT_EQ(capture.lines(), c.misses);
    } else {
        EXPECT_EQ(capture.lines().size(), 3u);
    }
}

// The three misses for a path p, in the order they are tried: p.html, then p/index.html, then
// index.html.
std::vector<std::string> misses_of(const std::string& p) {
    return {"Asset `" + p + "` not found; fallback to " + p + ".html",
            "Asset `" + p + "` not found; fallback to " + p + "/index.html",
            "Asset `" + p + "` not found; fallback to index.html"};
}

// Query and fragment are dropped and a trailing slash trimmed before lookup, so "/about/" logs the
// same misses as "/about". "/index" stops at its first fallback because /index.html exists.
INSTANTIATE_TEST_SUITE_P(
    Paths, ResolveAsset,
    testing::Values(ResolveCase{"/", "", {}}, ResolveCase{"", "", {}}, ResolveCase{"/index.html", "", {}},
                    ResolveCase{"/index.html?v=2#top", "", {}}, ResolveCase{"/?x=/about", "", {}},
                    ResolveCase{"/about", "", misses_of("/about")}, ResolveCase{"/about/", "", misses_of("/about")},
                    ResolveCase{"/preview/image?src=a#b", "", misses_of("/preview/image")},
                    ResolveCase{"/INDEX.HTML", "", misses_of("/INDEX.HTML")},
                    ResolveCase{"/index", "", {"Asset `/index` not found; fallback to /index.html"}},
                    ResolveCase{"/%2e%2e/%00", "", misses_of("/%2e%2e/%00")},
                    ResolveCase{"/../../etc/passwd", "", misses_of("/../../etc/passwd")},
                    ResolveCase{std::string("/a\0b", 4), "", misses_of(std::string("/a\0b", 4))},
                    ResolveCase{"/" + std::string(200000, 'a'), "", {}}));

// A query suffix does not change the resolved key, and the type served is the one mime_type_for
// gives that key.
TEST(ResolveAsset, RealFilesAreServedAsThemselvesWithTheirType) {
    for (const auto& key : pondle::context::asset_keys()) {
        auto a = resolve_asset(key + "?cache=1");
        EXPECT_EQ(a.key, key);
        EXPECT_EQ(a.mime_type, pondle::context::mime_type_for(key));
    }
}

// The type follows the text after the last dot of the final path segment, in any case. No dot, a
// dot only in a directory name, or a trailing dot gives application/octet-stream.
TEST(MimeType, ByExtension) {
    struct Row { const char* key; const char* type; };
    for (auto r : {Row{"/index.html", "text/html"}, Row{"/assets/a-1.js", "text/javascript"},
                   Row{"/assets/a.CSS", "text/css"}, Row{"/x.svg", "image/svg+xml"}, Row{"/pondle.webp", "image/webp"},
                   Row{"/f.otf.woff2", "font/woff2"}, Row{"/LICENSE", "application/octet-stream"},
                   Row{"/dir.d/file", "application/octet-stream"}, Row{"/a.", "application/octet-stream"},
                   Row{"", "application/octet-stream"}})
        EXPECT_EQ(pondle::context::mime_type_for(r.key), r.type) << r.key;
}

}  // namespace
