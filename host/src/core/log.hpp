// The program's one logging pipeline: level test, record filter, line format
// and the three outputs (standard output, pondle.log, the "log://log" event).
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace pondle::log {

// Severity order: Error is the most severe.
enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Target under which the event-loop runner of our windowing layer logs; its
// very frequent records are dropped by filter_log_record.
inline constexpr std::string_view kEventLoopTarget = "pondle::platform::event_loop::runner";

// true keeps the record. T shorter than P: kept; same length: dropped when
// equal; longer: dropped when P occurs inside it.
bool filter_log_record(Level level, std::string_view target, std::string_view runner_path = kEventLoopTarget);

const char* level_name(Level level);
// "log://log" level: 1 Trace .. 5 Error.
int event_level(Level level);

// "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message"
std::string format_line(const std::tm& local_time, Level level, std::string_view target, std::string_view message);

// Size rule at start: an existing file larger than `max_bytes` is deleted.
inline constexpr std::uintmax_t kMaxFileBytes = 40000;
// The package name followed by ".log".
inline constexpr const char* kFileName = "pondle.log";
void apply_size_rule(const std::filesystem::path& file, std::uintmax_t max_bytes = kMaxFileBytes);

// Receives each line for the web view (without line feed) and its event level.
// Called on the thread that logged, after the line is written and outside the
// logger's lock; the sink must not block. Records logged from inside the sink
// reach standard output and the file but not the sink again.
using WebviewSink = std::function<void(std::string line, int level)>;

// Creates the log directory, applies the size rule and opens `dir`/pondle.log
// for appending. Throws std::runtime_error with a readable text on failure.
// Records written before init reach standard output (and the sink) only.
void init(const std::filesystem::path& dir);
void set_webview_sink(WebviewSink sink);
// Writes everything still pending to standard output and the file, then closes the file.
void shutdown();

// Runs a task soon on another turn of the program's event loop (any thread may call it).
using FlushScheduler = std::function<void(std::function<void()> task)>;
// With a scheduler, Info and Debug lines are written behind: each batch of
// lines logged before the next turn of the event loop costs one write to
// each output. Error and Warn lines are written at once, with all before
// them. Without one (the default) every line is written at once.
void set_flush_scheduler(FlushScheduler scheduler);

// Drops Trace, records the filter refuses, and values that are no Level.
void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view m) { write(Level::Error, target, m); }
inline void warn(std::string_view target, std::string_view m) { write(Level::Warn, target, m); }
inline void info(std::string_view target, std::string_view m) { write(Level::Info, target, m); }
inline void debug(std::string_view target, std::string_view m) { write(Level::Debug, target, m); }

}  // namespace pondle::log
