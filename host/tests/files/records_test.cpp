// Argument reading: the invalid-args texts and the record reader messages.
#include <boost/asio/thread_pool.hpp>

#include "files/assets_server.hpp"
#include "files/commands.hpp"
#include "files/records.hpp"
#include "test_util.hpp"

namespace pondle::files::test {
namespace {

using ipc::Json;

struct ArgCase {
    const char* name;
    const char* command;
    // The args are parsed with Json::parse when the test runs, so each row stays a readable
    // literal.
    const char* args;  // JSON text
    const char* expected;
};

class InvalidArgs : public ::testing::TestWithParam<ArgCase> {};

TEST_P(InvalidArgs, AnswersTheFixedText) {
    const auto& c = GetParam();
    // A one-thread pool and an AssetsServerState give run_command a state, so the
    // start_assets_server rows reach argument reading like the others.
    boost::asio::thread_pool pool(1);
    AssetsServerState state(pool.get_executor(), 1);
    auto r = run_command(c.command, request(Json::parse(c.args)), &state);
    EXPECT_EQ(error_of(r), c.expected);
}

// Joins string literals when compiled: PRE("path", "read_file") becomes "invalid args `path` for
// command `read_file`: ".
#define PRE(key, cmd) "invalid args `" key "` for command `" cmd "`: "

// Each error names the first bad key in the command's key order. write_contents_first reports
// contents although overwrite comes later. Non-object args count as a missing key. An upload type
// index must be 0 to 2, so 3 is refused. A port of 70000 exceeds the u16 limit of 65535. The
// "QQ==" data string is read as a variant name.
INSTANTIATE_TEST_SUITE_P(
    Commands, InvalidArgs,
    ::testing::Values(
        ArgCase{"read_missing_path", "read_file", R"({})",
                PRE("path", "read_file") "command read_file missing required key path"},
        ArgCase{"read_null_path", "read_file", R"({"path":null})",
                PRE("path", "read_file") "invalid type: null, expected a string"},
        ArgCase{"read_negative_offset", "read_file", R"({"path":"/x","offset":-1})",
                PRE("offset", "read_file") "invalid value: integer `-1`, expected u64"},
        ArgCase{"read_text_offset", "read_file", R"({"path":"/x","offset":"a\"b"})",
                PRE("offset", "read_file") "invalid type: string \"a\\\"b\", expected u64"},
        ArgCase{"read_fraction_size", "read_file", R"({"path":"/x","size":1.5})",
                PRE("size", "read_file") "invalid type: floating point `1.5`, expected u64"},
        ArgCase{"read_args_not_object", "read_file", R"([1])",
                PRE("path", "read_file") "command read_file missing required key path"},
        ArgCase{"write_contents_first", "write_file", R"({"path":"/x","overwrite":false})",
                PRE("contents", "write_file") "command write_file missing required key contents"},
        ArgCase{"write_byte_too_large", "write_file", R"({"contents":[1,256],"path":"/x","overwrite":true})",
                PRE("contents", "write_file") "invalid value: integer `256`, expected u8"},
        ArgCase{"write_contents_text", "write_file", R"({"contents":"abc","path":"/x","overwrite":true})",
                PRE("contents", "write_file") "invalid type: string \"abc\", expected a sequence"},
        ArgCase{"write_missing_overwrite", "write_file", R"({"contents":[],"path":"/x"})",
                PRE("overwrite", "write_file") "command write_file missing required key overwrite"},
        ArgCase{"write_overwrite_text", "write_file", R"({"contents":[],"path":"/x","overwrite":"yes"})",
                PRE("overwrite", "write_file") "invalid type: string \"yes\", expected a boolean"},
        ArgCase{"copy_missing_target", "copy_file", R"({"source":"a"})",
                PRE("target", "copy_file") "command copy_file missing required key target"},
        ArgCase{"cache_bare_text", "create_cache_file", R"({"fileSource":"abc"})",
                PRE("fileSource", "create_cache_file") "unknown variant `abc`, expected `str` or `binary`"},
        ArgCase{"cache_variant_without_value", "create_cache_file", R"({"fileSource":"str"})",
                PRE("fileSource", "create_cache_file") "invalid type: unit variant, expected newtype variant"},
        ArgCase{"cache_number", "create_cache_file", R"({"fileSource":5})",
                PRE("fileSource", "create_cache_file") "invalid type: integer `5`, expected string or map"},
        ArgCase{"cache_bare_array", "create_cache_file", R"({"fileSource":[1,2]})",
                PRE("fileSource", "create_cache_file") "invalid type: sequence, expected string or map"},
        ArgCase{"cache_null", "create_cache_file", R"({"fileSource":null})",
                PRE("fileSource", "create_cache_file") "invalid type: null, expected string or map"},
        ArgCase{"cache_empty_map", "create_cache_file", R"({"fileSource":{}})",
                PRE("fileSource", "create_cache_file") "invalid value: map, expected map with a single key"},
        ArgCase{"cache_both_variants", "create_cache_file", R"({"fileSource":{"str":"a","binary":[]}})",
                PRE("fileSource", "create_cache_file") "invalid value: map, expected map with a single key"},
        ArgCase{"cache_unknown_key", "create_cache_file", R"({"fileSource":{"file":"a"}})",
                PRE("fileSource", "create_cache_file") "unknown variant `file`, expected `str` or `binary`"},
        ArgCase{"cache_str_number", "create_cache_file", R"({"fileSource":{"str":5}})",
                PRE("fileSource", "create_cache_file") "invalid type: integer `5`, expected a string"},
        ArgCase{"cache_negative_byte", "create_cache_file", R"({"fileSource":{"binary":[-1]}})",
                PRE("fileSource", "create_cache_file") "invalid value: integer `-1`, expected u8"},
        ArgCase{"cache_fraction_byte", "create_cache_file", R"({"fileSource":{"binary":[0.5]}})",
                PRE("fileSource", "create_cache_file") "invalid type: floating point `0.5`, expected u8"},
        ArgCase{"cache_kind_number", "create_cache_file", R"({"fileSource":{"binary":[]},"validateType":5})",
                PRE("validateType", "create_cache_file") "invalid type: integer `5`, expected a string"},
        ArgCase{"type_unknown_variant", "get_file_type", R"({"file":{"contents":[]}})",
                PRE("file", "get_file_type") "unknown variant `contents`, expected `content` or `path`"},
        ArgCase{"type_path_number", "get_file_type", R"({"file":{"path":1}})",
                PRE("file", "get_file_type") "invalid type: integer `1`, expected a string"},
        ArgCase{"upload_not_object", "upload_file", R"({"file":"x"})",
                PRE("file", "upload_file") "invalid type: string \"x\", expected struct FileInfo"},
        ArgCase{"upload_missing_name", "upload_file", R"({"file":{"type":"url","url":"http://a"}})",
                PRE("file", "upload_file") "missing field `name`"},
        ArgCase{"upload_missing_type", "upload_file", R"({"file":{"name":"a","url":"http://a"}})",
                PRE("file", "upload_file") "missing field `type`"},
        ArgCase{"upload_type_index", "upload_file", R"({"file":{"name":"a","type":3}})",
                PRE("file", "upload_file") "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        ArgCase{"upload_type_name", "upload_file", R"({"file":{"name":"a","type":"file"}})",
                PRE("file", "upload_file") "unknown variant `file`, expected one of `url`, `path`, `data`"},
        ArgCase{"upload_type_bool", "upload_file", R"({"file":{"name":"a","type":true}})",
                PRE("file", "upload_file") "invalid type: boolean `true`, expected variant identifier"},
        ArgCase{"upload_missing_url", "upload_file", R"({"file":{"name":"a","type":"url","path":"/x"}})",
                PRE("file", "upload_file") "missing field `url`"},
        ArgCase{"upload_headers_text", "upload_file", R"({"file":{"name":"a","type":0,"url":"u","headers":"x"}})",
                PRE("file", "upload_file") "invalid type: string \"x\", expected a map"},
        ArgCase{"upload_header_value", "upload_file", R"({"file":{"name":"a","type":0,"url":"u","headers":{"a":1}}})",
                PRE("file", "upload_file") "invalid type: integer `1`, expected a string"},
        ArgCase{"upload_name_number", "upload_file", R"({"file":{"name":5,"type":"url"}})",
                PRE("file", "upload_file") "invalid type: integer `5`, expected a string"},
        ArgCase{"upload_sha_number", "upload_file", R"({"file":{"name":"a","sha256":1,"type":"url"}})",
                PRE("file", "upload_file") "invalid type: integer `1`, expected a string"},
        ArgCase{"upload_missing_data", "upload_file", R"({"file":{"name":"a","type":"data"}})",
                PRE("file", "upload_file") "missing field `data`"},
        ArgCase{"upload_bare_data", "upload_file", R"({"file":{"name":"a","type":"data","data":"QQ=="}})",
                PRE("file", "upload_file") "unknown variant `QQ==`, expected `str` or `binary`"},
        ArgCase{"merge_missing_total", "merge_file_fragment", R"({"fileId":"u","sha256":"x"})",
                PRE("totalSize", "merge_file_fragment") "command merge_file_fragment missing required key totalSize"},
        ArgCase{"fragment_missing_data", "create_file_fragment", R"({"fileId":"u","offset":0})",
                PRE("data", "create_file_fragment") "command create_file_fragment missing required key data"},
        ArgCase{"server_port_range", "start_assets_server", R"({"host":"127.0.0.1","port":70000})",
                PRE("port", "start_assets_server") "invalid value: integer `70000`, expected u16"},
        ArgCase{"server_missing_host", "start_assets_server", R"({"port":1})",
                PRE("host", "start_assets_server") "command start_assets_server missing required key host"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each pair is a command and the first key it requires, which the bytes-payload error has to name.
class BytesPayload : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(BytesPayload, NamesTheFirstKey) {
    auto [command, key] = GetParam();
    ipc::Request req;
    req.args = nullptr;
    // A raw bytes body with null args, which every command refuses by naming its first key instead
    // of reading the bytes.
    req.raw = Bytes{1, 2, 3};
    boost::asio::thread_pool pool(1);
    AssetsServerState state(pool.get_executor(), 1);
    EXPECT_EQ(error_of(run_command(command, req, &state)),
              std::string("invalid args `") + key + "` for command `" + command + "`: command " + command +
                  " expected a value for key " + key + " but the IPC call used a bytes payload");
}

INSTANTIATE_TEST_SUITE_P(Commands, BytesPayload,
                         ::testing::Values(std::pair{"read_file", "path"}, std::pair{"copy_file", "source"},
                                           std::pair{"write_file", "contents"}, std::pair{"upload_file", "file"},
                                           std::pair{"get_file_type", "file"},
                                           std::pair{"create_cache_file", "fileSource"},
                                           std::pair{"merge_file_fragment", "fileId"},
                                           std::pair{"start_assets_server", "host"},
                                           std::pair{"create_file_fragment", "fileId"}));

TEST(Records, FileDataReadsBothByteForms) {
    ipc::Request req;
    req.buffers.push_back(Bytes{9, 8, 7});
    // The two binary forms: an inline array, and a {"$bytes": index} placeholder that takes
    // req.buffers[index].
    auto plain = reader::file_data(Json::parse(R"({"binary":[0,255]})"), req);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->binary, (Bytes{0, 255}));
    auto ref = reader::file_data(Json::parse(R"({"binary":{"$bytes":0}})"), req);
    ASSERT_TRUE(ref) << ref.error();
    EXPECT_EQ(ref->binary, (Bytes{9, 8, 7}));
    auto empty = reader::file_data(Json::parse(R"({"str":""})"), req);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->is_binary);
    // a placeholder naming no buffer is just a map
    EXPECT_EQ(reader::file_data(Json::parse(R"({"binary":{"$bytes":4}})"), req).error(),
              "invalid type: map, expected a sequence");
}

TEST(Records, FileInfoReadsTheSelectedKindOnly) {
    ipc::Request req;
    // Only the fields of the selected kind are read: type 1 is path, so the non-string url 5 is
    // ignored, and a null sha256 reads as absent.
    auto path = reader::file_info(Json::parse(R"({"name":"n","type":1,"path":"/p","url":5,"sha256":null})"), req);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->type, FileSourceKind::path);
    EXPECT_EQ(path->path, "/p");
    EXPECT_FALSE(path->sha256);

    // For url, null headers read as absent, and extra keys such as file_id and a numeric path are
    // ignored.
    auto url = reader::file_info(
        Json::parse(R"({"name":"n","type":"url","url":"http://a","headers":null,"file_id":"x","path":7})"), req);
    ASSERT_TRUE(url) << url.error();
    EXPECT_FALSE(url->headers);

    // An empty sha256 string is kept as present and empty, so it stays distinct from a null or
    // absent digest.
    auto data = reader::file_info(Json::parse(R"({"name":"n","type":"data","data":{"str":"QQ=="},"sha256":""})"), req);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(data->data.str, "QQ==");
    ASSERT_TRUE(data->sha256);
    EXPECT_EQ(*data->sha256, "");
}

TEST(Records, ResultsKeepTheirKeyOrder) {
    // The expected strings are not in alphabetical key order, so the dumps must keep insertion
    // order: size before sha256, mimeType before extension.
    EXPECT_EQ(cached_file_result_json(5, "ab").dump(), R"({"size":5,"sha256":"ab"})");
    EXPECT_EQ(file_type_info_json("image/png", "png").dump(), R"({"mimeType":"image/png","extension":"png"})");
}

}  // namespace
}  // namespace pondle::files::test
