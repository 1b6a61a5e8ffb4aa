// Which document of a window the host's deliveries go to, and how many are
// on their way to it. No display code: the shell feeds it the relay's words.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace pondle::core {

/** A message of the relay: "<page> <taken>" with an optional "<id> <json>" batch. */
struct RelayMessage {
    std::string_view page;
    std::uint64_t taken = 0;
    std::optional<std::uint64_t> id;  // absent: no batch
    std::string_view batch;
};

/** Reads a relay message; nullopt when its words are not as above. */
std::optional<RelayMessage> parse_relay_message(std::string_view text);

class DeliveryFlow {
public:
    /** Deliveries that may be on their way to the page at once. */
    static constexpr std::uint64_t kInFlight = 2;
    /** Documents remembered after they were replaced. */
    static constexpr std::size_t kPastPages = 8;

    enum class From { Current, NewPage, PastPage };

    /**
     * A message from document `page` that has taken `taken` deliveries. A new
     * document becomes the one deliveries go to and starts counting afresh; a
     * late message of a replaced one says nothing about deliveries.
     */
    From on_message(std::string_view page, std::uint64_t taken);

    bool may_send() const { return listening_ && sent_ - taken_ < kInFlight; }
    void did_send() { ++sent_; }
    /** The page's process is gone: its successor's first message starts anew. */
    void reset();

    bool listening() const { return listening_; }
    const std::string& page() const { return page_; }

private:
    std::string page_;
    std::deque<std::string> past_;
    bool listening_ = false;
    std::uint64_t sent_ = 0;
    std::uint64_t taken_ = 0;
};

}  // namespace pondle::core
