// The `http` facility: requests made for pages, limited to the URL scope of
// the caller's grant.
#include "context/permissions.hpp"
#include "platform/http/client.hpp"
#include "platform/shell.hpp"

namespace pondle::platform {

namespace {

// One Client serves every window and is built on first use. Requests are kept apart by window
// label as owner.
http::Client& client() {
    static http::Client c;
    return c;
}

// On a missing or non-integer rid, this answers the call with an error itself, so callers only
// return on nullopt.
std::optional<std::uint64_t> rid_arg(const FacilityCall& call, const ipc::Resolver& r) {
    const Json& a = call.request.args;
    if (a.is_object() && a.contains("rid") && a["rid"].is_number_integer()) return a["rid"].get<std::uint64_t>();
    r(ipc::Response::error(arg_error(call, "rid", "command " + call.command + " missing required key rid")));
    return std::nullopt;
}

}  // namespace

void register_http_facility(Shell& s) {
    // Parses the config, checks the URL against the grant's scope, then starts the request. The
    // answer is the numeric id the other commands take.
    s.add_command("http|fetch", [](FacilityCall& call, const ipc::Resolver& r) {
        const Json& a = call.request.args;
        if (!a.is_object() || !a.contains("clientConfig"))
            return r(ipc::Response::error(arg_error(call, "clientConfig", "command fetch missing required key clientConfig")));
        std::string error;
        auto config = http::parse_client_config(a["clientConfig"], call.request, &error);
        if (!config) return r(ipc::Response::error(error));
        // A grant without a URL scope allows no address at all.
        static const std::vector<nlohmann::json> none;
        const auto& allows = call.grant.scope ? context::scope_allows(*call.grant.scope) : none;
        if (!http::url_allowed(config->url, allows)) return r(ipc::Response::error(http::scope_refusal(config->url)));
        // The window label becomes the owner, so calls from any other window see an unknown id.
        auto rid = client().fetch(*config, call.request.window_label, &error);
        if (!rid) return r(ipc::Response::error(error));
        r(ipc::Response::value(Json(*rid)));
    });

    s.add_command("http|fetch_send", [](FacilityCall& call, const ipc::Resolver& r) {
        auto rid = rid_arg(call, r);
        if (!rid) return;
        client().send(*rid, call.request.window_label, [r, id = *rid](std::optional<http::ResponseHead> head, const std::string& err) {
            if (!head) return r(ipc::Response::error(err));
            Json headers = Json::array();
            // Headers go out as [name, value] arrays, keeping order and repeated names.
            for (auto& [k, v] : head->headers) headers.push_back(Json::array({k, v}));
            r(ipc::Response::value(Json{{"status", head->status},
                                        {"statusText", head->status_text},
                                        {"url", head->url},
                                        {"headers", headers},
                                        {"rid", id}}));
        });
    });

    s.add_command("http|fetch_read_body", [](FacilityCall& call, const ipc::Resolver& r) {
        auto rid = rid_arg(call, r);
        if (!rid) return;
        // A successful read answers with the raw bytes as a binary response.
        client().read_body(*rid, call.request.window_label, [r](std::optional<ipc::Bytes> body, const std::string& err) {
            if (!body) return r(ipc::Response::error(err));
            r(ipc::Response::binary(std::move(*body)));
        });
    });

    s.add_command("http|fetch_cancel", [](FacilityCall& call, const ipc::Resolver& r) {
        auto rid = rid_arg(call, r);
        if (!rid) return;
        // Cancelling a request that has already finished is not an error.
        client().cancel(*rid, call.request.window_label);
        r(ipc::Response::null());
    });

    // When a window closes, its requests are dropped, and pending calls from it get no answer.
    s.on_window_gone([](const std::string& label) { client().forget_owner(label); });
}

}  // namespace pondle::platform
