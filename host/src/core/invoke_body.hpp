// Reading one invoke request as the page sends it: the command name in the
// path, the arguments in the body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/ipc.hpp"

namespace pondle::core {

std::string percent_decode(std::string_view s);

// Content types: "application/json" (or none): the body is the argument
// object; "application/octet-stream": a raw byte payload;
// "application/x-pondle-invoke": JSON then byte buffers, their lengths in
// `layout` ("json,b0,b1,..."). false: unreadable, `error` says why.
bool parse_invoke_body(ipc::Request& req, std::string_view content_type, std::string_view layout,
                       std::vector<std::uint8_t>&& body, std::string& error);

// The body length a layout announces, so the body can be read into one
// buffer of its size; 0 when the layout is malformed or beyond any body.
std::size_t layout_total(std::string_view layout);

}  // namespace pondle::core
