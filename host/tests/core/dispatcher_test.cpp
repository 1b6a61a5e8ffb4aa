/*
 * Checks the dispatcher that runs the app's own file commands on a Boost.Asio thread pool.
 * is_own_command accepts the nine listed names and rejects near misses. dispatch_command returns
 * false for other names and never calls the resolver. For an own name it posts one task per call;
 * the task hands the name, the request and the assets server state pointer to a runner and answers
 * through the resolver exactly once. A runner's exception becomes an error answer,
 * start_assets_server needs a non-null state, and a task dropped before it runs still answers with
 * an error. Leaving out the runner uses the real file commands.
 */
#include "core/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <vector>


using pondle::core::Dispatcher;
using pondle::ipc::Request;
using pondle::ipc::Response;

namespace {

struct NameCase {
    std::string name;
    bool own;
};

// Quotes the name in test output so leading or trailing spaces show.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class OwnCommandName : public testing::TestWithParam<NameCase> {};

TEST_P(OwnCommandName, ExactCaseSensitiveMatch) {
    EXPECT_EQ(pondle::core::is_own_command(GetParam().name), GetParam().own) << '"' << GetParam().name << '"';
}

// Besides the nine names, the near misses differ by case, by one byte, by surrounding spaces, by a
// hyphen or by a trailing NUL. Others have lengths next to the real ones: 19 bytes like
// merge_file_fragment and start_assets_server, 8 bytes one short of read_file, and 21 bytes one
// past create_file_fragment.
INSTANTIATE_TEST_SUITE_P(
    Names, OwnCommandName,
    testing::Values(NameCase{"read_file", true}, NameCase{"copy_file", true}, NameCase{"write_file", true},
                    NameCase{"upload_file", true}, NameCase{"get_file_type", true},
                    NameCase{"create_cache_file", true}, NameCase{"merge_file_fragment", true},
                    NameCase{"start_assets_server", true}, NameCase{"create_file_fragment", true},
                    NameCase{"Read_file", false}, NameCase{"read_filE", false}, NameCase{"read_file ", false},
                    NameCase{" read_file", false}, NameCase{"readfile", false}, NameCase{"read-file", false},
                    NameCase{"merge_file_fragmenu", false}, NameCase{"start_assets_serveR", false},
                    NameCase{"abcdefghijklmnopqrs", false},           // 19 bytes, neither name
                    NameCase{"read_fil", false},                      // 8 bytes
                    NameCase{"create_file_fragments", false},         // 21 bytes
                    NameCase{std::string("read_file\0", 10), false},  // trailing NUL
                    NameCase{"", false}, NameCase{"plugin:fs|stat", false}));

// Collects answers and counts them; waits with a timeout so a missing answer fails instead of hanging.
struct Answers {
    // Guards got, which resolver calls fill from pool threads.
    std::mutex m;
    std::condition_variable cv;
    std::vector<Response> got;

    // The returned function captures this, so the Answers object must outlive every call
    // dispatched with it.
    pondle::ipc::Resolver resolver() {
        return [this](Response r) {
            std::lock_guard lock(m);
            got.push_back(std::move(r));
            cv.notify_all();
        };
    }
    // Returns false if fewer than n answers arrived within 10 seconds.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
    }
};

// A request from the main window with a path argument.
Request request(std::string name) {
    Request r;
    r.command = std::move(name);
    r.args = {{"path", "/tmp/x"}};
    r.window_label = "main";
    return r;
}

TEST(Dispatcher, UnknownNameIsNotTakenAndNotAnswered) {
    boost::asio::thread_pool pool(2);
    std::atomic<int> ran{0};
    Answers a;
    Dispatcher d(pool, nullptr, [&](auto, const auto&, auto) { ++ran; return Response::null(); });
    // "read_File" differs from read_file only by case, and the plugin key belongs to the
    // permission layer, so neither name is taken.
    EXPECT_FALSE(d.dispatch_command(request("read_File"), a.resolver()));
    EXPECT_FALSE(d.dispatch_command(request("plugin:window|close"), a.resolver()));
    // join waits for any posted work, so the checks below see everything a stray task could have
    // done.
    pool.join();
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(a.got.empty());
}

struct BodyCase {
    std::string label;
    std::function<Response()> body;
    bool ok;
    std::string text;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.label; }

class DispatcherBody : public testing::TestWithParam<BodyCase> {};

TEST_P(DispatcherBody, AnswersExactlyOnce) {
    boost::asio::thread_pool pool(2);
    Answers a;
    std::string seen_name, seen_label;
    // Records what the runner received, so the test can check that the name and the window label
    // were passed through.
    Dispatcher d(pool, nullptr, [&](std::string_view name, const Request& req, auto*) {
        seen_name = name;
        seen_label = req.window_label;
        return GetParam().body();
    });
    ASSERT_TRUE(d.dispatch_command(request("read_file"), a.resolver()));
    // Waiting first and then joining lets a hung task fail after the timeout instead of blocking
    // in join.
    ASSERT_TRUE(a.wait_for(1));
    pool.join();
    // Exactly one answer after join shows the resolver was not called a second time.
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_EQ(seen_name, "read_file");
    EXPECT_EQ(seen_label, "main");
    EXPECT_EQ(a.got[0].ok, GetParam().ok);
    EXPECT_EQ(a.got[0].body, GetParam().text);
}

// A std::exception's what() becomes the error body, while anything else thrown yields the generic
// "command <name> failed" text.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DispatcherBody,
    testing::Values(
        BodyCase{"value", [] { return Response::value({{"size", 5}}); }, true, R"({"size":5})"},
        BodyCase{"error", [] { return Response::error("保存文件失败: disk full"); }, false, "保存文件失败: disk full"},
        BodyCase{"throws", []() -> Response { throw std::runtime_error("body blew up"); }, false, "body blew up"},
        BodyCase{"throws_other", []() -> Response { throw 42; }, false, "command read_file failed"}),
    [](const auto& info) { return info.param.label; });

TEST(Dispatcher, StartAssetsServerWithoutStateIsAnsweredWithoutRunning) {
    boost::asio::thread_pool pool(1);
    Answers a;
    std::atomic<int> ran{0};
    // With a null state pointer, start_assets_server must be refused before the runner runs.
    Dispatcher d(pool, nullptr, [&](auto, const auto&, auto) { ++ran; return Response::null(); });
    ASSERT_TRUE(d.dispatch_command(request("start_assets_server"), a.resolver()));
    ASSERT_TRUE(a.wait_for(1));
    pool.join();
    EXPECT_EQ(ran, 0);
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_FALSE(a.got[0].ok);
    EXPECT_EQ(a.got[0].body, pondle::core::kUnmanagedStateText);
    // The refusal names both the missing state and the command, in backticks.
    EXPECT_NE(a.got[0].body.find("`state`"), std::string::npos);
    EXPECT_NE(a.got[0].body.find("`start_assets_server`"), std::string::npos);
}

TEST(Dispatcher, StateIsHandedToTheBody) {
    boost::asio::thread_pool pool(1);
    // The dispatcher only hands the pointer on; no real server state is needed.
    alignas(std::max_align_t) static unsigned char storage[64];
    // The storage is never read; only the pointer value is compared.
    auto* state = reinterpret_cast<pondle::files::AssetsServerState*>(storage);
    Answers a;
    pondle::files::AssetsServerState* seen = nullptr;
    Dispatcher d(pool, state, [&](auto, const auto&, auto* s) { seen = s; return Response::null(); });
    ASSERT_TRUE(d.dispatch_command(request("start_assets_server"), a.resolver()));
    ASSERT_TRUE(a.wait_for(1));
    pool.join();
    EXPECT_EQ(seen, state);
    EXPECT_TRUE(a.got[0].ok);
}

TEST(Dispatcher, CallsRunAsSeparateConcurrentTasks) {
    // Four threads, so both calls can run at the same time.
    boost::asio::thread_pool pool(4);
    Answers a;
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    Dispatcher d(pool, nullptr, [&](auto, const auto&, auto) {
        std::unique_lock lock(m);
        ++inside;
        cv.notify_all();
        // Both calls must be inside at once: one task per call, not a queue.
        bool both = cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= 2; });
        // If the calls ran one after the other, the first would wait the full 10 seconds and then
        // return this error, failing the ok check.
        return both ? Response::null() : Response::error("ran one after the other");
    });
    ASSERT_TRUE(d.dispatch_command(request("create_file_fragment"), a.resolver()));
    ASSERT_TRUE(d.dispatch_command(request("create_file_fragment"), a.resolver()));
    ASSERT_TRUE(a.wait_for(2));
    pool.join();
    ASSERT_EQ(a.got.size(), 2u);
    for (const auto& r : a.got) EXPECT_TRUE(r.ok) << r.body;
}

TEST(Dispatcher, DroppedTaskStillAnswersOnce) {
    Answers a;
    std::atomic<int> ran{0};
    {
        boost::asio::thread_pool pool(1);
        std::promise<void> release;
        std::promise<void> started;
        // This task holds the pool's only thread until release is set, so the dispatched call can
        // only wait in the queue.
        boost::asio::post(pool, [&] {
            started.set_value();
            release.get_future().wait();
        });
        // Waiting for started makes sure the blocker holds the thread before the call is queued.
        started.get_future().wait();
        Dispatcher d(pool, nullptr, [&](auto, const auto&, auto) { ++ran; return Response::null(); });
        ASSERT_TRUE(d.dispatch_command(request("copy_file"), a.resolver()));
        // Stopping before releasing the blocker means the queued task is discarded and never run.
        pool.stop();
        release.set_value();
        pool.join();
    }
    // The pool's life ends with the block, so the single failed answer must come from the
    // discarded task itself, with ran still 0.
    EXPECT_EQ(ran, 0);
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_FALSE(a.got[0].ok);
}

TEST(Dispatcher, DefaultRunnerIsTheFileCommands) {
    boost::asio::thread_pool pool(1);
    Answers a;
    Dispatcher d(pool, nullptr);
    Request r = request("read_file");
    // An empty object, so the request has no path.
    r.args = pondle::ipc::Json::object();
    ASSERT_TRUE(d.dispatch_command(std::move(r), a.resolver()));
    ASSERT_TRUE(a.wait_for(1));
    pool.join();
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_FALSE(a.got[0].ok) << "read_file without path must fail";
}

}  // namespace
