// read_file, write_file and copy_file.
#include <sys/stat.h>
#include <thread>

#include "files/commands.hpp"
#include "files/commands_impl.hpp"
#include "test_util.hpp"

namespace pondle::files::test {
namespace {

using ipc::Json;

// Fixture that writes a 100-byte pattern file named h in the test root before each test; hundred
// keeps those bytes for comparisons.
class Access : public DataDirTest {
protected:
    void SetUp() override {
        DataDirTest::SetUp();
        hundred = pattern_bytes(100);
        write_bytes(root / "h", hundred);
    }
    // Returns the bytes hundred[from, to), which is what a correct read of that range should give;
    // both bounds must lie within 0..100.
    Bytes slice(std::size_t from, std::size_t to) const {
        return Bytes(hundred.begin() + static_cast<long>(from), hundred.begin() + static_cast<long>(to));
    }
    Bytes hundred;
};

// One read_file call: offset and size are the JSON values sent, or kAbsent to leave the argument
// out, and from and to bound the expected slice of hundred.
struct ReadCase {
    const char* name;
    Json offset, size;
    std::size_t from, to;
};

class ReadRanges : public Access, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadRanges, ReturnsTheBytesThatExist) {
    const auto& c = GetParam();
    Json args = {{"path", (root / "h").string()}};
    // A discarded value means the argument is omitted, which is a different request from sending
    // null.
    if (!c.offset.is_discarded()) args["offset"] = c.offset;
    if (!c.size.is_discarded()) args["size"] = c.size;
    auto r = run_command("read_file", request(args), nullptr);
    ASSERT_TRUE(r.ok) << r.body;
    ASSERT_TRUE(r.bytes.has_value());
    EXPECT_EQ(*r.bytes, slice(c.from, c.to));
}

// A discarded JSON value is never a real argument value, so it can mark an omitted one.
const Json kAbsent = Json(Json::value_t::discarded);

// Offset 90 with size 30 returns bytes 90..99, since only 10 remain. An offset at or past 100
// returns an empty result rather than an error. A size of 2^62 is cut to the file length, and null
// offset and size behave like absent ones.
INSTANTIATE_TEST_SUITE_P(Cases, ReadRanges,
                         ::testing::Values(ReadCase{"whole", kAbsent, kAbsent, 0, 100},
                                           ReadCase{"nulls", nullptr, nullptr, 0, 100},
                                           ReadCase{"size_zero", kAbsent, 0, 0, 0},
                                           ReadCase{"middle", 40, 30, 40, 70},
                                           ReadCase{"past_end", 90, 30, 90, 100},
                                           ReadCase{"offset_at_end", 100, 5, 0, 0},
                                           ReadCase{"offset_beyond", 1000, kAbsent, 0, 0},
                                           ReadCase{"offset_only", 40, kAbsent, 40, 100},
                                           ReadCase{"huge_size", 0, std::uint64_t{1} << 62, 0, 100}),
                         [](const auto& i) { return std::string(i.param.name); });

// Failures from the system come back as the OS message followed by "(os error N)"; a FIFO instead
// gets a fixed text of its own.
TEST_F(Access, ReadFailuresAreTheSystemText) {
    EXPECT_EQ(error_of(run_command("read_file", request({{"path", (root / "none").string()}}), nullptr)),
              "No such file or directory (os error 2)");
    EXPECT_EQ(error_of(run_command("read_file", request({{"path", root.string()}}), nullptr)),
              "Is a directory (os error 21)");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(error_of(run_command("read_file", request({{"path", (root / "fifo").string()}}), nullptr)),
              "not a regular file");
}

// Each row writes the bytes of abc with the given overwrite flag, then checks either the error
// text or success, and the resulting content when after is non-empty. Without overwrite, an
// existing file and an existing directory both get the same refusal text. A missing parent folder
// gets the write-failure prefix plus the OS text.
TEST_F(Access, WriteHonoursOverwrite) {
    const std::string existing = (root / "h").string();
    const std::string fresh = (root / "new").string();
    struct Row {
        const char* name;
        std::string path;
        bool overwrite;
        const char* error;
        Bytes after;
    };
    const Row rows[] = {
        {"existing_kept", existing, false, "文件已存在", hundred},
        {"directory_exists", root.string(), false, "文件已存在", {}},
        {"new_created", fresh, false, nullptr, bytes_of("abc")},
        {"existing_replaced", existing, true, nullptr, bytes_of("abc")},
        {"missing_folder", (root / "no" / "f").string(), false, "写入文件失败: No such file or directory (os error 2)", {}},
    };
    for (const auto& row : rows) {
        // The bytes 97, 98 and 99 equal bytes_of("abc"), which the rows use as the expected
        // content.
        auto r = run_command("write_file", request({{"contents", {97, 98, 99}}, {"path", row.path}, {"overwrite", row.overwrite}}),
                             nullptr);
        if (row.error) {
            EXPECT_EQ(error_of(r), row.error) << row.name;
        } else {
            EXPECT_TRUE(r.ok) << row.name << ": " << r.body;
        }
        // Rows with an empty after skip the content check, as for the directory and the missing
        // folder, where there is no written file to read.
        if (!row.after.empty()) {
            EXPECT_EQ(read_all(row.path), row.after) << row.name;
        }
    }
}

// Without overwrite, a symlink to a missing target counts as an existing file: the write is
// refused and nothing is created through the link.
TEST_F(Access, WriteWithoutOverwriteNeverFollowsADanglingLink) {
    fs::create_symlink(root / "target-not-there", root / "link");
    auto r = run_command("write_file", request({{"contents", {1}}, {"path", (root / "link").string()}, {"overwrite", false}}),
                         nullptr);
    EXPECT_EQ(error_of(r), "文件已存在");
    EXPECT_FALSE(fs::exists(root / "target-not-there"));
}

// Eight threads race to create one file without overwrite, each writing 1000 copies of its own
// byte value. Exactly one must succeed and seven must get the refusal. The final file must be 1000
// equal bytes, so no second writer wrote into it.
TEST_F(Access, ConcurrentExclusiveWritesLetOneWin) {
    const std::string path = (root / "race").string();
    std::atomic<int> created{0}, refused{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] {
            auto s = write_file(Bytes(1000, static_cast<std::uint8_t>(i)), path, false);
            (s ? created : refused)++;
            if (!s) {
                EXPECT_EQ(s.error(), "文件已存在");
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(created, 1);
    EXPECT_EQ(refused, 7);
    const Bytes content = read_all(path);
    ASSERT_EQ(content.size(), 1000u);
    EXPECT_EQ(std::count(content.begin(), content.end(), content[0]), 1000) << "two writers mixed their bytes";
}

// Even with overwrite true a FIFO is refused, and the error carries the write-failure prefix.
TEST_F(Access, WriteRefusesAFifo) {
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    auto r = write_file(bytes_of("x"), (root / "fifo").string(), true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("写入文件失败: ")) << r.error();
}

// The target's old text is replaced by the 100 source bytes, the source's 0640 mode reaches the
// target, and a successful copy answers with a JSON null body.
TEST_F(Access, CopyReplacesTheTargetAndKeepsPermissions) {
    write_text(root / "t", "old old old old");
    ::chmod((root / "h").c_str(), 0640);
    auto r = run_command("copy_file", request({{"source", (root / "h").string()}, {"target", (root / "t").string()}}), nullptr);
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(read_all(root / "t"), hundred);
    struct stat st;
    ::stat((root / "t").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Copying a file onto itself, named directly, through a hard link or through a ./ path, must
// succeed and leave the content intact; a copy that emptied the target first would empty the
// source too.
TEST_F(Access, CopyOntoItselfKeepsTheContent) {
    fs::create_hard_link(root / "h", root / "same");
    for (auto target : {root / "h", root / "same", root / "." / "h"}) {
        auto r = copy_file((root / "h").string(), target.string());
        EXPECT_TRUE(r) << r.error();
        EXPECT_EQ(read_all(root / "h"), hundred) << target;
    }
}

// Copy errors carry their own prefix for a missing source, a missing target folder and a FIFO
// source.
TEST_F(Access, CopyFailuresCarryThePrefix) {
    EXPECT_EQ(error_of(run_command("copy_file", request({{"source", (root / "none").string()}, {"target", (root / "t").string()}}),
                                   nullptr)),
              "复制文件失败: No such file or directory (os error 2)");
    EXPECT_EQ(copy_file((root / "h").string(), (root / "no" / "t").string()).error(),
              "复制文件失败: No such file or directory (os error 2)");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(copy_file((root / "fifo").string(), (root / "t2").string()).error(), "复制文件失败: not a regular file");
}

}  // namespace
}  // namespace pondle::files::test
