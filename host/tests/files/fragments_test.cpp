// create_file_fragment and merge_file_fragment.
#include "files/commands.hpp"
#include "files/commands_impl.hpp"
#include "files/sha256.hpp"
#include "test_util.hpp"

namespace pondle::files::test {
namespace {

using ipc::Json;

class Fragments : public DataDirTest {
protected:
    // The bytes go as a Json array under "binary". The offset is the piece's place in the final
    // file, and it names the piece file, as U.part.<offset> in the entry listings shows.
    ipc::Response piece(const std::string& id, std::uint64_t offset, const Bytes& b) {
        Json bytes = Json::array();
        for (auto v : b) bytes.push_back(v);
        return run_command("create_file_fragment",
                           request({{"fileId", id}, {"offset", offset}, {"data", {{"binary", bytes}}}}), nullptr);
    }
    ipc::Response merge(const std::string& id, std::uint64_t total, const std::string& sha) {
        return run_command("merge_file_fragment", request({{"fileId", id}, {"totalSize", total}, {"sha256", sha}}),
                           nullptr);
    }
    // Sorted cache directory names, or empty when the directory does not exist, as in Caching.
    std::vector<std::string> entries() {
        std::vector<std::string> names;
        if (fs::exists(cache()))
            for (auto& e : fs::directory_iterator(cache())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Pieces arrive out of order. The merge follows the chain from offset 0 by size: the 4-byte piece
// at 0 leads to the piece at 4, which ends at 10, the total. The body is "null", and only the
// digest-named file remains.
TEST_F(Fragments, MergeJoinsTheChainIntoTheCacheFile) {
    const Bytes all = pattern_bytes(10);
    ASSERT_TRUE(piece("U", 4, Bytes(all.begin() + 4, all.end())).ok);
    ASSERT_TRUE(piece("U", 0, Bytes(all.begin(), all.begin() + 4)).ok);
    const std::string sha = sha256_hex(all);
    auto r = merge("U", 10, sha);
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(entries(), std::vector<std::string>{sha});
    EXPECT_EQ(read_all(cache() / sha), all);
}

TEST_F(Fragments, MergeKeepsAnExistingCacheFile) {
    const Bytes all = pattern_bytes(6);
    const std::string sha = sha256_hex(all);
    fs::create_directories(cache());
    write_bytes(cache() / sha, all);
    // An unchanged write time shows the merge kept the existing cache file rather than rewriting
    // it.
    const auto before = fs::last_write_time(cache() / sha);
    ASSERT_TRUE(piece("U", 0, all).ok);
    ASSERT_TRUE(merge("U", 6, sha).ok);
    EXPECT_EQ(entries(), std::vector<std::string>{sha});
    EXPECT_EQ(fs::last_write_time(cache() / sha), before);
}

// The piece at 0 holds 4 bytes and there is no U.part.4, so the chain stops at 4 and 4 != 10. The
// joined piece went into U.tmp, while U.part.5 is left where it was.
TEST_F(Fragments, AGapStopsTheChain) {
    const Bytes all = pattern_bytes(11);
    ASSERT_TRUE(piece("U", 0, Bytes(all.begin(), all.begin() + 4)).ok);
    ASSERT_TRUE(piece("U", 5, Bytes(all.begin() + 5, all.end())).ok);
    EXPECT_EQ(error_of(merge("U", 10, sha256_hex(all))), "合并的临时文件大小不等于总大小: 4 != 10");
    EXPECT_EQ(entries(), (std::vector<std::string>{"U.part.5", "U.tmp"}));
    // the joined piece is gone, so a second merge finds nothing at offset 0
    EXPECT_EQ(error_of(merge("U", 10, sha256_hex(all))), "合并的临时文件大小不等于总大小: 0 != 10");
}

// With no pieces, total 0 and the empty digest, the merge produces a zero-length cache file.
TEST_F(Fragments, MergeOfNothingMakesTheEmptyFile) {
    const std::string empty_sha = sha256_hex(Bytes{});
    EXPECT_TRUE(merge("E", 0, empty_sha).ok);
    EXPECT_EQ(entries(), std::vector<std::string>{empty_sha});
    EXPECT_EQ(fs::file_size(cache() / empty_sha), 0u);
}

// On a digest mismatch the joined U.tmp keeps the bytes and the piece is gone, so no digest-named
// file appears.
TEST_F(Fragments, AWrongDigestLeavesTheTemporaryFile) {
    ASSERT_TRUE(piece("U", 0, bytes_of("abc")).ok);
    EXPECT_EQ(error_of(merge("U", 3, sha256_hex(bytes_of("abd")))), "验证文件时出错: 文件的 SHA256 不符合预期");
    EXPECT_EQ(entries(), std::vector<std::string>{"U.tmp"});
    EXPECT_EQ(read_all(cache() / "U.tmp"), bytes_of("abc"));
}

// A piece at an offset that already has one overwrites the old file rather than appending to it.
TEST_F(Fragments, ASecondPieceAtAnOffsetReplacesTheFirst) {
    ASSERT_TRUE(piece("U", 0, bytes_of("first piece")).ok);
    ASSERT_TRUE(piece("U", 0, bytes_of("2nd")).ok);
    EXPECT_EQ(read_all(cache() / "U.part.0"), bytes_of("2nd"));
}

// The piece file is created before the source is read, so a bad source leaves it empty. The later
// merge joins 0 bytes, deletes the piece and leaves an empty U.tmp.
TEST_F(Fragments, AFailedLoadLeavesAnEmptyPiece) {
    auto r = run_command("create_file_fragment",
                         request({{"fileId", "U"}, {"offset", 0}, {"data", {{"str", "nope"}}}}), nullptr);
    EXPECT_EQ(error_of(r), "获取文件失败: 无效的文件源");
    EXPECT_EQ(entries(), std::vector<std::string>{"U.part.0"});
    EXPECT_EQ(fs::file_size(cache() / "U.part.0"), 0u);
    // merging the empty piece adds nothing and removes it
    EXPECT_EQ(error_of(merge("U", 1, sha256_hex(bytes_of("x")))), "合并的临时文件大小不等于总大小: 0 != 1");
    EXPECT_EQ(entries(), std::vector<std::string>{"U.tmp"});
}

TEST_F(Fragments, PiecesCanComeFromSources) {
    auto r = run_command("create_file_fragment",
                         request({{"fileId", "S"}, {"offset", 0}, {"data", {{"str", "base64://aGVsbG8="}}}}), nullptr);
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(read_all(cache() / "S.part.0"), bytes_of("hello"));
}

// Cuts at 5 MiB + 7 and 8 MiB + 1 fall off MiB boundaries, in a 9 MiB + 123 byte file. The
// functions are called directly, so the data skips the Json array of millions of numbers.
// FileData{true, "", bytes} marks binary content.
TEST_F(Fragments, LargeMergesStreamThroughEveryChunk) {
    // pieces that straddle the copy chunk make sure nothing is dropped between chunks
    const Bytes all = pattern_bytes((9 << 20) + 123);
    const std::size_t cut1 = (5 << 20) + 7, cut2 = (8 << 20) + 1;
    ASSERT_TRUE(create_file_fragment("L", 0, FileData{true, "", Bytes(all.begin(), all.begin() + cut1)}));
    ASSERT_TRUE(create_file_fragment("L", cut1, FileData{true, "", Bytes(all.begin() + cut1, all.begin() + cut2)}));
    ASSERT_TRUE(create_file_fragment("L", cut2, FileData{true, "", Bytes(all.begin() + cut2, all.end())}));
    const std::string sha = sha256_hex(all);
    auto r = merge_file_fragment("L", all.size(), sha);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_all(cache() / sha), all);
}

class RefusedIds : public Fragments, public ::testing::WithParamInterface<std::string> {};

// Both commands must fail with the invalid-id prefix before any filesystem work. The cache
// directory is never created, and no regular file appears anywhere under root, including the empty
// "outside" directory that "../outside/x" would reach.
TEST_P(RefusedIds, WriteNothingAnywhere) {
    const std::string id = GetParam();
    fs::create_directories(root / "outside");
    auto c = piece(id, 0, bytes_of("x"));
    EXPECT_FALSE(c.ok);
    EXPECT_TRUE(c.body.starts_with("无效的文件 ID")) << c.body;
    auto m = merge(id, 0, sha256_hex(Bytes{}));
    EXPECT_FALSE(m.ok);
    EXPECT_TRUE(m.body.starts_with("无效的文件 ID")) << m.body;
    EXPECT_FALSE(fs::exists(cache())) << "the cache directory was touched";
    std::size_t count = 0;
    for (auto& e : fs::recursive_directory_iterator(root)) count += e.is_regular_file();
    EXPECT_EQ(count, 0u);
}

// Empty, dot-only, separator, drive-like colon, embedded NUL and absolute ids. The NUL id is built
// with an explicit length so it keeps its three bytes.
INSTANTIATE_TEST_SUITE_P(Ids, RefusedIds,
                         ::testing::Values("", ".", "..", "../outside/x", "a/b", "..\\x", "a\\b", "c:x",
                                           std::string("a\0b", 3), "/abs"),
                         [](const auto& i) {
                             // Test names may contain only letters, digits and underscores. "a/b"
                             // and "a\\b" both map to "a_b", so the index is appended to keep
                             // names unique: "id_a_b_4" and "id_a_b_6".
                             std::string n;
                             for (char c : i.param) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return "id_" + n + "_" + std::to_string(i.index);
                         });

TEST_F(Fragments, PlainIdsAreAccepted) {
    // Dots are accepted where the whole id is not "." or "..", as in "...", "a..b" and ".hidden".
    for (const char* id : {"a", "...", "a..b", "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d", ".hidden"})
        EXPECT_TRUE(is_plain_file_id(id)) << id;
}

}  // namespace
}  // namespace pondle::files::test
