/*
 * Moves length-prefixed text frames over a non-blocking stream socket, driven by GLib sources on
 * the given main context. The input source calls read_all, which drains the socket into in_, hands
 * each complete frame to on_frame_ with a NUL after it, and closes on end of file, a read error or
 * an oversized length. send tries to write the header and text at once, queues what the socket
 * does not take in out_, and a writable source finishes it through write_some. The shared alive_
 * flag lets read_all notice that a frame callback destroyed the channel.
 */
#include "platform/webext/channel.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pondle::webext {

namespace {
// Both ends are one machine: the length goes in its own byte order.
constexpr std::size_t kHeader = sizeof(std::uint32_t);
// Each read offers up to this many bytes; the buffer grows until this much room plus one spare
// byte is free.
constexpr std::size_t kReadChunk = 64 * 1024;
// A buffer that grew for a large frame is given back once it is drained.
constexpr std::size_t kKeepBytes = 1024 * 1024;

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }
}  // namespace

Channel::Channel(int fd, OnFrame on_frame, OnClosed on_closed, GMainContext* context, int priority)
    : fd_(fd), on_frame_(std::move(on_frame)), on_closed_(std::move(on_closed)), context_(context), priority_(priority) {
    if (fd_ < 0) return;
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    fcntl(fd_, F_SETFD, FD_CLOEXEC);
    in_source_ = g_unix_fd_source_new(fd_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_priority(in_source_, priority_);
    // A unix fd source calls its callback with the fd, condition and data, so on_readable has that
    // signature and is cast only to be stored.
    g_source_set_callback(in_source_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&Channel::on_readable)), this,
                          nullptr);
    g_source_attach(in_source_, context_);
}

Channel::~Channel() {
    *alive_ = false;
    close_now();
}

void Channel::close_now() {
    for (GSource** s : {&in_source_, &out_source_}) {
        if (!*s) continue;
        g_source_destroy(*s);
        g_source_unref(*s);
        *s = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Swapping with an empty string frees the buffers, which clear would keep.
    std::string().swap(in_);
    std::string().swap(out_);
    in_used_ = out_sent_ = 0;
}

gboolean Channel::on_readable(gint, GIOCondition, gpointer self) {
    // The channel may be gone when this returns: touch nothing after it.
    static_cast<Channel*>(self)->read_all();
    return G_SOURCE_CONTINUE;
}

void Channel::read_all() {
    // A local copy keeps the flag readable even if on_frame_ destroys this channel and its member.
    std::shared_ptr<bool> alive = alive_;
    bool gone = false;
    for (;;) {
        // One spare byte past the data, so the last frame can be followed by a NUL.
        if (in_.size() - in_used_ < kReadChunk + 1) in_.resize(std::max(in_.size() * 2, in_used_ + kReadChunk + 1));
        std::size_t room = in_.size() - in_used_ - 1;
        ssize_t n = ::read(fd_, in_.data() + in_used_, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block()) break;
        // Zero is end of file; any other error also ends the channel, after the frames already
        // read are delivered.
        if (n <= 0) {
            gone = true;
            break;
        }
        in_used_ += static_cast<std::size_t>(n);
        // A short read means the socket is empty for now, which saves a read that would only fail
        // with EAGAIN.
        if (static_cast<std::size_t>(n) < room) break;
    }
    std::size_t pos = 0;
    while (in_used_ - pos >= kHeader) {
        std::uint32_t length;
        std::memcpy(&length, in_.data() + pos, kHeader);
        if (length > kMostFrame) {
            gone = true;
            break;
        }
        if (in_used_ - pos - kHeader < length) break;
        char* text = in_.data() + pos + kHeader;
        // The byte after the text may be the next header, so it is saved and restored; the spare
        // byte makes it exist even at the end of the data.
        char after = text[length];
        text[length] = '\0';
        on_frame_(std::string_view(text, length));
        if (!*alive) return;
        text[length] = after;
        pos += kHeader + length;
    }
    if (gone) {
        close_now();
        // Moved out so it runs once and outlives a channel it destroys.
        OnClosed closed = std::move(on_closed_);
        if (closed) closed();
        return;
    }
    if (pos > 0) {
        std::memmove(in_.data(), in_.data() + pos, in_used_ - pos);
        in_used_ -= pos;
    }
    // A buffer grown to 2 MiB for one frame, with under 64 KiB left, drops back to 65537 bytes.
    if (in_.size() > kKeepBytes && in_used_ < kReadChunk) {
        in_.resize(kReadChunk + 1);
        in_.shrink_to_fit();
    }
}

bool Channel::send(std::string_view text) {
    if (fd_ < 0 || text.size() > kMostFrame) return false;
    auto length = static_cast<std::uint32_t>(text.size());
    const char* header = reinterpret_cast<const char*>(&length);
    // Queued bytes must leave first, so the frame is appended to keep order.
    if (pending() > 0) {
        out_.append(header, kHeader).append(text);
        return true;
    }
    iovec parts[2] = {{const_cast<char*>(header), kHeader}, {const_cast<char*>(text.data()), text.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    ssize_t n;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
    do n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    // A peer that is gone: the reading side sees it and closes.
    if (n < 0 && !would_block()) return false;
    std::size_t done = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (done == kHeader + text.size()) return true;
    out_.clear();
    out_sent_ = 0;
    // With 2 of the 4 header bytes sent, the other 2 and all the text are queued; with 10 bytes
    // sent, the text from offset 6.
    if (done < kHeader) {
        out_.append(header + done, kHeader - done).append(text);
    } else {
        out_.append(text.substr(done - kHeader));
    }
    watch_writable();
    return true;
}

void Channel::watch_writable() {
    if (out_source_ || fd_ < 0) return;
    out_source_ = g_unix_fd_source_new(fd_, G_IO_OUT);
    g_source_set_priority(out_source_, priority_);
    g_source_set_callback(out_source_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&Channel::on_writable)), this,
                          nullptr);
    g_source_attach(out_source_, context_);
}

gboolean Channel::on_writable(gint, GIOCondition, gpointer self) {
    auto* c = static_cast<Channel*>(self);
    c->write_some();
    // Returning REMOVE destroys the source, so only its reference is dropped here.
    if (c->pending() > 0 && c->fd_ >= 0) return G_SOURCE_CONTINUE;
    if (c->out_source_) {
        g_source_unref(c->out_source_);
        c->out_source_ = nullptr;
    }
    return G_SOURCE_REMOVE;
}

void Channel::write_some() {
    while (pending() > 0) {
        ssize_t n = ::send(fd_, out_.data() + out_sent_, pending(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block()) break;
        if (n < 0) {
            // The peer is gone; the reading side closes.
            out_sent_ = out_.size();
            break;
        }
        out_sent_ += static_cast<std::size_t>(n);
    }
    if (pending() == 0) {
        out_.clear();
        out_sent_ = 0;
        if (out_.capacity() > kKeepBytes) out_.shrink_to_fit();
    } else if (out_sent_ > kKeepBytes && out_sent_ * 2 > out_.size()) {
        out_.erase(0, out_sent_);
        out_sent_ = 0;
    }
}

}  // namespace pondle::webext
