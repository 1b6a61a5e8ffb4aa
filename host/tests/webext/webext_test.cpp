/*
 * Tests tune_allocator, which looks up two allocator settings by symbol name through the function
 * it is given and sets each one found to the tuning constant when its value is shorter. It leaves
 * longer values alone and returns how many settings it changed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/webext/tuning.hpp"

namespace {

using pondle::webext::kScavengerMaxEpochDeltaNs;
using pondle::webext::kScavengerPeriodMs;
using pondle::webext::tune_allocator;

// The process's symbols for one case: each may be missing.
double g_period = 0;
std::int64_t g_delta = 0;
bool g_has_period = false;
bool g_has_delta = false;

// Hands back the address of a global only when its flag is set, so a null return plays a missing
// symbol.
void* lookup(const char* name) {
    if (g_has_period && std::strcmp(name, "pas_scavenger_period_in_milliseconds") == 0) return &g_period;
    if (g_has_delta && std::strcmp(name, "pas_scavenger_max_epoch_delta") == 0) return &g_delta;
    return nullptr;
}

TEST(WebExtension, LengthensTheScavengerSettingsThatExistAndAreShorter) {
    struct Case {
        bool has_period, has_delta;
        double period;
        std::int64_t delta;
        int changed;
        double period_after;
        std::int64_t delta_after;
    } cases[] = {
        // WebKit's defaults.
        {true, true, 100, 300'000'000, 2, kScavengerPeriodMs, kScavengerMaxEpochDeltaNs},
        // Longer already: kept.
        {true, true, 5000, 9'000'000'000, 0, 5000, 9'000'000'000},
        {true, true, 100, 9'000'000'000, 1, kScavengerPeriodMs, 9'000'000'000},
        // An allocator without these settings: nothing is touched.
        {false, false, 100, 300'000'000, 0, 100, 300'000'000},
        {true, false, 100, 300'000'000, 1, kScavengerPeriodMs, 300'000'000},
        {false, true, 100, 300'000'000, 1, 100, kScavengerMaxEpochDeltaNs},
    };
    // Every global is reset for each case, so no case depends on what the previous one left.
    for (const Case& c : cases) {
        g_has_period = c.has_period;
        g_has_delta = c.has_delta;
        g_period = c.period;
        g_delta = c.delta;
        EXPECT_EQ(tune_allocator(lookup), c.changed);
        EXPECT_EQ(g_period, c.period_after);
        EXPECT_EQ(g_delta, c.delta_after);
    }
}

}  // namespace
