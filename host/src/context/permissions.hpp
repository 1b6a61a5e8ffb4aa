// Which window may call which facility command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pondle::context {

struct Grant {
    std::string window;           // exact window label
    std::optional<int> scope;     // entry of the scope table, if any
};

// The permission decision for one facility call. `local` is true only for
// pages of the app's own origin. nullopt: refused ("Command <key> not allowed by ACL").
std::optional<Grant> check_permission(std::string_view key, std::string_view window_label, bool local);

// Allow list of a scope number, e.g. [{"path": "$APPCACHE/**/*"}]; empty for unknown numbers.
const std::vector<nlohmann::json>& scope_allows(int scope);

// All keys with their grants, ordered by key.
struct PermissionEntry { std::string key; std::vector<Grant> grants; };
const std::vector<PermissionEntry>& permission_table();

std::string not_allowed_text(std::string_view key);

}  // namespace pondle::context
