// Process-wide switches read from the environment once, on first use, and
// never again: later changes of the environment have no effect.
#pragma once

#include <cstdint>

namespace zorbet {

// No limit on concurrent pool-scored queries.
inline constexpr uint64_t kFanoutUnlimited = ~uint64_t{0};

// ZORBET_QUERY_FANOUT: how many queries may score on the worker pool at once.
// Unset, empty, malformed, non-UTF-8 or overflowing values give 2; 0 gives
// kFanoutUnlimited.
uint64_t read_query_fanout_env();
// ZORBET_QUERY_PROFILE: present (whatever the value, empty too) means on.
bool read_query_profile_env();

// The parse behind read_query_fanout_env, on a raw value (nullptr = unset).
uint64_t parse_query_fanout(const char* value);

}  // namespace zorbet
