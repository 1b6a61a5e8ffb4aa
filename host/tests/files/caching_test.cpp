// create_cache_file and upload_file through the command entry.
#include <sys/stat.h>

#include "files/commands.hpp"
#include "files/sha256.hpp"
#include "test_util.hpp"

namespace pondle::files::test {
namespace {

using ipc::Json;

// Digest that the "empty" row expects; that row's content is zero bytes, so its size is 0.
const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Ten values: the same eight-byte signature as the png row in the detection table, then two more
// bytes. That is why png_as_image expects size 10. They are stored as int so the same table can
// fill a Json array and, through its iterators, a Bytes.
const std::vector<int> kPng{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2};
// Twenty values. The mp4_as_video row expects size 20 for them, and the mp4_as_image row and
// AFailedValidationStoresNothing show these same bytes refused when validated as image or audio.
const std::vector<int> kMp4{0, 0, 0, 0x14, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0, 'i', 's', 'o', 'm'};

// Adds cache helpers on top of DataDirTest, whose root, cache(), request and run_command helpers
// every test here uses.
class Caching : public DataDirTest {
protected:
    // validateType is added only when a kind is passed, so the default null sends no key at all
    // rather than a null value.
    ipc::Response cache_file(const Json& source, const Json& kind = nullptr) {
        Json args = {{"fileSource", source}};
        if (!kind.is_null()) args["validateType"] = kind;
        return run_command("create_cache_file", request(args), nullptr);
    }
    // Returns the names in the cache directory, or an empty list when the directory was never
    // created, so a test can assert that no file, not even a temporary one, was left behind.
    std::vector<std::string> cache_entries() {
        std::vector<std::string> names;
        if (fs::exists(cache()))
            for (auto& e : fs::directory_iterator(cache())) names.push_back(e.path().filename().string());
        // directory_iterator yields entries in no set order; sorting makes the vector comparisons
        // exact.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(Caching, StoresContentUnderItsDigestOnce) {
    auto first = cache_file({{"binary", {104, 101, 108, 108, 111}}});
    ASSERT_TRUE(first.ok) << first.body;
    const std::string sha = sha256_hex(bytes_of("hello"));
    // The body is compact JSON with size before sha256. A test built on a different key order
    // would fail.
    EXPECT_EQ(first.body, R"({"size":5,"sha256":")" + sha + R"("})");
    struct stat st1;
    // Records the inode of the digest-named file so the second call can be shown to keep this very
    // file and not replace it.
    ASSERT_EQ(::stat((cache() / sha).c_str(), &st1), 0);
    // A string source that, by the expectation below, carries the same five bytes, so it maps to
    // the same digest and the same cache entry.
    auto second = cache_file({{"str", "base64://aGVsbG8="}});
    EXPECT_EQ(second.body, first.body);
    struct stat st2;
    ASSERT_EQ(::stat((cache() / sha).c_str(), &st2), 0);
    // A new file renamed over the old one would get a new inode, so equal inodes show the existing
    // entry was left alone.
    EXPECT_EQ(st1.st_ino, st2.st_ino) << "the existing cache file was rewritten";
    EXPECT_EQ(cache_entries(), std::vector<std::string>{sha}) << "a temporary file was left behind";
}

TEST_F(Caching, TakesBytesFromAnOutOfBandBuffer) {
    // The placeholder {"$bytes": 0} names req.buffers[0], which is pushed on the next line. The
    // index must match the buffer's position.
    ipc::Request req = request({{"fileSource", {{"binary", {{"$bytes", 0u}}}}}});
    req.buffers.push_back(bytes_of("buffer"));
    auto r = run_command("create_cache_file", req, nullptr);
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(read_all(cache() / sha256_hex(bytes_of("buffer"))), bytes_of("buffer"));
}

TEST_F(Caching, AnswersEachFailureWithItsText) {
    write_bytes(root / "clip.mp4", Bytes(kMp4.begin(), kMp4.end()));
    struct Row {
        const char* name;
        Json source;
        Json kind;
        std::string expected;
        bool ok;
    };
    // Two different texts are expected: empty content cannot be identified at all, while the mp4
    // bytes are identified but are not an image. A source with no known prefix is refused before
    // any read. A missing path reports the OS message together with its errno.
    const Row rows[] = {
        {"empty", {{"str", "base64://"}}, nullptr, std::string(R"({"size":0,"sha256":")") + kEmptySha + "\"}", true},
        {"empty_as_image", {{"str", "base64://"}}, "image", "文件校验失败：未知的文件类型", false},
        {"mp4_as_image", {{"binary", kMp4}}, "image", "文件校验失败：文件类型不支持", false},
        {"mp4_as_video", {{"str", "file://" + (root / "clip.mp4").string()}}, "video",
         R"({"size":20,"sha256":")" + sha256_hex(Bytes(kMp4.begin(), kMp4.end())) + "\"}", true},
        {"png_as_image", {{"binary", kPng}}, "image", R"({"size":10,"sha256":")" +
         sha256_hex(Bytes(kPng.begin(), kPng.end())) + "\"}", true},
        {"invalid_source", {{"str", "nothing"}}, nullptr, "获取文件失败: 无效的文件源", false},
        {"missing_file", {{"str", "file://" + (root / "nope").string()}}, nullptr,
         "获取文件失败: No such file or directory (os error 2)", false},
    };
    // Each row checks both the ok flag and the full body; on failure the body is the bare error
    // text.
    for (const auto& row : rows) {
        auto r = cache_file(row.source, row.kind);
        EXPECT_EQ(r.ok, row.ok) << row.name;
        EXPECT_EQ(r.body, row.expected) << row.name;
    }
}

TEST_F(Caching, AFailedValidationStoresNothing) {
    // The bytes are validated as audio and refused. The empty-cache check below shows the
    // validation runs before anything is written.
    auto r = cache_file({{"binary", kMp4}}, "audio");
    EXPECT_EQ(error_of(r), "文件校验失败：文件类型不支持");
    EXPECT_TRUE(cache_entries().empty());
}

TEST_F(Caching, AWriteFailureIsReportedWithItsPrefix) {
    // Root ignores permission bits, so the write would succeed and the expectation would not hold.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
    fs::create_directories(cache());
    // Read and execute but no write: the directory can be listed but nothing can be created in it,
    // so saving fails with EACCES, OS error 13.
    fs::permissions(cache(), fs::perms::owner_read | fs::perms::owner_exec);
    auto r = cache_file({{"binary", {1, 2, 3}}});
    EXPECT_EQ(error_of(r), "保存文件失败: Permission denied (os error 13)");
}

class Upload : public Caching {
protected:
    // Wraps the FileInfo object under the single key "file" that upload_file reads.
    ipc::Response upload(const Json& file) { return run_command("upload_file", request({{"file", file}}), nullptr); }
};

TEST_F(Upload, TakesEachKindOfSource) {
    write_text(root / "f.bin", "from a path");
    // Answers 403 "no auth" unless the request head carries the X-Auth header, and otherwise 404
    // "page body". The url rows show the body is cached whatever the status.
    FixtureServer server([](const std::string& head) {
        if (head.find("X-Auth: yes") == std::string::npos) return http_response(403, "no auth");
        return http_response(404, "page body");
    });
    const std::string sha_hi = sha256_hex(bytes_of("hi"));
    struct Row {
        const char* name;
        Json file;
        std::string content;  // expected cached content
    };
    // "type" is taken as a name or as an index; data_bytes uses 2 for the data kind. data_text
    // gives an unprefixed string plus a matching sha256. The url rows store the 404 and 403
    // bodies. A null headers value sends no headers, so the server answers "no auth".
    const Row rows[] = {
        {"path", {{"name", "a"}, {"type", "path"}, {"path", (root / "f.bin").string()}}, "from a path"},
        {"data_text", {{"name", "a"}, {"type", "data"}, {"data", {{"str", "aGk="}}}, {"sha256", sha_hi}}, "hi"},
        {"data_bytes", {{"name", "a"}, {"type", 2}, {"data", {{"binary", {104, 105}}}}}, "hi"},
        {"url_page_of_404",
         {{"name", "a"}, {"type", "url"}, {"url", server.url("/x")}, {"headers", {{"X-Auth", "yes"}}}},
         "page body"},
        {"url_without_headers", {{"name", "a"}, {"type", "url"}, {"url", server.url("/x")}, {"headers", nullptr}},
         "no auth"},
    };
    for (const auto& row : rows) {
        auto r = upload(row.file);
        // ASSERT stops at the first failing row, so later rows never run against a half-filled
        // cache.
        ASSERT_TRUE(r.ok) << row.name << ": " << r.body;
        const std::string sha = sha256_hex(bytes_of(row.content));
        // The size field is the content length; "hi" gives 2.
        EXPECT_EQ(r.body, R"({"size":)" + std::to_string(row.content.size()) + R"(,"sha256":")" + sha + "\"}")
            << row.name;
        EXPECT_EQ(string_of(read_all(cache() / sha)), row.content) << row.name;
    }
}

TEST_F(Upload, AnswersEachFailureWithItsText) {
    const std::string sha_hi = sha256_hex(bytes_of("hi"));
    std::string upper = sha_hi;
    // Upper-cases the expected digest. The upper_case_digest row shows that the digest comparison
    // is case-sensitive, so this still fails.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Row {
        const char* name;
        Json file;
        std::string expected_prefix;
    };
    const Row rows[] = {
        {"prefixed_base64", {{"name", "a"}, {"type", "data"}, {"data", {{"str", "base64://aGk="}}}}, "解码 base64 数据失败: "},
        {"wrong_digest", {{"name", "a"}, {"type", "data"}, {"data", {{"str", "aGk="}}}, {"sha256", sha256_hex(bytes_of("x"))}},
         "文件校验失败：文件的 SHA256 不符合预期"},
        {"upper_case_digest", {{"name", "a"}, {"type", "data"}, {"data", {{"str", "aGk="}}}, {"sha256", upper}},
         "文件校验失败：文件的 SHA256 不符合预期"},
        {"file_url_is_not_downloaded", {{"name", "a"}, {"type", "url"}, {"url", "file:///etc/hostname"}}, "下载文件失败: "},
        {"path_is_directory", {{"name", "a"}, {"type", "path"}, {"path", root.string()}},
         "读取文件失败: Is a directory (os error 21)"},
        {"path_missing", {{"name", "a"}, {"type", "path"}, {"path", (root / "none").string()}},
         "读取文件失败: No such file or directory (os error 2)"},
        {"bad_header", {{"name", "a"}, {"type", "url"}, {"url", "http://127.0.0.1:1/"}, {"headers", {{"a b", "c"}}}},
         "下载文件失败: "},
    };
    for (const auto& row : rows) {
        auto r = upload(row.file);
        ASSERT_FALSE(r.ok) << row.name;
        EXPECT_TRUE(r.body.starts_with(row.expected_prefix)) << row.name << ": " << r.body;
    }
    // Every failing row must leave the cache empty, including any temporary files.
    EXPECT_TRUE(cache_entries().empty());
}

}  // namespace
}  // namespace pondle::files::test
