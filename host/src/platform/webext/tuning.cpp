#include "platform/webext/tuning.hpp"

#include <cstdint>

namespace pondle::webext {

// A busy bot connection frees and reuses memory all the time. With the
// allocator's defaults (wake every 100 ms, give back pages free for 300 ms)
// the web process kept giving pages back and faulting them in again, and the
// page stalled on the allocator's lock while the scavenger ran: most of the
// slowest answers coincided with it.
int tune_allocator(SymbolLookup lookup) {
    int changed = 0;
    if (auto* period = static_cast<double*>(lookup("pas_scavenger_period_in_milliseconds"))) {
        if (*period < kScavengerPeriodMs) {
            *period = kScavengerPeriodMs;
            ++changed;
        }
    }
    if (auto* delta = static_cast<std::int64_t*>(lookup("pas_scavenger_max_epoch_delta"))) {
        if (*delta < kScavengerMaxEpochDeltaNs) {
            *delta = kScavengerMaxEpochDeltaNs;
            ++changed;
        }
    }
    return changed;
}

}  // namespace pondle::webext
