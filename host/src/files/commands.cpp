/*
 * Maps each command name to a reader that pulls its named arguments out of the request and calls
 * the matching body from commands_impl.hpp. Every reader reads all its arguments before a single
 * failed() check, so a bad argument stops the command before the body runs. Results become
 * responses in three ways. A Status gives null or its error text, read_file gives raw binary, and
 * cached-file or file-type results give a JSON value.
 */
#include "files/commands.hpp"

#include <string>

#include "files/assets_server.hpp"
#include "files/cache.hpp"
#include "files/commands_impl.hpp"
#include "files/records.hpp"

namespace pondle::files {

namespace {

ipc::Response from(const Status& s) { return s ? ipc::Response::null() : ipc::Response::error(s.error()); }

ipc::Response read_file_command(ArgReader& a) {
    auto path = a.string("path");
    auto offset = a.optional_u64("offset");
    auto size = a.optional_u64("size");
    if (a.failed()) return ipc::Response::error(a.error());
    // offset and size stay optional, and read_file decides what their absence means.
    auto r = read_file(*path, *offset, *size);
    if (!r) return ipc::Response::error(r.error());
    return ipc::Response::binary(std::move(*r));
}

ipc::Response copy_file_command(ArgReader& a) {
    auto source = a.string("source");
    auto target = a.string("target");
    if (a.failed()) return ipc::Response::error(a.error());
    return from(copy_file(*source, *target));
}

ipc::Response write_file_command(ArgReader& a) {
    auto contents = a.bytes("contents");
    auto path = a.string("path");
    auto overwrite = a.boolean("overwrite");
    if (a.failed()) return ipc::Response::error(a.error());
    return from(write_file(*contents, *path, *overwrite));
}

// The cache name doubles as the digest in the JSON, because store names each file by its SHA-256.
ipc::Response cached(const Result<CachedFile>& r) {
    if (!r) return ipc::Response::error(r.error());
    return ipc::Response::value(cached_file_result_json(r.value().size, r.value().sha256));
}

ipc::Response upload_file_command(ArgReader& a) {
    auto file = a.file_info("file");
    if (a.failed()) return ipc::Response::error(a.error());
    return cached(upload_file(*file));
}

ipc::Response get_file_type_command(ArgReader& a) {
    auto file = a.file_type_input("file");
    if (a.failed()) return ipc::Response::error(a.error());
    auto r = get_file_type(*file);
    if (!r) return ipc::Response::error(r.error());
    return ipc::Response::value(file_type_info_json(r->mime, r->extension));
}

ipc::Response create_cache_file_command(ArgReader& a) {
    auto source = a.file_data("fileSource");
    // validateType may be absent, and create_cache_file then skips the kind test.
    auto kind = a.optional_string("validateType");
    if (a.failed()) return ipc::Response::error(a.error());
    return cached(create_cache_file(*source, *kind));
}

ipc::Response merge_file_fragment_command(ArgReader& a) {
    auto id = a.string("fileId");
    auto total = a.u64("totalSize");
    auto sha = a.string("sha256");
    if (a.failed()) return ipc::Response::error(a.error());
    return from(merge_file_fragment(*id, *total, *sha));
}

ipc::Response create_file_fragment_command(ArgReader& a) {
    auto id = a.string("fileId");
    auto offset = a.u64("offset");
    // Fragment data takes the same FileData form as a cache source, binary or text.
    auto data = a.file_data("data");
    if (a.failed()) return ipc::Response::error(a.error());
    return from(create_file_fragment(*id, *offset, *data));
}

ipc::Response start_assets_server_command(ArgReader& a, AssetsServerState* state) {
    // Without managed state the command fails before reading any argument.
    if (!state)
        return ipc::Response::error(
            "state not managed for field `state` on command `start_assets_server`. You must call `.manage()` before "
            "using this command");
    auto host = a.string("host");
    auto port = a.u16("port");
    if (a.failed()) return ipc::Response::error(a.error());
    // before the lock: a cache directory that cannot be made leaves the running server alone
    auto dir = cache_dir();
    if (!dir) return ipc::Response::error(dir.error());
    // start is given the same directory that cached files are written to.
    return from(state->start(*host, *port, *dir));
}

}  // namespace

// The ArgReader is built with the command name before dispatch. A name outside the nine falls
// through to the "not found" error.
ipc::Response run_command(std::string_view name, const ipc::Request& req, AssetsServerState* state) {
    ArgReader a(name, req);
    if (name == "read_file") return read_file_command(a);
    if (name == "copy_file") return copy_file_command(a);
    if (name == "write_file") return write_file_command(a);
    if (name == "upload_file") return upload_file_command(a);
    if (name == "get_file_type") return get_file_type_command(a);
    if (name == "create_cache_file") return create_cache_file_command(a);
    if (name == "merge_file_fragment") return merge_file_fragment_command(a);
    if (name == "start_assets_server") return start_assets_server_command(a, state);
    if (name == "create_file_fragment") return create_file_fragment_command(a);
    return ipc::Response::error("Command " + std::string(name) + " not found");
}

}  // namespace pondle::files
