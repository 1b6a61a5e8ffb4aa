#include "context/permissions.hpp"
// placeholder: replaced by the permission table
namespace pondle::context {
std::optional<Grant> check_permission(std::string_view, std::string_view, bool) { return std::nullopt; }
const std::vector<nlohmann::json>& scope_allows(int) { static std::vector<nlohmann::json> e; return e; }
const std::vector<PermissionEntry>& permission_table() { static std::vector<PermissionEntry> e; return e; }
std::string not_allowed_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }
}
