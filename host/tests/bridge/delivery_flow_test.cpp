/*
 * Tests parse_relay_message, which splits a relay text into a page id, a count of deliveries the
 * page has taken, and an optional id followed by a batch. It also tests DeliveryFlow, which paces
 * deliveries to the current page document. The flow is driven by on_message, did_send and reset,
 * and read back through may_send, page and listening. The tests check that nothing is sent before
 * the page speaks and that no more than two sends are outstanding. They also check how messages
 * from new, replaced and forgotten documents are classified.
 */
#include <gtest/gtest.h>

#include "core/delivery_flow.hpp"

using pondle::core::DeliveryFlow;
using pondle::core::parse_relay_message;
using From = DeliveryFlow::From;

namespace {

// A text is a page, a blank and the taken count, optionally followed by an id and then the batch
// after one more blank. The batch is kept verbatim. A missing, non-numeric or negative count, or a
// non-numeric id, fails the parse. An id with nothing after it leaves the batch empty.
TEST(RelayMessage, ReadsPageTakenAndAnOptionalBatch) {
    struct Case {
        const char* text;
        bool ok;
        const char* page;
        std::uint64_t taken;
        std::optional<std::uint64_t> id;
        const char* batch;
    } cases[] = {
        {"1.2 0", true, "1.2", 0, std::nullopt, ""},
        {"1.2 7 42 [[\"a\",{},0]]", true, "1.2", 7, 42, "[[\"a\",{},0]]"},
        // The batch keeps its own blanks.
        {"p 3 9 [1, 2]", true, "p", 3, 9, "[1, 2]"},
        {"", false, "", 0, std::nullopt, ""},
        {"1.2", false, "", 0, std::nullopt, ""},
        {" 0", false, "", 0, std::nullopt, ""},
        {"1.2 x", false, "", 0, std::nullopt, ""},
        {"1.2 -1", false, "", 0, std::nullopt, ""},
        {"1.2 1234567890123456", false, "", 0, std::nullopt, ""},
        {"1.2 0 x []", false, "", 0, std::nullopt, ""},
        {"1.2 0 42", true, "1.2", 0, 42, ""},
    };
    for (const Case& c : cases) {
        auto m = parse_relay_message(c.text);
        ASSERT_EQ(m.has_value(), c.ok) << c.text;
        if (!m) continue;
        EXPECT_EQ(m->page, c.page) << c.text;
        EXPECT_EQ(m->taken, c.taken) << c.text;
        EXPECT_EQ(m->id, c.id) << c.text;
        EXPECT_EQ(m->batch, c.batch) << c.text;
    }
}

// A fresh flow refuses to send until the first message names a page.
TEST(DeliveryFlow, NothingGoesBeforeThePageSpeaks) {
    DeliveryFlow f;
    EXPECT_FALSE(f.may_send());
    EXPECT_EQ(f.on_message("a", 0), From::NewPage);
    EXPECT_TRUE(f.may_send());
    EXPECT_EQ(f.page(), "a");
}

// Outstanding deliveries are sends minus taken. Two sends block; taken 1 frees one slot, and a
// third send blocks again at 3 - 1 = 2. Taken 0 goes backwards and 9 exceeds the 3 sent, so both
// are ignored, while taken 3 clears everything.
TEST(DeliveryFlow, AtMostTwoDeliveriesAreOnTheirWay) {
    DeliveryFlow f;
    f.on_message("a", 0);
    f.did_send();
    EXPECT_TRUE(f.may_send());
    f.did_send();
    EXPECT_FALSE(f.may_send());
    EXPECT_EQ(f.on_message("a", 1), From::Current);
    EXPECT_TRUE(f.may_send());
    f.did_send();
    EXPECT_FALSE(f.may_send());
    // A count that went back, or one past what was sent, changes nothing.
    f.on_message("a", 0);
    EXPECT_FALSE(f.may_send());
    f.on_message("a", 9);
    EXPECT_FALSE(f.may_send());
    f.on_message("a", 3);
    EXPECT_TRUE(f.may_send());
}

// A new page id resets the count, so sends resume at once. A message from the replaced page is
// reported as PastPage and leaves both the current page and the blocked count as they were.
TEST(DeliveryFlow, ANewDocumentCountsAfreshAndALateOneIsIgnored) {
    DeliveryFlow f;
    f.on_message("a", 0);
    f.did_send();
    f.did_send();
    EXPECT_EQ(f.on_message("b", 0), From::NewPage);
    EXPECT_EQ(f.page(), "b");
    EXPECT_TRUE(f.may_send());
    f.did_send();
    f.did_send();
    // The old document's word neither moves deliveries back to it nor frees any.
    EXPECT_EQ(f.on_message("a", 2), From::PastPage);
    EXPECT_EQ(f.page(), "b");
    EXPECT_FALSE(f.may_send());
}

// After ten pages replace one another, p9 is current and p0 to p8 were replaced. Only the last
// eight, p1 to p8, are still recognised.
TEST(DeliveryFlow, OnlyTheLastEightReplacedDocumentsAreKnown) {
    DeliveryFlow f;
    for (int i = 0; i <= 9; ++i) f.on_message("p" + std::to_string(i), 0);
    EXPECT_EQ(f.page(), "p9");
    EXPECT_EQ(f.on_message("p1", 0), From::PastPage);
    // p0 was forgotten: it comes back as a document of its own.
    EXPECT_EQ(f.on_message("p0", 0), From::NewPage);
}

// reset stops listening and blocks sends even though deliveries were outstanding, until any page
// speaks again.
TEST(DeliveryFlow, AfterTheProcessIsGoneNothingGoesUntilThePageSpeaksAgain) {
    DeliveryFlow f;
    f.on_message("a", 0);
    f.did_send();
    f.did_send();
    f.reset();
    EXPECT_FALSE(f.listening());
    EXPECT_FALSE(f.may_send());
    EXPECT_EQ(f.on_message("b", 0), From::NewPage);
    EXPECT_TRUE(f.may_send());
}

}  // namespace
