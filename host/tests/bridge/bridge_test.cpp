/*
 * Tests the request bridge. It checks which page and origin pairs count as local callers. It
 * checks how parse_invoke_body turns a body into JSON args, a raw payload or separate byte
 * buffers, chosen by content type and layout header. It also covers layout_total's arithmetic,
 * $bytes references into those buffers, the exact error texts for refused bodies, and percent
 * decoding. Each test builds a fresh ipc::Request and checks only what the parser leaves in it.
 */
#include <gtest/gtest.h>

#include "core/invoke_body.hpp"
#include "core/origin.hpp"

using namespace pondle;

namespace {

// Copies a string's characters into a byte vector, the form every invoke body is passed in.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct OriginCase {
    const char* page;
    std::optional<std::string_view> origin;
    bool local;
};

class OriginTest : public ::testing::TestWithParam<OriginCase> {};

// Both the page URL and, when given, the reported origin must be local. So a local page is refused
// once a frame inside it reports a foreign or "null" origin.
TEST_P(OriginTest, OnlyOurOwnPagesAreLocal) {
    const auto& c = GetParam();
    EXPECT_EQ(core::is_local_caller(c.page, c.origin), c.local) << c.page;
}

// Look-alike hosts such as localhost.evil.test and localhostx are refused, so the host must match
// whole, while a page with a path and query on the local host passes.
INSTANTIATE_TEST_SUITE_P(Callers, OriginTest,
                         ::testing::Values(OriginCase{"pondle://localhost/", std::nullopt, true},
                                           OriginCase{"pondle://localhost/about?x=1", "pondle://localhost", true},
                                           OriginCase{"pondle://localhost", std::nullopt, true},
                                           OriginCase{"pondle://localhost.evil.test/", std::nullopt, false},
                                           OriginCase{"pondle://localhostx/", std::nullopt, false},
                                           OriginCase{"https://example.com/", std::nullopt, false},
                                           OriginCase{"about:blank", std::nullopt, false},
                                           // A foreign frame inside our page sends its own origin.
                                           OriginCase{"pondle://localhost/chat", "https://example.com", false},
                                           OriginCase{"pondle://localhost/chat", "null", false}));

// A JSON content type puts the parsed object in args and leaves raw unset.
TEST(InvokeBody, JsonBodyIsTheArgumentObject) {
    ipc::Request req;
    std::string error;
    ASSERT_TRUE(core::parse_invoke_body(req, "application/json", "", bytes(R"({"path":"/a","offset":3})"), error));
    EXPECT_EQ(req.args["path"], "/a");
    EXPECT_EQ(req.args["offset"], 3);
    EXPECT_FALSE(req.raw);
}

// With no type and no body, args becomes an empty object rather than null.
TEST(InvokeBody, EmptyBodyIsAnEmptyObject) {
    ipc::Request req;
    std::string error;
    ASSERT_TRUE(core::parse_invoke_body(req, "", "", {}, error));
    EXPECT_TRUE(req.args.is_object());
    EXPECT_TRUE(req.args.empty());
}

// An octet-stream body is copied to raw as-is and args stays null.
TEST(InvokeBody, OctetStreamIsARawPayload) {
    ipc::Request req;
    std::string error;
    ASSERT_TRUE(core::parse_invoke_body(req, "application/octet-stream", "", {1, 2, 3}, error));
    ASSERT_TRUE(req.raw);
    EXPECT_EQ(*req.raw, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(req.args.is_null());
}

// The layout header lists the JSON length and then each buffer's length. For the last case, "{}"
// followed by {1,2},{},{3,4,5},{6} gives the layout "2,2,0,3,1".
TEST(InvokeBody, EveryBufferGetsItsOwnBytes) {
    // The last buffer takes over the body's memory; empty ones anywhere stay empty.
    const std::vector<std::vector<std::vector<std::uint8_t>>> cases = {
        {{1, 2, 3}},
        {{}},
        {{1}, {}},
        {{}, {4, 5}},
        {{1, 2}, {}, {3, 4, 5}, {6}},
    };
    for (const auto& buffers : cases) {
        std::string json = "{}";
        auto body = bytes(json);
        std::string layout = std::to_string(json.size());
        for (const auto& b : buffers) {
            body.insert(body.end(), b.begin(), b.end());
            layout += "," + std::to_string(b.size());
        }
        ipc::Request req;
        std::string error;
        ASSERT_TRUE(core::parse_invoke_body(req, "application/x-pondle-invoke", layout, std::move(body), error)) << layout << error;
        EXPECT_EQ(req.buffers, buffers) << layout;
        EXPECT_EQ(req.args, ipc::Json::object()) << layout;
    }
}

// layout_total sums comma-separated lengths, so "17,3,0,5" gives 25. An empty field, non-digit,
// sign or blank gives 0, and so does a sum past 1<<40. A sum that would wrap 64 bits, as in the
// case with 18446744073709551615, also gives 0 rather than a small wrapped value.
TEST(InvokeBody, LayoutTotalIsTheAnnouncedLengthOrNothing) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"2", 2},        {"17,3,0,5", 25}, {"", 0},   {",", 0},  {"2,", 0}, {",2", 0},
        {"2,,3", 0},     {"2,x", 0},       {"-1", 0}, {"1 ,2", 0},
        {"2,18446744073709551615,3", 0},    {"1099511627776", std::size_t{1} << 40}, {"1099511627777", 0},
    };
    for (const auto& [layout, total] : cases) EXPECT_EQ(core::layout_total(layout), total) << layout;
}

// The layout gives the JSON length and then 2 and 3, so the five trailing bytes split into {9,8}
// and {7,6,5}.
TEST(InvokeBody, MixedBodySplitsJsonAndBuffers) {
    std::string json = R"({"contents":{"$bytes":0},"data":{"binary":{"$bytes":1}}})";
    auto body = bytes(json);
    body.insert(body.end(), {9, 8, 7, 6, 5});
    ipc::Request req;
    std::string error;
    ASSERT_TRUE(core::parse_invoke_body(req, "application/x-pondle-invoke", std::to_string(json.size()) + ",2,3",
                                        std::move(body), error))
        << error;
    ASSERT_EQ(req.buffers.size(), 2u);
    EXPECT_EQ(req.buffers[0], (std::vector<std::uint8_t>{9, 8}));
    EXPECT_EQ(req.buffers[1], (std::vector<std::uint8_t>{7, 6, 5}));
    const ipc::Bytes* b = ipc::bytes_ref(req.args["data"]["binary"], req);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size(), 3u);
    // A {"$bytes":n} object resolves only when n indexes an existing buffer and the object has no
    // other keys.
    EXPECT_EQ(ipc::bytes_ref(R"({"$bytes":2})"_json, req), nullptr);
    EXPECT_EQ(ipc::bytes_ref(R"({"$bytes":-1})"_json, req), nullptr);
    EXPECT_EQ(ipc::bytes_ref(R"({"$bytes":0,"x":1})"_json, req), nullptr);
}

struct BadBody {
    const char* type;
    const char* layout;
    std::string body;
    const char* error;
};

class BadBodyTest : public ::testing::TestWithParam<BadBody> {};

// Every refused body makes the parser return false and set exactly the listed error text.
TEST_P(BadBodyTest, IsRefusedWithAClearText) {
    const auto& c = GetParam();
    ipc::Request req;
    std::string error;
    EXPECT_FALSE(core::parse_invoke_body(req, c.type, c.layout, bytes(c.body), error));
    EXPECT_EQ(error, c.error);
}

// In the "2,5" case the layout promises 7 bytes but "{}ab" has only 4, which is reported as a
// mismatch rather than a malformed layout.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BadBodyTest,
    ::testing::Values(BadBody{"application/json", "", "{not json", "invoke arguments are not valid JSON"},
                      BadBody{"application/x-pondle-invoke", "", "{}", "malformed invoke layout"},
                      BadBody{"application/x-pondle-invoke", "2,x", "{}", "malformed invoke layout"},
                      BadBody{"application/x-pondle-invoke", "2,", "{}", "malformed invoke layout"},
                      BadBody{"application/x-pondle-invoke", "2,5", "{}ab", "invoke body does not match its layout"},
                      // Lengths that would wrap around must not reach past the body.
                      BadBody{"application/x-pondle-invoke", "2,18446744073709551615,3", "{}abc",
                              "invoke body does not match its layout"}));

// Only a percent sign followed by two hex digits decodes. A short or non-hex escape is kept
// literally, and %00 yields an embedded NUL byte.
TEST(PercentDecode, DecodesOnlyWellFormedEscapes) {
    EXPECT_EQ(core::percent_decode("plugin%3Awindow%7Cclose"), "plugin:window|close");
    EXPECT_EQ(core::percent_decode("a%2"), "a%2");
    EXPECT_EQ(core::percent_decode("%zz"), "%zz");
    EXPECT_EQ(core::percent_decode("%00x"), std::string("\0x", 2));
}

}  // namespace
