// Which callers count as the app's own pages.
#pragma once

#include <optional>
#include <string_view>

namespace pondle::core {

inline constexpr std::string_view kAppOrigin = "pondle://localhost";

// A call is local when the page showing in the window is of the app's own
// origin and the request's Origin header, when sent, names that origin too
// (a foreign frame inside our page sends its own origin).
bool is_local_caller(std::string_view page_uri, std::optional<std::string_view> origin_header);

}  // namespace pondle::core
