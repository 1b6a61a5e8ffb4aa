// Settings of the script engine's allocator that the web process is started with.
#pragma once

namespace pondle::webext {

/** Address of an exported data symbol of the running process, or nullptr. */
using SymbolLookup = void* (*)(const char* name);

/** The allocator's scavenger wakes at most this often, in milliseconds. */
inline constexpr double kScavengerPeriodMs = 2000;
/** Free memory is given back to the system after this long unused, in nanoseconds. */
inline constexpr long long kScavengerMaxEpochDeltaNs = 2'000'000'000;

/**
 * Lengthens the allocator scavenger's period and the age at which it hands
 * free pages back; a setting that is missing, or already longer, is left
 * alone. Returns how many settings were changed.
 */
int tune_allocator(SymbolLookup lookup);

}  // namespace pondle::webext
