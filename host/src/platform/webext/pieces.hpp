// Bridge messages cut into pieces small enough to travel inline.
//
// WebKit moves a message above about 4 KiB between its processes through a
// fresh shared-memory file: created, mapped and unmapped on both sides for
// every message, each unmapping a TLB shootdown across all threads of the
// process. A typical busy delivery (some frames and their log lines) is a few
// KiB, so it goes as a handful of small messages instead and is put together
// again before anyone reads it. Large transfers still go in one message: there
// the shared file is the cheap way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pondle::webext {

/** Longest piece: what fits inline with the message's name and framing. */
inline constexpr std::size_t kPieceBytes = 3584;
/** Longer texts go whole. */
inline constexpr std::size_t kMostPieced = 16 * kPieceBytes;

/** A short text needs no cutting; a long one is cheaper whole. */
inline constexpr bool goes_whole(std::size_t size) { return size <= kPieceBytes || size > kMostPieced; }

/** Calls `send(piece, last)` for each piece of `text`, in order; one call for a text that goes whole. */
template <class Send>
void send_in_pieces(std::string_view text, Send&& send) {
    if (goes_whole(text.size())) {
        send(text, true);
        return;
    }
    for (std::size_t at = 0; at < text.size(); at += kPieceBytes) {
        std::string_view piece = text.substr(at, kPieceBytes);
        send(piece, at + piece.size() == text.size());
    }
}

/** Puts the pieces of one text together again; pieces of one sender arrive in order. */
class Reassembly {
public:
    /** Keeps a piece that is not the last. */
    void add(std::string_view piece) { parts_.append(piece); }
    /**
     * The whole text once its last piece has come: `last` itself when nothing
     * came before it (no copy), else the kept pieces with it.
     */
    std::string_view finish(std::string_view last) {
        if (parts_.empty()) return last;
        parts_.append(last);
        whole_.swap(parts_);
        parts_.clear();
        return whole_;
    }
    /** The sender is gone: pieces of a text it never finished are dropped. */
    void reset() { parts_.clear(); }

private:
    std::string parts_;
    std::string whole_;
};

}  // namespace pondle::webext
