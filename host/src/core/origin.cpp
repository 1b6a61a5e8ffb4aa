/*
 * Decides whether a call comes from the app's own page by checking the page URI and the optional
 * Origin header against kAppOrigin.
 */
#include "core/origin.hpp"

namespace pondle::core {

bool is_local_caller(std::string_view page_uri, std::optional<std::string_view> origin_header) {
    bool page_ok = page_uri.starts_with(kAppOrigin) &&
                   (page_uri.size() == kAppOrigin.size() || page_uri[kAppOrigin.size()] == '/' ||
                    page_uri[kAppOrigin.size()] == '?' || page_uri[kAppOrigin.size()] == '#');
    return page_ok && (!origin_header || *origin_header == kAppOrigin);
}

}  // namespace pondle::core
