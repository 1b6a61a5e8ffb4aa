/*
 * Keeps one process-wide logger whose lock guards the open log file, the web view sink, the flush
 * scheduler and the text waiting to be written. write formats a record and appends it to the
 * pending text. It then either writes the text out at once or asks the scheduler for one later
 * flush, and it hands the line to the sink afterwards, outside the lock. init, set_webview_sink,
 * set_flush_scheduler and shutdown swap the shared pieces under the same lock, so they may run
 * while other threads log.
 */
#include "core/log.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace pondle::log {

namespace {

struct Logger {
    std::mutex mutex;
    std::FILE* file = nullptr;
    // The sink and scheduler are held by shared_ptr so that write can copy the pointer under the
    // lock and call it after releasing the lock, even if another thread replaces it meanwhile.
    std::shared_ptr<const WebviewSink> sink;
    std::shared_ptr<const FlushScheduler> scheduler;
    // Lines written behind, and whether a flush is on its way.
    std::string pending;
    // This is true from the moment a flush task is handed to the scheduler until that task runs,
    // so a burst of Info lines schedules only one task.
    bool flush_scheduled = false;
};

Logger& logger() {
    // Never destroyed: records may still arrive from pool threads while the process exits.
    static Logger* l = new Logger;
    return *l;
}

// A sink that logs would otherwise feed itself forever.
thread_local bool t_in_sink = false;

// Output failures are ignored: a windowed program often has no standard output.
void write_out(Logger& l, const std::string& text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (l.file) {
        std::fwrite(text.data(), 1, text.size(), l.file);
        std::fflush(l.file);
    }
}

// With the logger's lock held.
void flush_locked(Logger& l) {
    std::string text;
    // Swapping empties pending before the write, so each line is written once.
    text.swap(l.pending);
    write_out(l, text);
}

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

bool filter_log_record(Level, std::string_view target, std::string_view runner_path) {
    // Examples with P = "a::b": target "a" is kept, "a::b" is dropped, and "x::a::b::c" is dropped
    // because P occurs inside it.
    if (target.size() < runner_path.size()) return true;
    if (target.size() == runner_path.size()) return target != runner_path;
    return target.find(runner_path) == std::string_view::npos;
}

const char* level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

// Reverses the order: Error (1) becomes 5 and Debug (4) becomes 2.
int event_level(Level level) { return 6 - static_cast<int>(level); }

std::string format_line(const std::tm& t, Level level, std::string_view target, std::string_view message) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d][", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    std::string line;
    line.reserve(std::strlen(stamp) + target.size() + message.size() + 12);
    line += stamp;
    line += level_name(level);
    line += "][";
    line += target;
    line += "] ";
    line += message;
    return line;
}

void apply_size_rule(const std::filesystem::path& file, std::uintmax_t max_bytes) {
    std::error_code ec;
    auto st = std::filesystem::status(file, ec);
    // A missing path, or anything other than a regular file, is left alone.
    if (ec || !std::filesystem::is_regular_file(st)) return;
    auto size = std::filesystem::file_size(file, ec);
    if (ec || size <= max_bytes) return;
    // remove returns false with no error when the file has already gone; only a real error throws.
    if (!std::filesystem::remove(file, ec) && ec)
        throw std::runtime_error("cannot delete oversized log file " + file.string() + ": " +
                                 os_error_text(ec.value()));
}

void init(const std::filesystem::path& dir) {
    if (dir.empty()) throw std::runtime_error("cannot resolve the log directory");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        throw std::runtime_error("cannot create log directory " + dir.string() + ": " + os_error_text(ec.value()));
    auto path = dir / kFileName;
    // The size rule runs before opening, so an oversized file is replaced by a fresh one instead
    // of being appended to.
    apply_size_rule(path);
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) throw std::runtime_error("cannot open log file " + path.string() + ": " + os_error_text(errno));
    auto& l = logger();
    std::lock_guard lock(l.mutex);
    // A second init closes the earlier file and keeps the new one.
    if (l.file) std::fclose(l.file);
    l.file = f;
}

void set_webview_sink(WebviewSink sink) {
    auto p = sink ? std::make_shared<const WebviewSink>(std::move(sink)) : nullptr;
    auto& l = logger();
    std::lock_guard lock(l.mutex);
    l.sink = std::move(p);
}

void set_flush_scheduler(FlushScheduler scheduler) {
    auto p = scheduler ? std::make_shared<const FlushScheduler>(std::move(scheduler)) : nullptr;
    auto& l = logger();
    std::lock_guard lock(l.mutex);
    // Clearing the scheduler writes out the lines already held back, because no task would come to
    // write them.
    if (!p) flush_locked(l);
    l.scheduler = std::move(p);
}

void shutdown() {
    auto& l = logger();
    std::lock_guard lock(l.mutex);
    flush_locked(l);
    l.scheduler.reset();
    // A task scheduled before shutdown may still run later. It then finds nothing pending, and
    // write_out returns without writing.
    l.flush_scheduled = false;
    if (l.file) std::fclose(l.file);
    l.file = nullptr;
    l.sink.reset();
}

void write(Level level, std::string_view target, std::string_view message) {
    // Trace is below the configured level; numbers outside the enum name no level at all.
    if (level < Level::Error || level > Level::Debug) return;
    if (!filter_log_record(level, target)) return;

    // The time is taken before locking, so lines from different threads can reach the outputs
    // slightly out of timestamp order.
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    std::string line = format_line(local, level, target, message);
    line += '\n';

    auto& l = logger();
    std::shared_ptr<const WebviewSink> sink;
    std::shared_ptr<const FlushScheduler> schedule;
    {
        std::lock_guard lock(l.mutex);
        l.pending += line;
        // An error may be the last thing the program says: it leaves at once.
        if (!l.scheduler || level <= Level::Warn) flush_locked(l);
        else if (!l.flush_scheduled) {
            l.flush_scheduled = true;
            schedule = l.scheduler;
        }
        sink = l.sink;
    }
    // The scheduler is called outside the lock. A scheduler that runs the task at once would
    // otherwise lock the same non-recursive mutex twice on one thread.
    if (schedule) {
        (*schedule)([] {
            auto& lg = logger();
            std::lock_guard lock(lg.mutex);
            lg.flush_scheduled = false;
            flush_locked(lg);
        });
    }
    // t_in_sink is per thread, so a sink that logs sends its own records to standard output and
    // the file but never back into itself.
    if (!sink || t_in_sink) return;
    // Drops the '\n' added above, because the sink takes the line without it.
    line.pop_back();
    t_in_sink = true;
    try {
        (*sink)(std::move(line), event_level(level));
    } catch (...) {
        // A failing sink must not take the logging caller down with it.
    }
    t_in_sink = false;
}

}  // namespace pondle::log
