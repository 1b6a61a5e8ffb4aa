/*
 * Tests the shortcut blocker two ways: the native matcher `is_blocked_shortcut` and the page
 * script from `prevent_default_script` run under Node, both against the same table of presses. A
 * parameterised suite feeds each Press to the matcher. A second test walks the table from
 * `blocked_shortcuts` and checks that each entry matches itself but not with Alt added. The script
 * test builds a JavaScript harness with a fake window that records listeners, injects the script
 * twice and replays every press as a keydown event. It then compares the prevented flags with the
 * expected ones, so the two implementations must agree row for row.
 */
#include "core/shortcuts.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <filesystem>

#include <nlohmann/json.hpp>

namespace {

// One keyboard event as both the matcher and the page see it: the key text, the physical code, the
// four modifier flags, and whether the press is expected to be blocked.
struct Press {
    std::string key, code;
    bool alt, ctrl, meta, shift;
    bool blocked;
};

// Prints a press as modifiers plus key and code, e.g. Ctrl+Shift+I (KeyI), so a failing parameter
// or a mismatched script result names the press readably.
std::ostream& operator<<(std::ostream& os, const Press& p) {
    return os << (p.alt ? "Alt+" : "") << (p.ctrl ? "Ctrl+" : "") << (p.meta ? "Meta+" : "")
              << (p.shift ? "Shift+" : "") << p.key << " (" << p.code << ")";
}

// Expected outcomes shared by the native and script tests; the script test pairs results with rows
// by index. Rows cover key case (Ctrl+F and Ctrl+Shift+G with capitals are blocked), exact
// modifier matching, and presses whose key is Unidentified so that only the code can match. They
// also cover odd keys such as an empty key, a two-letter key and a bare modifier, all expected
// unblocked.
const std::vector<Press> kPresses = {
    {"f", "KeyF", false, true, false, false, true},           // Ctrl+F
    {"F", "KeyF", false, true, false, false, true},           // Ctrl+F with caps lock
    {"F5", "F5", false, false, false, false, true},           // F5
    {"F5", "F5", false, true, false, false, true},            // Ctrl+F5
    {"F5", "F5", false, false, false, true, true},            // Shift+F5
    {"F5", "F5", true, false, false, false, false},           // Alt+F5
    {"I", "KeyI", false, true, false, true, true},            // Ctrl+Shift+I
    {"i", "KeyI", false, true, false, false, false},          // Ctrl+I
    {"f", "KeyF", true, true, false, false, false},           // Ctrl+Alt+F: modifiers must match exactly
    {"f", "KeyF", false, true, true, false, false},           // Ctrl+Meta+F
    {"f", "KeyF", false, false, false, false, false},         // plain f
    {"G", "KeyG", false, true, false, true, true},            // Ctrl+Shift+G, entry 4 with a capital key
    {"g", "KeyG", false, true, false, false, true},           // Ctrl+G
    {"Unidentified", "Tab", false, false, false, true, true}, // Shift+Tab as WebKitGTK reports it
    {"Tab", "Tab", false, false, false, true, true},
    {"Tab", "Tab", false, false, false, false, false},        // plain Tab still moves focus
    {"Unidentified", "Tab", false, true, false, true, false}, // Ctrl+Shift+Tab
    {"Unidentified", "KeyQ", false, false, false, true, false},
    {"F3", "F3", false, false, false, false, true},
    {"F7", "F7", false, false, false, false, true},
    {"j", "KeyJ", false, true, false, false, true},
    {"J", "KeyJ", false, true, false, true, false},           // Ctrl+Shift+J is not listed
    {"r", "KeyR", false, true, false, false, true},
    {"R", "KeyR", false, true, false, true, true},
    {"u", "KeyU", false, true, false, false, true},
    {"o", "KeyO", false, true, false, false, true},
    {"p", "KeyP", false, true, false, false, true},
    {"P", "KeyP", false, true, false, true, true},
    {"ff", "KeyF", false, true, false, false, false},
    {"", "", false, true, false, false, false},
    {"Control", "ControlLeft", false, true, false, false, false},
};

// Fixture only to carry the Press parameter; it adds no state.
class BlockedShortcut : public testing::TestWithParam<Press> {};

TEST_P(BlockedShortcut, Matcher) {
    const auto& p = GetParam();
    EXPECT_EQ(pondle::core::is_blocked_shortcut(p.key, p.code, p.alt, p.ctrl, p.meta, p.shift), p.blocked);
}

// Runs Matcher once per row of kPresses; a failing row is printed through the operator<< above.
INSTANTIATE_TEST_SUITE_P(Presses, BlockedShortcut, testing::ValuesIn(kPresses));

TEST(BlockedShortcuts, EveryTableEntryBlocksItself) {
    auto table = pondle::core::blocked_shortcuts();
    // The table must hold exactly 17 entries, so changing the table without updating this count
    // fails here.
    ASSERT_EQ(table.size(), 17u);
    for (const auto& s : table) {
        // Passes an empty code so the match has to come from the entry's key and modifiers alone.
        EXPECT_TRUE(pondle::core::is_blocked_shortcut(s.key, "", s.alt, s.ctrl, s.meta, s.shift)) << s.key;
        // Adding Alt never matches: no entry holds Alt.
        EXPECT_FALSE(pondle::core::is_blocked_shortcut(s.key, "", true, s.ctrl, s.meta, s.shift)) << s.key;
    }
}

// Writes the JavaScript to a temp file, runs it with the Node binary named by PONDLE_NODE and
// returns stdout and stderr merged by 2>&1. A script error therefore shows up in the parse failure
// message; if popen fails the result is empty, which then fails parsing.
std::string run_node(const std::string& source) {
    auto path = std::filesystem::temp_directory_path() /
                ("pondle-shortcuts-" + std::to_string(std::random_device{}()) + ".js");
    // The temporary ofstream is flushed and closed at the end of this statement, before node reads
    // the file.
    std::ofstream(path) << source;
    std::string cmd = std::string(PONDLE_NODE) + " " + path.string() + " 2>&1";
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        // Reads in chunks of up to 4096 bytes until fread returns 0 at the end of the output.
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        pclose(f);
    }
    // Removes the script whether or not node ran.
    std::filesystem::remove(path);
    return out;
}

// The page script must apply the same table and rule as the native matcher.
TEST(PreventDefaultScript, AgreesWithMatcherInAPage) {
    // Skips rather than fails when PONDLE_NODE is empty or names no existing file.
    if (std::string(PONDLE_NODE).empty() || !std::filesystem::exists(PONDLE_NODE)) GTEST_SKIP() << "node not found";
    // Converts each press to DOM KeyboardEvent field names (altKey, ctrlKey and so on) so the
    // script reads them as it would in a page.
    nlohmann::json presses = nlohmann::json::array();
    for (const auto& p : kPresses)
        presses.push_back({{"key", p.key}, {"code", p.code}, {"altKey", p.alt}, {"ctrlKey", p.ctrl},
                           {"metaKey", p.meta}, {"shiftKey", p.shift}});
    // The harness defines a window that only records addEventListener calls and evaluates the
    // script twice to check its guard against double injection. It then dispatches one fake event
    // per press to every keydown listener. It reports the capture flag of each keydown listener,
    // whether contextmenu is prevented, and which presses were prevented.
    std::string harness = R"JS(
const listeners = {};
const window = { addEventListener(type, fn, capture) { (listeners[type] ||= []).push({ fn, capture }); } };
globalThis.window = window;
)JS" + pondle::core::prevent_default_script() + pondle::core::prevent_default_script() + R"JS(
const run = (type, init) => {
  let prevented = false;
  const e = Object.assign({ preventDefault() { prevented = true; } }, init);
  for (const l of listeners[type] || []) l.fn(e);
  return prevented;
};
const presses = )JS" + presses.dump() + R"JS(;
console.log(JSON.stringify({
  keydown: (listeners.keydown || []).map(l => l.capture),
  contextmenu: run('contextmenu', {}),
  blocked: presses.map(p => run('keydown', p)),
}));
)JS";
    std::string out = run_node(harness);
    nlohmann::json result;
    // Output that is not JSON, such as a node error, is printed with the failure.
    ASSERT_NO_THROW(result = nlohmann::json::parse(out)) << out;
    EXPECT_EQ(result["keydown"], nlohmann::json::array({true})) << "one capture-phase listener, even if injected twice";
    EXPECT_TRUE(result["contextmenu"].get<bool>());
    // The counts must match before the loop below can pair each result with its row by index.
    ASSERT_EQ(result["blocked"].size(), kPresses.size());
    for (std::size_t i = 0; i < kPresses.size(); ++i)
        EXPECT_EQ(result["blocked"][i].get<bool>(), kPresses[i].blocked) << kPresses[i];
}

}  // namespace
