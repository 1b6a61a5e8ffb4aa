/*
 * Checks the command permission table and the lookups built on it. Each entry holds a
 * "plugin:<name>|<command>" key and a list of grants, one per window label, and a grant may carry
 * a scope number. check_permission finds the grant for a key, a window label and whether the
 * caller is a local page, and returns nothing when the call is denied. scope_allows turns a scope
 * number into its JSON allow list, and not_allowed_text builds the denial message.
 */
#include "context/permissions.hpp"

#include <gtest/gtest.h>

#include <set>

using pondle::context::check_permission;
using pondle::context::permission_table;

namespace {

// True only for keys that begin with the secret plugin prefix; rfind anchored at 0 is a
// starts-with test.
bool is_secret(const std::string& key) { return key.rfind("plugin:secret|", 0) == 0; }

// Lists the grants' window labels in table order; callers sort the result before comparing it.
std::vector<std::string> windows_of(const pondle::context::PermissionEntry& e) {
    std::vector<std::string> w;
    for (const auto& g : e.grants) w.push_back(g.window);
    return w;
}

TEST(PermissionTable, KeysAreUniqueOrderedAndWellFormed) {
    const auto& t = permission_table();
    // Strict less-than between neighbours proves both the ordering and that no key appears twice.
    for (std::size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i - 1].key, t[i].key);
    for (const auto& e : t) {
        EXPECT_EQ(e.key.rfind("plugin:", 0), 0u) << e.key;
        // Exactly one '|' separates the plugin name from the command.
        EXPECT_EQ(std::count(e.key.begin(), e.key.end(), '|'), 1) << e.key;
        std::set<std::string> labels;
        // set::insert returns false in .second for a label already seen, so a window granted twice
        // in one entry fails.
        for (const auto& g : e.grants) EXPECT_TRUE(labels.insert(g.window).second) << e.key << " " << g.window;
        EXPECT_FALSE(e.grants.empty()) << e.key;
    }
}

// Places every entry in exactly one group, by its sorted window set and by whether any grant has a
// scope. Secret keys are tested first, so they never land in the main-only group.
TEST(PermissionTable, GroupCounts) {
    std::size_t every = 0, main_only = 0, main_scoped = 0, main_preview = 0, about_main = 0, secret = 0, other = 0;
    using W = std::vector<std::string>;
    for (const auto& e : permission_table()) {
        auto w = windows_of(e);
        std::sort(w.begin(), w.end());
        bool scoped = std::any_of(e.grants.begin(), e.grants.end(), [](const auto& g) { return g.scope.has_value(); });
        if (is_secret(e.key)) {
            EXPECT_EQ(w, W{"main"}) << e.key;
            EXPECT_FALSE(scoped);
            ++secret;
        } else if (w == W{"about", "main", "preview"} && !scoped) ++every;
        else if (w == W{"main"} && !scoped) ++main_only;
        else if (w == W{"main"} && scoped) ++main_scoped;
        else if (w == W{"main", "preview"} && !scoped) ++main_preview;
        else if (w == W{"about", "main"} && !scoped) ++about_main;
        else ++other;
    }
    EXPECT_EQ(every, 89u);
    EXPECT_EQ(main_only, 15u);
    EXPECT_EQ(main_scoped, 5u);
    EXPECT_EQ(main_preview, 2u);
    EXPECT_EQ(about_main, 2u);
    EXPECT_EQ(other, 0u);
    // The five non-secret groups sum to 89 + 15 + 5 + 2 + 2 = 113. Adding the 3 secret keys gives
    // the 116 table entries checked below, and other staying 0 means no entry has an unexpected
    // window set.
    EXPECT_EQ(every + main_only + main_scoped + main_preview + about_main, 113u);
    EXPECT_EQ(secret, 3u);
    EXPECT_EQ(permission_table().size(), 116u);
}

// One lookup case: local says whether the call comes from a page of the app's own origin, allowed
// is the expected outcome, and scope is the scope number the grant must carry when allowed.
struct Check {
    std::string key, window;
    bool local;
    bool allowed;
    std::optional<int> scope = std::nullopt;
};

// Lets gtest name a failing case; "(remote)" marks a non-local caller.
std::ostream& operator<<(std::ostream& os, const Check& c) {
    return os << c.key << " from " << c.window << (c.local ? "" : " (remote)");
}

class CheckPermission : public testing::TestWithParam<Check> {};

TEST_P(CheckPermission, Decision) {
    const auto& c = GetParam();
    auto g = check_permission(c.key, c.window, c.local);
    ASSERT_EQ(g.has_value(), c.allowed);
    // When allowed, the returned grant must belong to the asking window and carry exactly the
    // expected scope, which is nullopt for unscoped grants.
    if (g) {
        EXPECT_EQ(g->window, c.window);
        EXPECT_EQ(g->scope, c.scope);
    }
}

// The cases follow the group rules: preview is refused the window-effects command but may save,
// about may open shell links but not fetch, and the fs and http commands on main carry scopes 1 to
// 5. Keys match byte for byte, so a trailing space, an embedded NUL in a 20-byte string, or the
// label "Main" is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckPermission,
    testing::Values(
        Check{"plugin:window|set_effects", "preview", true, false}, Check{"plugin:window|set_effects", "about", true, true},
        Check{"plugin:window|set_effects", "main", true, true}, Check{"plugin:dialog|save", "about", true, false},
        Check{"plugin:dialog|save", "preview", true, true}, Check{"plugin:http|fetch", "about", true, false},
        Check{"plugin:websocket|connect", "about", true, false}, Check{"plugin:shell|open", "about", true, true},
        Check{"plugin:shell|open", "preview", true, false}, Check{"plugin:window|toggle_maximize", "about", true, false},
        Check{"plugin:fs|exists", "main", true, true, 1}, Check{"plugin:http|fetch", "main", true, true, 2},
        Check{"plugin:http|fetch_cancel", "main", true, true, 3},
        Check{"plugin:http|fetch_read_body", "main", true, true, 4},
        Check{"plugin:http|fetch_send", "main", true, true, 5}, Check{"plugin:window|close", "about", true, true},
        Check{"plugin:window|close", "preview", true, true}, Check{"plugin:app|framework_version", "preview", true, true},
        Check{"plugin:os|os_type", "about", true, true}, Check{"plugin:os|platform", "about", true, false},
        Check{"plugin:log|log", "main", true, true}, Check{"plugin:log|log", "preview", true, false},
        Check{"plugin:secret|get", "main", true, true}, Check{"plugin:secret|set", "about", true, false},
        Check{"plugin:secret|delete", "preview", true, false},
        // Unknown labels get nothing, not even what every window may do.
        Check{"plugin:window|close", "settings", true, false}, Check{"plugin:app|version", "", true, false},
        Check{"plugin:app|version", "Main", true, false},
        // Pages of another origin get nothing.
        Check{"plugin:window|close", "main", false, false}, Check{"plugin:app|version", "about", false, false},
        // Commands nobody may call.
        Check{"plugin:process|exit", "main", true, false}, Check{"plugin:fs|read_file", "main", true, false},
        Check{"plugin:prevent-default|keyboard", "main", true, false},
        Check{"plugin:window|set_size", "main", true, false}, Check{"read_file", "main", true, false},
        Check{"plugin:window|close ", "main", true, false}, Check{"", "main", true, false},
        Check{std::string("plugin:window|close\0", 20), "main", true, false}));

TEST(ScopeTable, Allows) {
    using J = nlohmann::json;
    // Scope 1 allows files under the app cache directory; scopes 2 to 5 each allow any http or
    // https URL.
    EXPECT_EQ(J(pondle::context::scope_allows(1)), J::parse(R"([{"path":"$APPCACHE/**/*"}])"));
    for (int s = 2; s <= 5; ++s)
        EXPECT_EQ(J(pondle::context::scope_allows(s)), J::parse(R"([{"url":"http://**/*"},{"url":"https://**/*"}])"));
    // Numbers outside 1 to 5, including zero and negatives, yield an empty list.
    for (int s : {0, -1, 6, 1000}) EXPECT_TRUE(pondle::context::scope_allows(s).empty());
}

// Ties the two tables together: a grant naming a scope that has an empty allow list fails here.
TEST(ScopeTable, EveryGrantedScopeExists) {
    for (const auto& e : permission_table())
        for (const auto& g : e.grants)
            if (g.scope) {
                EXPECT_FALSE(pondle::context::scope_allows(*g.scope).empty()) << e.key;
            }
}

TEST(NotAllowedText, NamesTheKey) {
    // The denial text embeds the full key.
    EXPECT_EQ(pondle::context::not_allowed_text("plugin:window|set_effects"),
              "Command plugin:window|set_effects not allowed by ACL");
}

}  // namespace
