// File sources: strict base64, the four source patterns, file URLs,
// downloads from a local fixture server, and validation.
#include <chrono>
#include <sys/stat.h>

#include "files/base64.hpp"
#include "files/cache.hpp"
#include "files/download.hpp"
#include "files/sha256.hpp"
#include "test_util.hpp"

namespace pondle::files::test {
namespace {

// One row of the base64 table; name becomes the test name, so it must be unique and use only
// letters, digits and underscores.
struct Base64Case {
    const char* name;
    const char* text;
    const char* decoded;  // nullptr: refused
};

class Base64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64, DecodesCanonicalInputOnly) {
    const auto& c = GetParam();
    auto r = base64_decode(c.text);
    if (!c.decoded) {
        // The streamed message is only built when the expectation fails, that is when decoding
        // succeeded, so value() is never read from an error result.
        EXPECT_FALSE(r) << "decoded to " << string_of(r.value());
        if (!r) {
            EXPECT_FALSE(r.error().empty());
        }
        return;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(string_of(*r), c.decoded);
}

// Trace: "QQ==" is the 6-bit values 16,16 (010000 010000); the first eight bits, 01000001, are 'A'
// and the last four are zero. "QR==" ends in 0001 instead, so it is refused. "+/+/" is
// 62,63,62,63, which packs to 0xfb 0xff 0xbf.
INSTANTIATE_TEST_SUITE_P(Cases, Base64,
                         ::testing::Values(Base64Case{"empty", "", ""}, Base64Case{"two_pad", "QQ==", "A"},
                                           Base64Case{"one_pad", "QUI=", "AB"}, Base64Case{"no_pad", "QUJD", "ABC"},
                                           Base64Case{"plus_slash", "+/+/", "\xfb\xff\xbf"},
                                           Base64Case{"missing_pad", "QQ", nullptr},
                                           Base64Case{"length_not_four", "QUJDR", nullptr},
                                           Base64Case{"line_break", "QUJD\nQUJD", nullptr},
                                           Base64Case{"blank", "QU JD", nullptr},
                                           Base64Case{"url_alphabet", "-_-_", nullptr},
                                           Base64Case{"unused_bits_set", "QR==", nullptr},
                                           Base64Case{"unused_bits_set_one_pad", "QUJ=", nullptr},
                                           Base64Case{"pad_inside", "QQ==QUJD", nullptr},
                                           Base64Case{"three_pads", "Q===", nullptr}),
                         [](const auto& i) { return std::string(i.param.name); });

// The test branches on error alone; bytes is compared only when error is nullptr.
struct SourceCase {
    const char* name;
    const char* source;
    const char* bytes;     // expected content, or nullptr
    const char* error;     // expected error, or nullptr
};

class Sources : public ::testing::TestWithParam<SourceCase> {};

// Errors are compared as whole strings, so the texts in the table are exact, OS error numbers
// included.
TEST_P(Sources, ResolveByTheirPattern) {
    const auto& c = GetParam();
    auto r = load_file_source(c.source);
    if (c.error) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    } else {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(string_of(*r), c.bytes);
    }
}

// Scheme matching is case-sensitive, and a bare payload without a prefix is refused. data: URLs
// need a non-empty media type and ";base64,". A file URL naming a host other than localhost has
// its own refusal text, while a missing file passes the OS text through.
INSTANTIATE_TEST_SUITE_P(
    Patterns, Sources,
    ::testing::Values(SourceCase{"base64_text", "base64://aGVsbG8=", "hello", nullptr},
                      SourceCase{"base64_empty", "base64://", "", nullptr},
                      SourceCase{"data_url", "data:image/png;base64,aGk=", "hi", nullptr},
                      SourceCase{"data_url_params", "data:text/plain;charset=utf-8;base64,aGk=", "hi", nullptr},
                      SourceCase{"data_url_without_base64", "data:text/plain,hi", nullptr, "无效的文件源"},
                      SourceCase{"data_url_empty_type", "data:;base64,aGk=", nullptr, "无效的文件源"},
                      SourceCase{"upper_case_scheme", "HTTP://127.0.0.1/x", nullptr, "无效的文件源"},
                      SourceCase{"other_scheme", "ftp://127.0.0.1/x", nullptr, "无效的文件源"},
                      SourceCase{"empty", "", nullptr, "无效的文件源"},
                      SourceCase{"web_scheme_only", "https://", nullptr, "无效的文件源"},
                      SourceCase{"web_scheme_then_blank", "http:// x", nullptr, "无效的文件源"},
                      SourceCase{"plain_base64", "aGVsbG8=", nullptr, "无效的文件源"},
                      SourceCase{"file_url_remote_host", "file://server/share/x", nullptr, "无效的文件 URL"},
                      SourceCase{"file_url_missing", "file:///nonexistent-pondle/x", nullptr,
                                 "No such file or directory (os error 2)"}),
    [](const auto& i) { return std::string(i.param.name); });

// "QUJDR" has length 5, not a multiple of four; the loader must return the decoder's own text, not
// the generic refusal.
TEST(SourcesBase64, DecoderErrorsPassThrough) {
    auto r = load_file_source("base64://QUJDR");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), base64_decode("QUJDR").error());
}

class FileUrls : public DataDirTest {};

// Paths are percent-decoded (%20 to a blank, %2e%2e to ".."), the host localhost counts as local,
// and the query and fragment are dropped before the file is opened.
TEST_F(FileUrls, ReadLocalFiles) {
    fs::create_directories(root / "a dir");
    write_text(root / "a dir" / "f.txt", "content");
    write_text(root / "plain", "plain");
    const std::string base = "file://" + root.string();
    struct Row {
        std::string url;
        std::string expect;
    };
    const Row rows[] = {
        {base + "/a%20dir/f.txt", "content"},
        {"file://localhost" + root.string() + "/plain", "plain"},
        {base + "/a%20dir/../plain", "plain"},
        {base + "/a%20dir/%2e%2e/plain", "plain"},
        {base + "/plain?query#frag", "plain"},
    };
    for (const auto& row : rows) {
        auto r = load_file_source(row.url);
        ASSERT_TRUE(r) << row.url << ": " << r.error();
        EXPECT_EQ(string_of(*r), row.expect) << row.url;
    }
}

// Opening a FIFO for reading blocks until a writer appears, so it must be refused by its type; a
// check made only after opening would hang this test. An encoded NUL cannot be part of a path and
// is refused as an invalid URL.
TEST_F(FileUrls, RefuseWhatIsNotARegularFile) {
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    auto fifo = load_file_source("file://" + (root / "fifo").string());
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), "not a regular file");
    auto dir = load_file_source("file://" + root.string());
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), "Is a directory (os error 21)");
    auto nul = load_file_source("file://" + root.string() + "/a%00b");
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "无效的文件 URL");
}

// The status never makes the download fail: the 404 page is the content and the 302 is followed.
// Chunks of size 3 ("abc") and 2 ("de") and then the zero chunk give "abcde"; the reply without a
// length ends when the server shuts down its write side.
TEST(Downloads, ReturnTheBodyWhateverTheStatus) {
    FixtureServer server([](const std::string& head) {
        if (head.starts_with("GET /missing ")) return http_response(404, "<h1>not here</h1>");
        if (head.starts_with("GET /moved ")) return http_response(302, "", "Location: /final\r\n");
        if (head.starts_with("GET /final ")) return http_response(200, "arrived");
        if (head.starts_with("GET /chunked "))
            return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                               "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
        if (head.starts_with("GET /until-close "))
            return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nno length here");
        return http_response(200, "ok");
    });
    struct Row {
        std::string path;
        std::string body;
    };
    for (const Row& row : {Row{"/missing", "<h1>not here</h1>"}, Row{"/moved", "arrived"}, Row{"/chunked", "abcde"},
                           Row{"/until-close", "no length here"}}) {
        auto r = load_file_source(server.url(row.path));
        ASSERT_TRUE(r) << row.path << ": " << r.error();
        EXPECT_EQ(string_of(*r), row.body) << row.path;
    }
}

// 12 << 20 is 12,582,912 bytes; comparing digests keeps a failure message short.
TEST(Downloads, LargeBodiesArriveWhole) {
    const Bytes big = pattern_bytes(12 << 20);
    const std::string body = string_of(big);
    FixtureServer server([&](const std::string&) { return http_response(200, body); });
    auto r = download_file(server.url("/big"), std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(sha256_hex(*r), sha256_hex(big));
}

// The two keys differ only in case; lower-casing the recorded head ignores how the client writes
// names, and find equal to rfind proves x-token appears once, carrying "two".
TEST(Downloads, SendTheGivenHeadersOnce) {
    FixtureServer server([](const std::string&) { return http_response(200, "ok"); });
    HeaderMap headers{{"X-Token", "one"}, {"x-token", "two"}, {"Accept", "text/plain"}};
    auto r = download_file(server.url("/h"), headers);
    ASSERT_TRUE(r) << r.error();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::string lower = reqs[0];
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower.find("x-token:"), lower.rfind("x-token:"));
    EXPECT_NE(lower.find("x-token: two"), std::string::npos) << reqs[0];
    EXPECT_NE(lower.find("accept: text/plain"), std::string::npos) << reqs[0];
}

TEST(Downloads, RefuseInvalidHeadersBeforeSending) {
    FixtureServer server([](const std::string&) { return http_response(200, "ok"); });
    for (HeaderMap h : {HeaderMap{{"Bad Name", "v"}}, HeaderMap{{"X-A", "line\r\nbreak"}}, HeaderMap{{"", "v"}}}) {
        auto r = download_file(server.url("/h"), h);
        EXPECT_FALSE(r);
    }
    // The server records a head for every connection it accepts, even an empty one, so an empty
    // list shows the refusals happened before connecting.
    EXPECT_TRUE(server.requests().empty());
}

TEST(Downloads, FailWithTheClientsText) {
    // free_port's socket is already closed, so nothing listens on the port and the connection is
    // refused.
    const auto port = free_port();
    auto refused = download_file("http://127.0.0.1:" + std::to_string(port) + "/", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Connection refused (os error 111)"), std::string::npos) << refused.error();
    auto bad = download_file("file:///etc/hostname", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("file:///etc/hostname"), std::string::npos);
}

TEST(Downloads, AStalledHandshakeTimesOut) {
    // accepts the connection and never answers the TLS hello
    FixtureServer server([](const std::string&) { return std::string(); }, false);
    DownloadOptions opt;
    opt.connect_timeout = std::chrono::milliseconds(300);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = download_file("https://127.0.0.1:" + std::to_string(server.port()) + "/", std::nullopt, opt);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
    // The 300 ms timeout must bound the handshake too; the 5 s limit leaves slack on a busy
    // machine.
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(Downloads, TlsToAPlainServerFails) {
    // The server reads until a blank line or its 300 ms receive timeout, then answers in plain
    // HTTP, which the TLS client cannot parse.
    FixtureServer server([](const std::string&) { return http_response(400, "plain"); });
    auto r = download_file("https://127.0.0.1:" + std::to_string(server.port()) + "/", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("error sending request"), std::string::npos) << r.error();
}

// A nullopt kind or sha skips that check; error nullptr means the call must succeed.
struct ValidateCase {
    const char* name;
    Bytes bytes;
    std::optional<std::string> kind;
    std::optional<std::string> sha;
    const char* error;  // nullptr: passes
};

class Validate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(Validate, ChecksKindThenDigest) {
    const auto& c = GetParam();
    auto r = validate_file(c.bytes, c.kind, c.sha);
    if (!c.error) {
        EXPECT_TRUE(r) << r.error();
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

// The eight-byte PNG signature.
const Bytes kPng{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// A 20-byte (0x14) ISO media "ftyp" box with brand isom, recognised as video.
const Bytes kMp4{0, 0, 0, 0x14, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0, 'i', 's', 'o', 'm'};

// Used to show that digest comparison is exact text: an upper-cased copy of sha256_hex's result is
// refused.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// unknown_beats_digest shows kind is checked first: "text" is not recognised, and that error wins
// over a matching digest. An empty kind accepts any recognised type.
INSTANTIATE_TEST_SUITE_P(
    Cases, Validate,
    ::testing::Values(ValidateCase{"image_png", kPng, "image", std::nullopt, nullptr},
                      ValidateCase{"image_jpeg", Bytes{0xFF, 0xD8, 0xFF, 0xE0}, "image", std::nullopt, nullptr},
                      ValidateCase{"image_mp4", kMp4, "image", std::nullopt, "文件类型不支持"},
                      ValidateCase{"video_mp4", kMp4, "video", std::nullopt, nullptr},
                      ValidateCase{"empty_kind_matches", kMp4, "", std::nullopt, nullptr},
                      ValidateCase{"unknown_beats_digest", bytes_of("text"), "image", sha256_hex(bytes_of("text")),
                                   "未知的文件类型"},
                      ValidateCase{"digest_match", bytes_of("text"), std::nullopt, sha256_hex(bytes_of("text")), nullptr},
                      ValidateCase{"digest_upper_case", bytes_of("text"), std::nullopt,
                                   upper(sha256_hex(bytes_of("text"))), "文件的 SHA256 不符合预期"},
                      ValidateCase{"digest_empty", bytes_of("text"), std::nullopt, "", "文件的 SHA256 不符合预期"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace pondle::files::test
