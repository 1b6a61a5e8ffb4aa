// Names the host and its web-process extension agree on.
#pragma once

namespace pondle::webext {

/** The script world of the relay script, in every top frame. */
inline constexpr const char* kBridgeWorld = "pondle-bridge";
/** User message from the relay to the host: its text. */
inline constexpr const char* kToHost = "pondle";
/** User message from the host to the relay: a delivery. */
inline constexpr const char* kToPage = "pondle-deliver";
/** A piece of a text to the host that more pieces follow; the last goes as `kToHost`. */
inline constexpr const char* kToHostPart = "pondle-part";
/** A piece of a delivery that more pieces follow; the last goes as `kToPage`. */
inline constexpr const char* kToPagePart = "pondle-deliver-part";
/** Set by the extension in the relay's world: hands a text to the host. */
inline constexpr const char* kSendFunction = "__pondleSend";
/** Set by the relay in its world: takes a delivery. */
inline constexpr const char* kTakeFunction = "__pondleTake";

}  // namespace pondle::webext
