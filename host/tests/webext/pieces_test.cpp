/*
 * Tests send_in_pieces, which cuts a text into pieces of at most kPieceBytes and flags the last
 * one, while texts longer than kMostPieced go whole. It also tests Reassembly, which gathers
 * pieces with add and returns the joined text from finish before starting empty again.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/webext/pieces.hpp"

namespace {

using pondle::webext::kMostPieced;
using pondle::webext::kPieceBytes;
using pondle::webext::Reassembly;
using pondle::webext::send_in_pieces;

std::string text_of_size(std::size_t n) {
    std::string s(n, ' ');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

TEST(BridgePieces, CutsMidSizedTextsAndPutsThemTogetherInOrder) {
    struct Case {
        std::size_t size;
        std::size_t pieces;
    };
    // Counts are the size divided by kPieceBytes, rounded up, and an empty text is still sent as
    // one piece.
    const Case cases[] = {
        {0, 1},
        {kPieceBytes, 1},
        {kPieceBytes + 1, 2},
        {3 * kPieceBytes, 3},
        {kMostPieced, 16},
        {kMostPieced + 1, 1},  // a large transfer goes whole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string text = text_of_size(c.size);
        std::vector<std::pair<std::string, bool>> sent;
        send_in_pieces(text, [&](std::string_view piece, bool last) { sent.emplace_back(piece, last); });
        ASSERT_EQ(sent.size(), c.pieces);
        Reassembly r;
        std::string whole;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_LE(sent[i].first.size(), c.pieces > 1 ? kPieceBytes : c.size);
            EXPECT_EQ(sent[i].second, i + 1 == sent.size());
            // Only the flagged last piece goes to finish, the rest to add.
            if (sent[i].second) whole = std::string(r.finish(sent[i].first));
            else r.add(sent[i].first);
        }
        EXPECT_EQ(whole, text);
    }
}

TEST(BridgePieces, OneTextsPiecesDoNotLeakIntoTheNext) {
    Reassembly r;
    r.add("ab");
    EXPECT_EQ(r.finish("c"), "abc");
    EXPECT_EQ(r.finish("single"), "single");
    r.add("x");
    EXPECT_EQ(r.finish("y"), "xy");
}

TEST(BridgePieces, ASenderThatIsGoneLeavesNoPiecesBehind) {
    Reassembly r;
    r.add("half of a message");
    r.reset();
    EXPECT_EQ(r.finish("1 0"), "1 0");
}

// With nothing gathered, finish returns a view of its own argument.
TEST(BridgePieces, AWholeTextIsHandedBackWithoutACopy) {
    Reassembly r;
    std::string_view last = "1 0 [[]]";
    EXPECT_EQ(r.finish(last).data(), last.data());
}

}  // namespace
