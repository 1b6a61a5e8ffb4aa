// The small facilities: app, event, os, path, log, fs, shell, process, and
// answers for the commands whose facilities are not here yet.
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gio/gio.h>

#include "context/config.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "platform/shell.hpp"

namespace pondle::platform {

namespace fs = std::filesystem;

namespace {

ipc::Response value(const Json& j) { return ipc::Response::value(j); }

// An empty name is refused. Each byte goes through unsigned char before std::isalnum, because
// passing a negative char to it is undefined.
bool valid_event_name(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
}

// Gives the name, or nullopt with *error set. When arg_string yields no name, its error is passed
// on as is.
std::optional<std::string> event_name(const FacilityCall& call, std::string* error) {
    auto name = arg_string(call, "event", error);
    if (name && !valid_event_name(*name)) {
        *error = arg_error(call, "event",
                           "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
        return std::nullopt;
    }
    return name;
}

// The target is either a plain string or an object holding a string "label". Anything else gives
// an empty label, which emit_to refuses.
std::string target_label(const Json& target) {
    if (target.is_string()) return target.get<std::string>();
    if (target.is_object() && target.contains("label") && target["label"].is_string()) return target["label"].get<std::string>();
    return {};
}

// Takes VERSION_ID from /etc/os-release and drops surrounding quotes, so VERSION_ID="40" gives 40.
// If there is no such line, it falls back to the kernel release from uname, and to "unknown" if
// uname fails.
std::string os_version() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VERSION_ID=")) {
            // 11 is the length of "VERSION_ID=".
            std::string v = line.substr(11);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    utsname u{};
    return uname(&u) == 0 ? u.release : "unknown";
}

// The variable counts only when it holds an absolute path. Otherwise the result is HOME joined
// with the fallback, or "/" joined with it when HOME is unset. For example, with XDG_CACHE_HOME
// unset and HOME=/home/u, the result is /home/u/.cache.
fs::path xdg(const char* var, const fs::path& fallback) {
    const char* v = std::getenv(var);
    if (v && *v == '/') return v;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/") / fallback;
}

// Directory numbers of resolve_directory, shared with the page's path wrapper.
std::optional<fs::path> base_directory(int n) {
    const fs::path home = xdg("HOME", "");
    const std::string id = paths::kIdentifier;
    // Numbers not listed give nullopt, which resolve_directory reports as "unknown path".
    switch (n) {
        case 2: return xdg("XDG_CACHE_HOME", ".cache");
        case 3: return xdg("XDG_CONFIG_HOME", ".config");
        case 4: case 5: return xdg("XDG_DATA_HOME", ".local/share");
        case 12: return fs::temp_directory_path();
        case 13: return xdg("XDG_CONFIG_HOME", ".config") / id;
        case 14: case 15: return paths::app_local_data_dir();
        case 16: return paths::app_local_data_dir();  // AppCache: + "cache" is the file cache
        case 17: return paths::log_dir();
        // The directory holding the running executable, read through /proc/self/exe, or "/" if the
        // link can't be read.
        case 19: { std::error_code ec; auto p = fs::read_symlink("/proc/self/exe", ec); return ec ? fs::path("/") : p.parent_path(); }
        case 21: return home;
        default: return std::nullopt;
    }
}

Json stat_json(const struct stat& st, bool is_link) {
    // Converts to milliseconds since the epoch: 1 s and 500000000 ns give 1500.
    auto ms = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
    // birthtime is always null, and readonly looks only at the owner's write bit.
    return Json{{"isFile", S_ISREG(st.st_mode)},
                {"isDirectory", S_ISDIR(st.st_mode)},
                {"isSymlink", is_link},
                {"size", static_cast<unsigned long long>(st.st_size)},
                {"mtime", ms(st.st_mtim)},
                {"atime", ms(st.st_atim)},
                {"birthtime", nullptr},
                {"readonly", (st.st_mode & S_IWUSR) == 0},
                {"mode", st.st_mode},
                {"uid", st.st_uid},
                {"gid", st.st_gid}};
}

// Uses the same "<text> (os error <n>)" shape as the files module.
std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// "$APPCACHE/**/*": below the application cache directory, with no way out through "..".
bool in_path_scope(const fs::path& p, const context::Grant& grant) {
    // A grant with no scope allows every path.
    if (!grant.scope) return true;
    // The test is purely lexical: both paths are normalised, and then the path is made relative to
    // the root. With root /r, /r/x gives x and is allowed; /r/../etc normalises to /etc, gives
    // ../etc and is refused; /r itself gives "." and is refused. Relative paths are refused
    // outright.
    fs::path root = base_directory(16)->lexically_normal();
    fs::path norm = p.lexically_normal();
    if (!norm.is_absolute()) return false;
    auto rel = norm.lexically_relative(root);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

void register_app_facility(Shell& s) {
    const auto& cfg = context::app_config();
    // Each command captures its own copy of the string, so the config is read once at
    // registration. s is captured by reference and must outlive the registration call.
    auto constant = [&s](const char* cmd, std::string v) {
        s.add_command(std::string("app|") + cmd, [v](FacilityCall&, const ipc::Resolver& r) { r(value(Json(v))); });
    };
    constant("name", std::string(cfg.product_name));
    constant("version", std::string(cfg.version));
    constant("identifier", std::string(cfg.identifier));
    constant("framework_version", std::string(context::framework_version()));
}

void register_event_facility(Shell& s) {
    s.add_command("event|listen", [](FacilityCall& call, const ipc::Resolver& r) {
        std::string error;
        if (!event_name(call, &error)) return r(ipc::Response::error(error));
        const Json& a = call.request.args;
        // Only validates the name and echoes back the "handler" argument, or 0 when there is none;
        // nothing is subscribed here.
        r(value(a.contains("handler") ? a["handler"] : Json(0)));
    });
    s.add_command("event|unlisten", [](FacilityCall& call, const ipc::Resolver& r) {
        std::string error;
        if (!event_name(call, &error)) return r(ipc::Response::error(error));
        r(ipc::Response::null());
    });
    s.add_command("event|emit", [&s](FacilityCall& call, const ipc::Resolver& r) {
        std::string error;
        auto name = event_name(call, &error);
        if (!name) return r(ipc::Response::error(error));
        const Json& a = call.request.args;
        // Sends to every listener through the shell; a missing payload is sent as null.
        s.emit(*name, a.contains("payload") ? a["payload"] : Json(nullptr));
        r(ipc::Response::null());
    });
    s.add_command("event|emit_to", [&s](FacilityCall& call, const ipc::Resolver& r) {
        std::string error;
        auto name = event_name(call, &error);
        if (!name) return r(ipc::Response::error(error));
        const Json& a = call.request.args;
        std::string label = a.contains("target") ? target_label(a["target"]) : std::string();
        // Without a usable label, the refusal reuses the missing-key wording.
        if (label.empty()) return r(ipc::Response::error(arg_error(call, "target", "command emit_to missing required key target")));
        s.emit(*name, a.contains("payload") ? a["payload"] : Json(nullptr), &label);
        r(ipc::Response::null());
    });
}

void register_os_facility(Shell& s) {
    s.add_command("os|os_type", [](FacilityCall&, const ipc::Resolver& r) { r(value("linux")); });
    s.add_command("os|platform", [](FacilityCall&, const ipc::Resolver& r) { r(value("linux")); });
    s.add_command("os|version", [](FacilityCall&, const ipc::Resolver& r) { r(value(os_version())); });
    s.add_command("os|arch", [](FacilityCall&, const ipc::Resolver& r) {
        utsname u{};
        r(value(uname(&u) == 0 ? std::string(u.machine) : std::string("unknown")));
    });
}

void register_path_facility(Shell& s) {
    s.add_command("path|resolve_directory", [](FacilityCall& call, const ipc::Resolver& r) {
        const Json& a = call.request.args;
        // The directory number must be an integer, otherwise the call is refused as a missing key.
        if (!a.is_object() || !a.contains("directory") || !a["directory"].is_number_integer())
            return r(ipc::Response::error(arg_error(call, "directory", "command resolve_directory missing required key directory")));
        auto base = base_directory(a["directory"].get<int>());
        if (!base) return r(ipc::Response::error("unknown path"));
        fs::path p = *base;
        // By std::filesystem rules, an absolute "path" replaces the base instead of being appended
        // to it.
        if (a.contains("path") && a["path"].is_string()) p /= a["path"].get<std::string>();
        r(value(p.lexically_normal().string()));
    });
    // Every entry must be a string; a single non-string refuses the whole call.
    auto paths_arg = [](FacilityCall& call, std::vector<std::string>& out) {
        const Json& a = call.request.args;
        if (!a.is_object() || !a.contains("paths") || !a["paths"].is_array()) return false;
        for (auto& p : a["paths"]) {
            if (!p.is_string()) return false;
            out.push_back(p.get<std::string>());
        }
        return true;
    };
    s.add_command("path|join", [paths_arg](FacilityCall& call, const ipc::Resolver& r) {
        std::vector<std::string> parts;
        if (!paths_arg(call, parts)) return r(ipc::Response::error(arg_error(call, "paths", "command join missing required key paths")));
        fs::path p;
        // By std::filesystem rules, an absolute part restarts the path: ["a","/b","c"] gives /b/c.
        for (auto& part : parts) p /= part;
        r(value(p.lexically_normal().string()));
    });
    s.add_command("path|resolve", [paths_arg](FacilityCall& call, const ipc::Resolver& r) {
        std::vector<std::string> parts;
        if (!paths_arg(call, parts)) return r(ipc::Response::error(arg_error(call, "paths", "command resolve missing required key paths")));
        // Parts are resolved against the process's current working directory, not the page's.
        fs::path p = fs::current_path();
        for (auto& part : parts) p /= part;
        r(value(p.lexically_normal().string()));
    });
    // Builds a command that reads one "path" argument and answers with whatever the body returns.
    auto one = [&s](const char* cmd, std::function<Json(const fs::path&, FacilityCall&)> body) {
        std::string c = cmd;
        s.add_command(std::string("path|") + cmd, [c, body](FacilityCall& call, const ipc::Resolver& r) {
            std::string error;
            auto p = arg_string(call, "path", &error);
            if (!p) return r(ipc::Response::error(error));
            r(value(body(fs::path(*p), call)));
        });
    };
    one("normalize", [](const fs::path& p, FacilityCall&) { return Json(p.lexically_normal().string()); });
    one("is_absolute", [](const fs::path& p, FacilityCall&) { return Json(p.is_absolute()); });
    one("dirname", [](const fs::path& p, FacilityCall&) { return Json(p.parent_path().string()); });
    one("extname", [](const fs::path& p, FacilityCall&) {
        auto e = p.extension().string();
        // Only the last extension is returned, without its dot: "x.tar.gz" gives "gz", and a name
        // with no extension gives "".
        return Json(e.empty() ? e : e.substr(1));
    });
    one("basename", [](const fs::path& p, FacilityCall& call) {
        std::string name = p.filename().string();
        const Json& a = call.request.args;
        if (a.contains("ext") && a["ext"].is_string()) {
            std::string ext = a["ext"].get<std::string>();
            // The suffix is cut only when the name is longer than it, so basename("a.txt") with
            // ext "a.txt" stays "a.txt".
            if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.resize(name.size() - ext.size());
        }
        return Json(name);
    });
}

void register_log_facility(Shell& s) {
    s.add_command("log|log", [](FacilityCall& call, const ipc::Resolver& r) {
        const Json& a = call.request.args;
        if (!a.is_object() || !a.contains("level") || !a["level"].is_number_integer())
            return r(ipc::Response::error(arg_error(call, "level", "command log missing required key level")));
        std::string error;
        auto message = arg_string(call, "message", &error);
        if (!message) return r(ipc::Response::error(error));
        // Levels run 1..5 and are mapped to log::Level(6 - level), so 1 becomes 5 and 5 becomes 1.
        int level = a["level"].get<int>();
        if (level < 1 || level > 5)
            return r(ipc::Response::error(arg_error(call, "level", "invalid value: integer `" + std::to_string(level) +
                                                                       "`, expected a log level from 1 to 5")));
        std::string target = "webview";
        // With a location the log target becomes "webview:<location>", without one just "webview".
        if (a.contains("location") && a["location"].is_string()) target += ":" + a["location"].get<std::string>();
        log::write(static_cast<log::Level>(6 - level), target, *message);
        r(ipc::Response::null());
    });
}

// fs, shell and process; and plain refusals for granted commands whose facility is not here.
void register_system_facilities(Shell& s) {
    s.add_command("fs|exists", [](FacilityCall& call, const ipc::Resolver& r) {
        std::string error;
        auto p = arg_string(call, "path", &error);
        if (!p) return r(ipc::Response::error(error));
        if (!in_path_scope(*p, call.grant)) return r(ipc::Response::error("forbidden path: " + *p));
        struct stat st{};
        // The scope check comes before stat. stat follows links, and any failure answers false.
        r(value(Json(::stat(p->c_str(), &st) == 0)));
    });
    s.add_command("fs|stat", [](FacilityCall& call, const ipc::Resolver& r) {
        std::string error;
        auto p = arg_string(call, "path", &error);
        if (!p) return r(ipc::Response::error(error));
        if (!in_path_scope(*p, call.grant)) return r(ipc::Response::error("forbidden path: " + *p));
        struct stat st{}, lst{};
        // stat follows the link for the metadata; lstat is called separately only to report
        // isSymlink, and its failure counts as not a link.
        if (::stat(p->c_str(), &st) != 0) return r(ipc::Response::error("failed to get metadata of path: " + *p + ": " + os_error_text(errno)));
        bool link = ::lstat(p->c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
        r(value(stat_json(st, link)));
    });
    s.add_command("shell|open", [](FacilityCall& call, const ipc::Resolver& r) {
        std::string error;
        auto url = arg_string(call, "path", &error);
        if (!url) return r(ipc::Response::error(error));
        // Only web and mail links: a page must not make us run a local file.
        if (!url->starts_with("https://") && !url->starts_with("http://") && !url->starts_with("mailto:"))
            return r(ipc::Response::error("Scoped command argument at position 0 was found, but failed regex validation ^((mailto:\\w+)|(https?://\\w+)).+"));
        // The GError message is copied into text before the error is freed.
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &err)) {
            std::string text = err ? err->message : "failed to open";
            if (err) g_error_free(err);
            return r(ipc::Response::error(text));
        }
        r(ipc::Response::null());
    });
    s.add_command("process|restart", [](FacilityCall&, const ipc::Resolver& r) {
        // The caller gets its answer before the restart. The exec runs later on the main thread
        // and replaces the process with the same executable, passing no further arguments. If the
        // executable path can't be read, nothing happens.
        r(ipc::Response::null());
        Shell::post_to_main([] {
            std::error_code ec;
            auto exe = fs::read_symlink("/proc/self/exe", ec);
            if (ec) return;
            std::string path = exe.string();
            char* argv[] = {path.data(), nullptr};
            log::info(kLogTarget, "restarting");
            execv(path.c_str(), argv);
        });
    });

    // Facilities whose commands are granted but not built yet answer plainly
    // instead of pretending to succeed.
    const char* pending[] = {
        "updater|check", "updater|download", "updater|download_and_install", "updater|install",
        "dialog|open", "dialog|save", "resources|close",
        "image|from_bytes", "image|from_path", "image|new", "image|rgba", "image|size",
    };
    // Each listed command is refused with "<command> is not available".
    for (const char* key : pending) {
        std::string k = key;
        s.add_command(k, [k](FacilityCall&, const ipc::Resolver& r) { r(ipc::Response::error(k + " is not available")); });
    }
    for (const char* facility : {"menu", "tray"}) {
        for (const auto& e : context::permission_table()) {
            std::string prefix = std::string("plugin:") + facility + "|";
            // substr(7) drops the "plugin:" prefix, so the table key "plugin:tray|new" registers
            // "tray|new".
            if (e.key.starts_with(prefix)) {
                std::string k = e.key.substr(7);
                s.add_command(k, [k](FacilityCall&, const ipc::Resolver& r) {
                    r(ipc::Response::error(k + " is not available on this platform"));
                });
            }
        }
    }
}

#ifdef PONDLE_TEST_HOOKS
// Only in automation sessions: raw byte transfers for the bridge benchmark.
void register_test_facility(Shell& s) {
    s.add_command("test|bytes", [](FacilityCall& call, const ipc::Resolver& r) {
        const Json& a = call.request.args;
        // n is read only when it is stored unsigned, otherwise it counts as 0. The reply is min(n,
        // 1 << 30) bytes, each set to 7.
        std::size_t n = a.is_object() && a.contains("n") && a["n"].is_number_unsigned() ? a["n"].get<std::size_t>() : 0;
        r(ipc::Response::binary(ipc::Bytes(std::min<std::size_t>(n, 1u << 30), 7)));
    });
    s.add_command("test|acl_keys", [](FacilityCall&, const ipc::Resolver& r) {
        Json keys = Json::array();
        for (const auto& e : context::permission_table()) keys.push_back(e.key);
        r(value(keys));
    });
    s.add_command("test|sink", [](FacilityCall& call, const ipc::Resolver& r) {
        const auto& req = call.request;
        // Counts the raw payload's size. A "data" argument that resolves to a request buffer takes
        // precedence, and only the byte count is returned.
        std::size_t n = req.raw ? req.raw->size() : 0;
        if (req.args.is_object() && req.args.contains("data"))
            if (const auto* b = ipc::bytes_ref(req.args["data"], req)) n = b->size();
        r(value(Json(n)));
    });
}
#endif

}  // namespace pondle::platform
