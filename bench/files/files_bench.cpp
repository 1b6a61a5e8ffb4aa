// Drives the file services for bench/files/run.sh:
//   port                    print a free loopback port
//   serve DIR PORT          run the assets server on 127.0.0.1:PORT until stdin closes
//   cache FILE              time create_cache_file of FILE's bytes (binary source and file URL)
//   merge FILE PIECES       split FILE into pieces (untimed), time merge_file_fragment
// The data directory comes from XDG_DATA_HOME. Results are "key value" lines.
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "files/assets_server.hpp"
#include "files/cache.hpp"
#include "files/commands_impl.hpp"
#include "files/fileio.hpp"
#include "files/sha256.hpp"

using namespace pondle::files;
using Clock = std::chrono::steady_clock;

namespace {

// Wall time since t0 in seconds, from the monotonic clock so a clock change cannot skew a timing.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Peak resident set size of the process so far, which Linux reports in kilobytes; it is a
// high-water mark and never falls.
long peak_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Prints "ready <port>" with the bound port, then blocks until stdin reaches end of file;
// returning then lets main exit, which ends the server with the process. A failed start prints its
// error and gives status 1.
int serve(const std::string& dir, int port) {
    boost::asio::thread_pool pool(2);
    AssetsServerState state(pool.get_executor());
    auto st = state.start("127.0.0.1", static_cast<std::uint16_t>(port), dir);
    if (!st) {
        std::cerr << st.error() << "\n";
        return 1;
    }
    std::cout << "ready " << state.local_port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

// A port that is free now, for the baseline server.
int free_port() {
    boost::asio::io_context io;
    // Port 0 makes the system pick an unused port; the acceptor closes on return, so the port is
    // only known free at that moment.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::cout << a.local_endpoint().port() << "\n";
    return 0;
}

int cache(const std::string& file) {
    auto bytes = read_whole(file);
    if (!bytes) return std::cerr << bytes.error() << "\n", 1;
    auto dir = cache_dir();
    if (!dir) return 1;
    auto t0 = Clock::now();
    // The file is read before t0, so only create_cache_file's own work is timed.
    auto r = create_cache_file(FileData{true, "", std::move(*bytes)}, std::nullopt);
    const double binary = seconds_since(t0);
    if (!r) return std::cerr << r.error() << "\n", 1;
    ::unlink((*dir / r->sha256).c_str());
    t0 = Clock::now();
    auto u = create_cache_file(FileData{false, "file://" + file, {}}, std::nullopt);
    const double url = seconds_since(t0);
    if (!u) return std::cerr << u.error() << "\n", 1;
    std::cout << "cache_binary_seconds " << binary << "\ncache_file_url_seconds " << url << "\n";
    return 0;
}

int merge(const std::string& file, int pieces) {
    auto dir = cache_dir();
    if (!dir) return 1;
    Fd in(::open(file.c_str(), O_RDONLY));
    struct stat st;
    ::fstat(in.get(), &st);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Ceiling division: a 10-byte file in 3 pieces gives step 4 and pieces at offsets 0, 4 and 8
    // of 4, 4 and 2 bytes.
    const std::uint64_t step = (size + static_cast<std::uint64_t>(pieces) - 1) / static_cast<std::uint64_t>(pieces);
    // hash and split without holding the file: the process's peak stays the merge's
    Sha256 h;
    std::vector<std::uint8_t> buf(1 << 20);
    for (std::uint64_t off = 0; off < size;) {
        auto n = pread_full(in.get(), buf.data(), buf.size(), off);
        h.update(buf.data(), *n);
        off += *n;
    }
    const std::string sha = h.hex_digest();
    for (std::uint64_t off = 0; off < size; off += step) {
        // Pieces are named bench.part.<start offset>, sharing the "bench" prefix later passed to
        // merge_file_fragment.
        const auto piece = *dir / ("bench.part." + std::to_string(off));
        Fd out(::open(piece.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        loff_t src = static_cast<loff_t>(off);
        std::uint64_t left = std::min(step, size - off);
        while (left) {
            // The call advances src and writes at out's file position, so repeated calls continue
            // a piece where the last stopped; zero or an error gives status 1.
            ssize_t n = ::copy_file_range(in.get(), &src, out.get(), nullptr, left, 0);
            if (n <= 0) return std::cerr << "split failed\n", 1;
            left -= static_cast<std::uint64_t>(n);
        }
    }
    ::sync();
    const long before = peak_kib();
    auto t0 = Clock::now();
    auto r = merge_file_fragment("bench", size, sha);
    const double took = seconds_since(t0);
    if (!r) return std::cerr << r.error() << "\n", 1;
    std::cout << "merge_seconds " << took << "\nmerge_peak_kib " << peak_kib() << "\npeak_before_kib " << before
              << "\n";
    ::unlink((*dir / sha).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Mode and exact argument count choose the command; anything else prints usage and gives
    // status 2.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "port") return free_port();
    if (mode == "serve" && argc == 4) return serve(argv[2], std::stoi(argv[3]));
    if (mode == "cache" && argc == 3) return cache(argv[2]);
    if (mode == "merge" && argc == 4) return merge(argv[2], std::stoi(argv[3]));
    std::cerr << "usage: pondle_files_bench serve DIR PORT | cache FILE | merge FILE PIECES\n";
    return 2;
}
