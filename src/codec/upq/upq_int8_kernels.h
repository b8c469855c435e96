// Internal to the UPQ int8 kernels: the per-instruction-set entry points that
// upq_int8.cc dispatches to. Each is defined in a file compiled for its
// instruction set; callers check the CPU first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/float_round.h"
#include "codec/upq/upq_int8.h"

namespace zorbet::upq_int8_internal {

// The first pair whose code is not below `cells`, or num_pairs when none.
// Kernels that find a bad code in a block hand back here for the message.
inline constexpr size_t kNoBadPair = static_cast<size_t>(-1);

// Row kernels: fill `out` and return the scale, or set *bad_pair to the first
// pair with a bad code (and its code to *bad_code) and return 0.
float int8_row_scalar(const UpqRowTables& t, const uint8_t* record, int8_t* out, size_t* bad_pair, uint32_t* bad_code);
float int8_row_avx2(const UpqRowTables& t, const uint8_t* record, int8_t* out, size_t* bad_pair, uint32_t* bad_code);

int32_t int8_dot_scalar(const int8_t* a, const int8_t* b, size_t n);
int32_t int8_dot_avx2(const int8_t* a, const int8_t* b, size_t n);
// Faster, for an `a` known to hold no -128 (a quantised query never does).
int32_t int8_dot_avx2_query(const int8_t* a, const int8_t* b, size_t n);
int32_t int8_dot_avx512(const int8_t* a, const int8_t* b, size_t n);

// The int8 value of one normalised component times k: rounded half away from
// zero, clamped to [-127, 127], NaN as 0.
inline int8_t quantize_one(float v) {
  if (v != v) return 0;
  float r = round_half_away(v);
  if (r > 127.0f) r = 127.0f;
  if (r < -127.0f) r = -127.0f;
  return static_cast<int8_t>(r);
}

}  // namespace zorbet::upq_int8_internal
