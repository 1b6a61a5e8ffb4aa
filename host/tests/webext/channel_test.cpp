/*
 * Tests Channel, which carries frames over a stream socket as a 4-byte length in host byte order
 * followed by the bytes, as the broken-length cases write them by hand. Pair puts one Channel at
 * each end of a socket pair, each on its own GMainContext, so one side can run while the other
 * stands still. Received records each delivered frame, whether a NUL follows its view, and how
 * often close ran. Cases cover frame sizes, a writer kept waiting, traffic both ways, a departing
 * peer, corrupt lengths and a receiver destroyed from its own callback.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/webext/channel.hpp"

namespace {

using pondle::webext::Channel;

// A text whose bytes tell where in it they are (NULs included).
std::string text_of_size(std::size_t n, unsigned seed) {
    // Byte i is (i * 131 + seed) & 0xff, so with seed 0 byte 1 is 131; a distinct seed per frame
    // makes same-sized frames differ.
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
    return s;
}

struct Received {
    std::vector<std::string> frames;
    bool terminated = true;  // every view was followed by a NUL
    int closed = 0;
};

// Two channels over one socket pair, each on its own main context so either
// side can stand still.
struct Pair {
    // Private contexts rather than the default one, so each side's sources run only when that
    // context is iterated.
    GMainContext* ctx_a = g_main_context_new();
    GMainContext* ctx_b = g_main_context_new();
    Received got_a, got_b;
    std::unique_ptr<Channel> a, b;
    int raw_b = -1;  // b's fd when b is not a channel

    explicit Pair(bool b_is_channel = true) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The close callbacks capture this, so a Pair must stay where it was built.
        a = std::make_unique<Channel>(fds[0], recorder(got_a), [this] { ++got_a.closed; }, ctx_a);
        if (b_is_channel)
            b = std::make_unique<Channel>(fds[1], recorder(got_b), [this] { ++got_b.closed; }, ctx_b);
        else
            raw_b = fds[1];
    }
    // Channels go before the contexts they are attached to are released.
    ~Pair() {
        a.reset();
        b.reset();
        if (raw_b >= 0) close(raw_b);
        g_main_context_unref(ctx_a);
        g_main_context_unref(ctx_b);
    }
    static Channel::OnFrame recorder(Received& r) {
        return [&r](std::string_view v) {
            r.frames.emplace_back(v);
            // Reads one byte past the view: the channel is expected to keep a NUL there, and
            // terminated records any frame where it does not.
            if (v.data()[v.size()] != '\0') r.terminated = false;
        };
    }
    // Runs both sides until `done` or a few seconds pass.
    template <class F>
    bool run_until(F done, bool run_b = true) {
        // Both contexts are iterated without blocking; when neither had work the loop sleeps 200
        // µs rather than spin, and run_b false keeps side b still.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            bool busy = g_main_context_iteration(ctx_a, FALSE);
            if (run_b) busy |= g_main_context_iteration(ctx_b, FALSE);
            if (!busy) g_usleep(200);
        }
        return true;
    }
};

TEST(Channel, FramesOfEverySizeArriveWholeAndInOrder) {
    // Around the header, the read chunk and the socket's buffer; one far beyond.
    const std::vector<std::size_t> sizes = {0, 1, 3, 4, 5, 4095, 65535, 65536, 65537, 1 << 20, (3 << 20) + 7, 0, 2};
    Pair p;
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        sent.push_back(text_of_size(sizes[i], static_cast<unsigned>(i)));
        ASSERT_TRUE(p.a->send(sent.back()));
    }
    ASSERT_TRUE(p.run_until([&] { return p.got_b.frames.size() == sent.size(); }));
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(p.got_b.frames[i], sent[i]) << "frame " << i << " of " << sizes[i];
    EXPECT_TRUE(p.got_b.terminated);
    // Once everything is delivered the sender holds nothing pending and the reader has seen no
    // close.
    EXPECT_EQ(p.a->pending(), 0u);
    EXPECT_EQ(p.got_b.closed, 0);
}

TEST(Channel, WhatThePeerDoesNotTakeWaitsAndLeavesLater) {
    Pair p;
    std::vector<std::string> sent;
    // 64 frames of about 256 KiB, roughly 16 MiB, more than the socket pair holds, so with only
    // side a running the sender must keep the rest pending.
    for (int i = 0; i < 64; ++i) {
        sent.push_back(text_of_size(256 * 1024 + i, i));
        ASSERT_TRUE(p.a->send(sent.back()));
    }
    // The reader stands still: the socket fills and the rest waits.
    for (int i = 0; i < 50; ++i) g_main_context_iteration(p.ctx_a, FALSE);
    EXPECT_GT(p.a->pending(), 0u);
    EXPECT_TRUE(p.got_b.frames.empty());
    ASSERT_TRUE(p.run_until([&] { return p.got_b.frames.size() == sent.size(); }));
    EXPECT_EQ(p.got_b.frames, sent);
    EXPECT_EQ(p.a->pending(), 0u);
}

TEST(Channel, BothWaysAtOnce) {
    Pair p;
    std::vector<std::string> to_b, to_a;
    for (int i = 0; i < 200; ++i) {
        // Sizes vary with i, e.g. i = 71 gives 71 * 997 % 70000 = 787; both sides queue all 200
        // frames before either reads, so each must keep reading while its own writes wait.
        to_b.push_back(text_of_size(i * 997 % 70000, i));
        to_a.push_back(text_of_size(i * 613 % 50000, i + 7));
        ASSERT_TRUE(p.a->send(to_b.back()));
        ASSERT_TRUE(p.b->send(to_a.back()));
    }
    ASSERT_TRUE(p.run_until([&] { return p.got_b.frames.size() == to_b.size() && p.got_a.frames.size() == to_a.size(); }));
    EXPECT_EQ(p.got_b.frames, to_b);
    EXPECT_EQ(p.got_a.frames, to_a);
}

TEST(Channel, FramesSentBeforeThePeerWentAwayArriveThenItIsClosedOnce) {
    Pair p;
    for (const char* t : {"one", "two", "three"}) ASSERT_TRUE(p.a->send(t));
    // a is destroyed right after its sends; the three frames must still reach b, followed by
    // exactly one close.
    p.a.reset();
    ASSERT_TRUE(p.run_until([&] { return p.got_b.closed > 0; }));
    EXPECT_EQ(p.got_b.frames, (std::vector<std::string>{"one", "two", "three"}));
    // Nothing more, however long it runs.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(p.ctx_b, FALSE);
    EXPECT_EQ(p.got_b.closed, 1);
    EXPECT_FALSE(p.b->open());
    EXPECT_FALSE(p.b->send("after"));
}

TEST(Channel, SendingToAPeerThatIsGoneFailsQuietly) {
    Pair p;
    p.b.reset();
    // Whether the first write fails or is taken by the kernel, the reader notices and closes.
    p.a->send(text_of_size(1 << 20, 1));
    ASSERT_TRUE(p.run_until([&] { return p.got_a.closed == 1; }));
    // A closed channel refuses further sends.
    EXPECT_FALSE(p.a->send("x"));
}

TEST(Channel, ABrokenLengthClosesWithoutAFrame) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Lengths are copied byte for byte from a uint32, so they are in host byte order, the order in
    // which the channel reads them.
    std::uint32_t huge = 0xffffffffu;
    std::uint32_t three = 3;
    const std::vector<Case> cases = {
        {"a length beyond any frame", std::string(reinterpret_cast<const char*>(&huge), 4) + "abc"},
        {"a good frame, then a length beyond any frame",
         std::string(reinterpret_cast<const char*>(&three), 4) + "abc" + std::string(reinterpret_cast<const char*>(&huge), 4)},
    };
    for (const auto& c : cases) {
        Pair p(false);
        ASSERT_EQ(write(p.raw_b, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size())) << c.what;
        ASSERT_TRUE(p.run_until([&] { return p.got_a.closed == 1; }, false)) << c.what;
        // Whether the good "abc" of the second case is delivered before the close is left open: at
        // most one frame, and only that one.
        EXPECT_LE(p.got_a.frames.size(), 1u) << c.what;
        for (auto& f : p.got_a.frames) EXPECT_EQ(f, "abc") << c.what;
        EXPECT_FALSE(p.a->open()) << c.what;
    }
}

TEST(Channel, AFrameMayDestroyItsChannel) {
    Pair p;
    int seen = 0;
    // The receiver's owner lets it go on its first frame; the frames behind it are not delivered.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // A separate socket pair, so the receiver can be owned by a unique_ptr the test clears; p only
    // lends its contexts and run_until.
    Channel sender(fds[0], [](std::string_view) {}, [] {}, p.ctx_a);
    std::unique_ptr<Channel> receiver;
    // The frame callback destroys the receiver from inside delivery; the close callback fails the
    // test, so destruction this way must not report a close.
    receiver = std::make_unique<Channel>(fds[1], [&](std::string_view) { ++seen; receiver.reset(); }, [] { FAIL(); }, p.ctx_b);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(sender.send("frame"));
    ASSERT_TRUE(p.run_until([&] { return receiver == nullptr; }));
    // More iterations show that none of the four remaining frames arrives.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(p.ctx_b, FALSE);
    EXPECT_EQ(seen, 1);
}

}  // namespace
