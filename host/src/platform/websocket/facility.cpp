// The `websocket` facility: page-side connections on the WebSocket client,
// deliveries on the page's channel.
#include "platform/shell.hpp"
#include "platform/websocket/client.hpp"

namespace pondle::platform {

namespace {

// One function-local static client, created on the first command and kept until the program exits.
websocket::Client& client() {
    static websocket::Client c;
    return c;
}

// Accepts either {"__channel__": n} or a bare integer n.
std::optional<long long> channel_id(const Json& v) {
    if (v.is_object() && v.contains("__channel__") && v["__channel__"].is_number_integer())
        return v["__channel__"].get<long long>();
    if (v.is_number_integer()) return v.get<long long>();
    return std::nullopt;
}

}  // namespace

// Registers connect and send, plus a hook that closes a window's connections when that window is
// gone.
void register_websocket_facility(Shell& s) {
    s.add_command("websocket|connect", [](FacilityCall& call, const ipc::Resolver& r) {
        const Json& a = call.request.args;
        // A missing or malformed `onMessage` is reported before the options are parsed.
        auto channel = a.is_object() && a.contains("onMessage") ? channel_id(a["onMessage"]) : std::nullopt;
        if (!channel) return r(ipc::Response::error(arg_error(call, "onMessage", "command connect missing required key onMessage")));
        std::string error;
        auto options = websocket::parse_connect(a, &error);
        if (!options) return r(ipc::Response::error(error));
        std::string label = call.request.window_label;
        // Captures the window label and channel id by value. Deliveries are dropped once the shell
        // is no longer alive.
        websocket::Sink sink = [label, id = *channel](const Json& delivery) {
            if (shell_alive()) shell().channel_send(label, id, delivery);
        };
        // The window label becomes the connection's owner, which `send` and `close_owner` match
        // against. On success the id resolves as a JSON number.
        client().connect(*options, label, std::move(sink), [r](std::optional<std::uint64_t> id, const std::string& err) {
            if (id) r(ipc::Response::value(Json(*id)));
            else r(ipc::Response::error(err));
        });
    });

    s.add_command("websocket|send", [](FacilityCall& call, const ipc::Resolver& r) {
        const Json& a = call.request.args;
        if (!a.is_object() || !a.contains("id") || !a["id"].is_number_integer())
            return r(ipc::Response::error(arg_error(call, "id", "command send missing required key id")));
        if (!a.contains("message"))
            return r(ipc::Response::error(arg_error(call, "message", "command send missing required key message")));
        std::string error;
        auto message = websocket::parse_message(a["message"], call.request, &error);
        if (!message) return r(ipc::Response::error(error));
        // Passing the caller's window label limits sends to connections that the same window
        // opened.
        if (auto failed = client().send(a["id"].get<std::uint64_t>(), *message, call.request.window_label))
            return r(ipc::Response::error(*failed));
        r(ipc::Response::null());
    });

    // A window that goes away takes its connections with it.
    s.on_window_gone([](const std::string& label) { client().close_owner(label); });
}

}  // namespace pondle::platform
