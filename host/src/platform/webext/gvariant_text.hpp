// Texts in user messages: bytestrings (bytes with a final NUL, no UTF-8 check).
#pragma once

#include <glib.h>
#include <string>
#include <string_view>

namespace pondle::webext {

/** The text of a bytestring, without its final NUL (which follows the view); empty for anything else. */
inline std::string_view text_of(GVariant* value) {
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) return {};
    gsize size = g_variant_get_size(value);
    const char* data = static_cast<const char*>(g_variant_get_data(value));
    if (size == 0 || !data || data[size - 1] != '\0') return {};
    return {data, size - 1};
}

/** A bytestring that owns `text` (moved in, not copied). */
inline GVariant* text_variant(std::string&& text) {
    auto* owned = new std::string(std::move(text));
    return g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, owned->c_str(), owned->size() + 1, TRUE,
                                   [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

}  // namespace pondle::webext
