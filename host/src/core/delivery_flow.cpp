/*
 * Parses the relay's "<page> <taken> [<id> <batch>]" text and keeps one window's delivery counts:
 * on_message follows document changes and records what was taken, did_send counts deliveries, and
 * may_send allows at most kInFlight untaken ones.
 */
#include "core/delivery_flow.hpp"

#include <algorithm>

namespace pondle::core {

namespace {

// Takes the word before the first space and moves rest past it; with no space, rest becomes empty.
std::string_view next_word(std::string_view& rest) {
    auto space = rest.find(' ');
    std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return word;
}

// A decimal count of at most 15 digits.
std::optional<std::uint64_t> count_of(std::string_view word) {
    // Fifteen digits stay below 10^16, far under the uint64 limit, so n cannot overflow.
    if (word.empty() || word.size() > 15) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

}  // namespace

std::optional<RelayMessage> parse_relay_message(std::string_view text) {
    RelayMessage m;
    m.page = next_word(text);
    auto taken = count_of(next_word(text));
    if (m.page.empty() || !taken) return std::nullopt;
    m.taken = *taken;
    if (text.empty()) return m;
    auto id = count_of(next_word(text));
    if (!id) return std::nullopt;
    m.id = id;
    // The batch is the rest, spaces included: "p1 3 7 {"a": 1}" gives id 7 and batch {"a": 1}.
    m.batch = text;
    return m;
}

DeliveryFlow::From DeliveryFlow::on_message(std::string_view page, std::uint64_t taken) {
    From from = From::Current;
    if (page != page_) {
        if (std::find(past_.begin(), past_.end(), page) != past_.end()) return From::PastPage;
        if (!page_.empty()) past_.emplace_back(page_);
        if (past_.size() > kPastPages) past_.pop_front();
        page_ = std::string(page);
        reset();
        from = From::NewPage;
    }
    listening_ = true;
    // Counts only grow, and never past what was sent.
    if (taken <= sent_ && taken > taken_) taken_ = taken;
    return from;
}

void DeliveryFlow::reset() {
    listening_ = false;
    sent_ = taken_ = 0;
}

}  // namespace pondle::core
