// A one-shot HTTP(S) GET that returns the whole body, whatever the status.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/records.hpp"
#include "files/result.hpp"

namespace pondle::files {

struct DownloadOptions {
    // Covers name resolution, the TCP connect and the TLS handshake.
    std::chrono::milliseconds connect_timeout{15000};
    int max_redirects = 10;
};

// GET `url` with the extra `headers`; a fresh client per call. Redirects are
// followed; the status is not examined otherwise.
Result<std::vector<std::uint8_t>> download_file(const std::string& url, const std::optional<HeaderMap>& headers,
                                                const DownloadOptions& options = {});

// Default options used by the commands; tests shorten the timeout.
DownloadOptions& default_download_options();

}  // namespace pondle::files
