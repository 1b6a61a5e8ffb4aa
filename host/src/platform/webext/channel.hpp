// The bridge's own connection between the host and a page's process: texts in
// frames over one end of a socket pair each, read and written by the main
// loop of each side.
//
// WebKit's messages between its processes are read by a thread of their own
// and handed to the main thread from there: two wake-ups per message on each
// side, and on a busy machine either may wait for a CPU. The socket wakes the
// main thread itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <glib.h>

namespace pondle::webext {

/**
 * Where the page's process watches its end. At the default priority a busy bot
 * kept the page's timers waiting for up to 150 ms; here the bridge takes turns
 * with them. (The host watches its end at the default priority, with the
 * bot's own socket.)
 */
inline constexpr int kPagePriority = G_PRIORITY_HIGH_IDLE;

class Channel {
public:
    /** A whole frame; its text is followed by a NUL. */
    using OnFrame = std::function<void(std::string_view)>;
    /** The peer is gone or broke the framing; called once, last. */
    using OnClosed = std::function<void()>;

    /** Longest frame either side sends or takes; a longer length means the peer is broken. */
    static constexpr std::size_t kMostFrame = std::size_t{1} << 30;

    /** Takes `fd` (a stream socket; made non-blocking) and watches it on `context` (the default one if null). */
    Channel(int fd, OnFrame on_frame, OnClosed on_closed, GMainContext* context = nullptr, int priority = G_PRIORITY_DEFAULT);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    /** Queues one frame; what the socket does not take now leaves from the main loop. False once closed or too long. */
    bool send(std::string_view text);
    bool open() const { return fd_ >= 0; }
    /** Bytes waiting to leave. */
    std::size_t pending() const { return out_.size() - out_sent_; }

private:
    static gboolean on_readable(gint fd, GIOCondition condition, gpointer self);
    static gboolean on_writable(gint fd, GIOCondition condition, gpointer self);
    void read_all();
    void write_some();
    void watch_writable();
    void close_now();

    int fd_;
    OnFrame on_frame_;
    OnClosed on_closed_;
    GMainContext* context_;
    int priority_;
    GSource* in_source_ = nullptr;
    GSource* out_source_ = nullptr;
    std::string in_;
    std::size_t in_used_ = 0;  // bytes of in_ that hold received data
    std::string out_;
    std::size_t out_sent_ = 0;
    // Cleared when the channel goes away, so a callback that destroys it is noticed.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace pondle::webext
