// Protected per-user storage (the Secret Service) for values that must never
// sit in local storage or a settings file, such as the bot's access token.
#include <libsecret/secret.h>

#include "core/log.hpp"
#include "platform/shell.hpp"

namespace pondle::platform {

namespace {

// Builds the schema once, as a function-local static, so every lookup, store and clear uses the
// same schema name and its single string attribute "key"; the entry with a null name ends the
// attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.dulvane.pondle.Secret",
        SECRET_SCHEMA_NONE,
        {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// Turns a libsecret error into the text sent back to the page and frees the error, so callers must
// not use err afterwards; a null error or a null message gives "unknown error".
std::string failure_text(GError* err) {
    std::string text = "secure storage is unavailable: ";
    text += err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return text;
}

// Carries the resolver across the asynchronous libsecret call: it is allocated with new when the
// call starts, and the completion callback adopts it in a unique_ptr, which frees it on every
// return path.
struct Pending {
    ipc::Resolver resolve;
};

// A key of 1 to 256 bytes is accepted; an empty key or one of 300 bytes is refused before
// libsecret is reached.
bool valid_key(const std::string& key) { return !key.empty() && key.size() <= 256; }

}  // namespace

// Registers get, set and delete. Each command checks its arguments synchronously and resolves with
// the first error it finds; otherwise it starts a libsecret call whose callback resolves once.
void register_secret_facility(Shell& s) {
    s.add_command("secret|get", [](FacilityCall& call, const ipc::Resolver& resolve) {
        std::string error;
        auto key = arg_string(call, "key", &error);
        if (!key) return resolve(ipc::Response::error(error));
        if (!valid_key(*key)) return resolve(ipc::Response::error(arg_error(call, "key", "invalid value: empty or overlong key")));
        // Matches on the key attribute only; the trailing nullptr ends the attribute varargs.
        secret_password_lookup(
            schema(), nullptr,
            +[](GObject*, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                GError* err = nullptr;
                gchar* value = secret_password_lookup_finish(result, &err);
                if (err) return p->resolve(ipc::Response::error(failure_text(err)));
                // A missing item is not an error: it answers JSON null, and a found item answers
                // its string.
                Json answer = value ? Json(std::string(value)) : Json(nullptr);
                if (value) secret_password_free(value);
                p->resolve(ipc::Response::value(answer));
            },
            new Pending{resolve}, "key", key->c_str(), nullptr);
    });
    s.add_command("secret|set", [](FacilityCall& call, const ipc::Resolver& resolve) {
        std::string error;
        auto key = arg_string(call, "key", &error);
        if (!key) return resolve(ipc::Response::error(error));
        auto value = arg_string(call, "value", &error);
        if (!value) return resolve(ipc::Response::error(error));
        if (!valid_key(*key)) return resolve(ipc::Response::error(arg_error(call, "key", "invalid value: empty or overlong key")));
        // The label is only what a keyring viewer shows; lookups match on the key attribute, not
        // on the label.
        std::string label = "Pondle: " + *key;
        secret_password_store(
            schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value->c_str(), nullptr,
            +[](GObject*, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                GError* err = nullptr;
                if (!secret_password_store_finish(result, &err)) return p->resolve(ipc::Response::error(failure_text(err)));
                p->resolve(ipc::Response::null());
            },
            new Pending{resolve}, "key", key->c_str(), nullptr);
    });
    s.add_command("secret|delete", [](FacilityCall& call, const ipc::Resolver& resolve) {
        std::string error;
        auto key = arg_string(call, "key", &error);
        if (!key) return resolve(ipc::Response::error(error));
        if (!valid_key(*key)) return resolve(ipc::Response::error(arg_error(call, "key", "invalid value: empty or overlong key")));
        secret_password_clear(
            schema(), nullptr,
            +[](GObject*, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                GError* err = nullptr;
                // The boolean result (whether anything was removed) is ignored, so deleting an
                // absent key still answers null; only an error is reported.
                secret_password_clear_finish(result, &err);
                if (err) return p->resolve(ipc::Response::error(failure_text(err)));
                p->resolve(ipc::Response::null());
            },
            new Pending{resolve}, "key", key->c_str(), nullptr);
    });
}

}  // namespace pondle::platform
