/*
 * Checks the logger: the line layout, level names and event levels, the filter that drops the
 * windowing event loop's own records, the 40000-byte size rule for an existing log file, and the
 * writing itself. After init(dir), each record goes to standard output, to the log file in dir and
 * to an optional webview sink together with its event level. File writes wait for one scheduled
 * flush per batch, go out at once with an error record, and are flushed by shutdown. The TempDir
 * fixture gives each file test a fresh directory and calls shutdown in TearDown, so the global
 * logger state does not carry over.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using pondle::log::Level;

namespace {

// std::tm counts years from 1900 and months from 0, so (2024, 1, ...) becomes tm_year 124 and
// tm_mon 0.
std::tm make_tm(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return t;
}

struct FormatCase {
    std::tm tm;
    Level level;
    std::string target, message, expected;
};

// Shows the expected line as the case name.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.expected; }

class FormatLine : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatLine, MatchesBracketLayout) {
    const auto& c = GetParam();
    EXPECT_EQ(pondle::log::format_line(c.tm, c.level, c.target, c.message), c.expected);
}

// Date and time fields are zero-padded, so month 1 prints as 01. An empty target still prints
// "[]", an empty message leaves the trailing space, and multibyte text passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Lines, FormatLine,
    testing::Values(
        FormatCase{make_tm(2024, 1, 2, 3, 4, 5), Level::Info, "pondle::core", "hello",
                   "[2024-01-02][03:04:05][INFO][pondle::core] hello"},
        FormatCase{make_tm(1999, 12, 31, 23, 59, 59), Level::Error, "t", "boom",
                   "[1999-12-31][23:59:59][ERROR][t] boom"},
        FormatCase{make_tm(2025, 6, 9, 0, 0, 0), Level::Warn, "", "", "[2025-06-09][00:00:00][WARN][] "},
        FormatCase{make_tm(2025, 10, 10, 12, 30, 7), Level::Debug, "webview", "多字节 text",
                   "[2025-10-10][12:30:07][DEBUG][webview] 多字节 text"},
        FormatCase{make_tm(2025, 10, 10, 12, 30, 7), Level::Trace, "x", "y", "[2025-10-10][12:30:07][TRACE][x] y"}));

TEST(LogLevels, NamesAndEventLevels) {
    struct Row { Level level; const char* name; int event; };
    // Event levels run from 5 for Error down to 1 for Trace.
    for (auto r : {Row{Level::Error, "ERROR", 5}, Row{Level::Warn, "WARN", 4}, Row{Level::Info, "INFO", 3},
                   Row{Level::Debug, "DEBUG", 2}, Row{Level::Trace, "TRACE", 1}}) {
        EXPECT_STREQ(pondle::log::level_name(r.level), r.name);
        EXPECT_EQ(pondle::log::event_level(r.level), r.event);
    }
}

// A 48-character runner path, as the windowing layer's event loop uses.
const std::string kRunner = "pondle_platform::event_loop::runner::dispatch_ab";

struct FilterCase {
    std::string target;
    bool kept;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << '"' << c.target << '"'; }

class FilterRecord : public testing::TestWithParam<FilterCase> {};

// The third argument replaces the default event loop path with kRunner.
TEST_P(FilterRecord, AppliesLengthThenCompareRule) {
    ASSERT_EQ(kRunner.size(), 48u);
    EXPECT_EQ(pondle::log::filter_log_record(Level::Info, GetParam().target, kRunner), GetParam().kept);
}

// A record is dropped only when its target contains the whole runner path. A 47-character prefix
// or a same-length string with other bytes is kept, and so is a long target without the path.
INSTANTIATE_TEST_SUITE_P(
    Targets, FilterRecord,
    testing::Values(FilterCase{kRunner.substr(0, 47), true},        // a 47-character prefix
                    FilterCase{kRunner, false},                     // exactly the path
                    FilterCase{"x" + kRunner.substr(1), true},      // same length, other bytes
                    FilterCase{kRunner + "::poll", false},          // longer, begins with it
                    FilterCase{"crate::" + kRunner + "::inner", false},  // contains it
                    FilterCase{std::string(60, 'a'), true},         // longer, without it
                    FilterCase{"", true}, FilterCase{"pondle::core", true}));

TEST(FilterRecord, DefaultPathIsTheEventLoopTarget) {
    std::string t(pondle::log::kEventLoopTarget);
    // The default path is kEventLoopTarget, so the two-argument form drops it and any target built
    // on it.
    EXPECT_FALSE(pondle::log::filter_log_record(Level::Debug, t));
    EXPECT_FALSE(pondle::log::filter_log_record(Level::Debug, t + "::tick"));
    EXPECT_TRUE(pondle::log::filter_log_record(Level::Debug, t.substr(0, t.size() - 1)));
}

class TempDir : public testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Two random_device draws in the name keep repeated or parallel runs from sharing a
        // directory.
        dir_ = fs::temp_directory_path() / ("pondle-log-test-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // Shutting down first closes the log file before the directory is removed.
        pondle::log::shutdown();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static void fill(const fs::path& p, std::size_t n) {
        // Writes exactly n 'x' bytes, replacing any existing content.
        std::ofstream(p, std::ios::binary) << std::string(n, 'x');
    }
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::vector<std::string> lines(const std::string& s) {
        std::vector<std::string> out;
        std::istringstream in(s);
        // getline drops each '\n', and a final newline adds no empty entry.
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    fs::path dir_;
};

using SizeRule = TempDir;

TEST_F(SizeRule, KeepsAtLimitDeletesAbove) {
    struct Row { std::size_t size; bool kept; };
    // 40000 bytes is the largest size kept; one byte more deletes the file, and an empty file is
    // kept.
    for (auto r : {Row{0, true}, Row{39999, true}, Row{40000, true}, Row{40001, false}, Row{100000, false}}) {
        auto p = dir_ / ("f" + std::to_string(r.size));
        fill(p, r.size);
        pondle::log::apply_size_rule(p);
        EXPECT_EQ(fs::exists(p), r.kept) << r.size;
    }
    // A missing file is not an error.
    EXPECT_NO_THROW(pondle::log::apply_size_rule(dir_ / "missing"));
}

TEST_F(SizeRule, InitAppendsToFileAtLimitAndRestartsAboveIt) {
    // Each size gets its own subdirectory, so both runs start from their own prepared file.
    for (std::size_t size : {40000u, 40001u}) {
        auto d = dir_ / std::to_string(size);
        fs::create_directories(d);
        auto p = d / "pondle.log";
        fill(p, size);
        pondle::log::init(d);
        pondle::log::info("pondle::test", "after start");
        pondle::log::shutdown();
        auto content = slurp(p);
        // At the limit the old bytes stay and the new line is appended after them; above the limit
        // the file starts over, leaving only the new record.
        if (size == 40000) {
            EXPECT_EQ(content.substr(0, 40000), std::string(40000, 'x'));
            EXPECT_NE(content.find("[INFO][pondle::test] after start\n", 40000), std::string::npos);
        } else {
            EXPECT_EQ(content.find("xxxx"), std::string::npos) << "old content must be gone";
            EXPECT_EQ(lines(content).size(), 1u);
        }
    }
}

using LogWrite = TempDir;

TEST_F(LogWrite, DebugReachesAllThreeOutputsTraceAndRunnerNone) {
    auto logdir = dir_ / "a" / "b" / "logs";  // missing parents are created
    pondle::log::init(logdir);
    std::vector<std::pair<std::string, int>> events;
    std::mutex m;
    pondle::log::set_webview_sink([&](std::string line, int level) {
        std::lock_guard lock(m);
        events.emplace_back(std::move(line), level);
    });

    // Of these records only Debug and Error reach any output: Trace and the out-of-range levels 0
    // and 6 are written nowhere, and a record targeted at the event loop is filtered out.
    testing::internal::CaptureStdout();
    pondle::log::debug("pondle::test", "debug record");
    pondle::log::write(Level::Trace, "pondle::test", "trace record");
    pondle::log::write(static_cast<Level>(0), "pondle::test", "no level");
    pondle::log::write(static_cast<Level>(6), "pondle::test", "no level");
    pondle::log::info(pondle::log::kEventLoopTarget, "runner record");
    pondle::log::error("pondle::test", "error record");
    std::string out = testing::internal::GetCapturedStdout();

    // The error record carries the buffered debug line out with it, so the file can be read before
    // shutdown.
    auto file = lines(slurp(logdir / "pondle.log"));
    ASSERT_EQ(file.size(), 2u);
    ASSERT_EQ(events.size(), 2u);
    // Standard output gets the same two lines as the file, in the same order.
    EXPECT_EQ(out, file[0] + "\n" + file[1] + "\n");

    std::regex debug_line(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[DEBUG\]\[pondle::test\] debug record$)");
    EXPECT_TRUE(std::regex_match(file[0], debug_line)) << file[0];
    EXPECT_EQ(events[0].first, file[0]);
    // The sink gets the file's exact line with the event level: 2 for Debug, 5 for Error.
    EXPECT_EQ(events[0].second, 2);
    EXPECT_EQ(events[1].first, file[1]);
    EXPECT_EQ(events[1].second, 5);
}

TEST_F(LogWrite, SinkThatLogsOrThrowsDoesNotLoopOrEscape) {
    pondle::log::init(dir_);
    int calls = 0;
    // The sink logs a warning and then throws. calls staying at 1 shows the nested warning does
    // not reach the sink again, and EXPECT_NO_THROW shows the exception is not passed to the
    // caller.
    pondle::log::set_webview_sink([&](std::string, int) {
        ++calls;
        pondle::log::warn("pondle::sink", "from inside the sink");
        throw std::runtime_error("sink failed");
    });
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(pondle::log::info("pondle::test", "outer"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls, 1);
    auto file = lines(slurp(dir_ / "pondle.log"));
    // The warning still reaches the file, after the outer record.
    ASSERT_EQ(file.size(), 2u);
    EXPECT_NE(file[0].find("] outer"), std::string::npos);
    EXPECT_NE(file[1].find("[WARN][pondle::sink] from inside the sink"), std::string::npos);
}

TEST_F(LogWrite, BeforeInitOnlyStandardOutput) {
    std::vector<std::string> events;
    // Without init there is no file, and only standard output gets the record.
    pondle::log::set_webview_sink([&](std::string line, int) { events.push_back(line); });
    testing::internal::CaptureStdout();
    pondle::log::info("pondle::test", "early");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[INFO][pondle::test] early\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "pondle.log"));
}

TEST_F(LogWrite, InitFailsReadablyWhenDirectoryCannotBeMade) {
    // A plain file where a directory should be makes creating the log directory fail.
    fill(dir_ / "plainfile", 1);
    try {
        pondle::log::init(dir_ / "plainfile" / "logs");
        FAIL() << "init must throw";
    } catch (const std::runtime_error& e) {
        // The error message carries the operating system's error text.
        EXPECT_NE(std::string(e.what()).find("os error"), std::string::npos) << e.what();
    }
}

TEST_F(LogWrite, ConcurrentRecordsAreWrittenWhole) {
    pondle::log::init(dir_);
    // 8 threads × 200 records = 1600 lines expected.
    constexpr int kThreads = 8, kEach = 200;
    testing::internal::CaptureStdout();
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                pondle::log::info("pondle::t" + std::to_string(t), std::string(100, static_cast<char>('a' + t)));
        });
    for (auto& t : ts) t.join();
    testing::internal::GetCapturedStdout();
    auto file = lines(slurp(dir_ / "pondle.log"));
    ASSERT_EQ(file.size(), static_cast<std::size_t>(kThreads * kEach));
    // The backreference \2{99} requires 100 copies of one letter, so a record split or mixed with
    // another fails to match.
    std::regex whole(R"(^\[[^\]]+\]\[[^\]]+\]\[INFO\]\[pondle::t([0-7])\] ([a-h])\2{99}$)");
    for (const auto& l : file) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
        // Each thread writes its own letter, so thread 3 writes 'd' under the target ending in t3.
        EXPECT_EQ(m[2].str()[0] - 'a', std::stoi(m[1].str()));
    }
}

TEST_F(LogWrite, WrittenBehindUntilTheScheduledFlushAnErrorOrShutdown) {
    pondle::log::init(dir_);
    std::vector<std::function<void()>> tasks;
    // The scheduler keeps the flush tasks instead of running them, so the test decides when each
    // flush happens.
    pondle::log::set_flush_scheduler([&](std::function<void()> task) { tasks.push_back(std::move(task)); });
    auto file = [&] { return lines(slurp(dir_ / "pondle.log")); };
    testing::internal::CaptureStdout();

    pondle::log::info("pondle::test", "one");
    pondle::log::debug("pondle::test", "two");
    EXPECT_EQ(tasks.size(), 1u) << "one flush per batch";
    // Both records wait in memory until the scheduled task runs.
    EXPECT_TRUE(file().empty());
    tasks[0]();
    ASSERT_EQ(file().size(), 2u);

    pondle::log::info("pondle::test", "three");
    // The first record after a flush starts a new batch and schedules a second task.
    EXPECT_EQ(tasks.size(), 2u);
    pondle::log::error("pondle::test", "four");  // leaves at once, with everything before it
    auto now = file();
    ASSERT_EQ(now.size(), 4u);
    EXPECT_NE(now[2].find("] three"), std::string::npos);
    EXPECT_NE(now[3].find("[ERROR][pondle::test] four"), std::string::npos);
    tasks[1]();  // a late flush with nothing left writes nothing twice
    EXPECT_EQ(file().size(), 4u);

    pondle::log::info("pondle::test", "five");
    // Shutdown writes the pending record without any scheduled task.
    pondle::log::shutdown();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(file().size(), 5u);
    EXPECT_EQ(lines(out), file()) << "standard output gets the same lines in the same order";
}

}  // namespace
