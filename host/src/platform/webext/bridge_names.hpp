// Names the host and its web-process extension agree on.
#pragma once

namespace pondle::webext {

/** The script world of the relay script, in every top frame. */
inline constexpr const char* kBridgeWorld = "pondle-bridge";
/** User message from a new page to the host, answered with the page's end of the bridge's socket pair. */
inline constexpr const char* kChannelRequest = "pondle-channel";
/** Set by the extension in the relay's world: hands a text to the host. */
inline constexpr const char* kSendFunction = "__pondleSend";
/** Set by the relay in its world: takes a delivery. */
inline constexpr const char* kTakeFunction = "__pondleTake";

}  // namespace pondle::webext
