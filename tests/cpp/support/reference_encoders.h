// The QAM and UPQ encoders as first written, one pair at a time with libm's
// atan2 (and hypot for UPQ): the reference the codecs' own encoders must
// match byte for byte, whatever kernels they use. Only the codecs' public
// tables and the rotation are shared with them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "codec/qam_lloyd_max.h"
#include "codec/rotation.h"
#include "codec/upq/upq_codec.h"

namespace zorbet::test {

// Checks the length and that every value is finite, rotates a copy with the block Hadamard
// transform, then codes each (re, im) pair as an amplitude level and a phase step, packing both
// into their own bit areas of a zeroed record.
inline Result<Bytes> reference_qam_encode(const QamLloydMaxCodec& c, std::span<const float> vector) {
  const size_t dim = c.dim(), pairs = c.num_pairs();
  if (vector.size() != dim) {
    return Error::format("QamLloydMaxCodec::encode: dim mismatch (expected " + std::to_string(dim) + ", got " +
                         std::to_string(vector.size()) + ")");
  }
  for (float v : vector) {
    if (!std::isfinite(v)) return Error::format("QamLloydMaxCodec::encode: non-finite input");
  }
  std::vector<float> x(vector.begin(), vector.end());
  ZORBET_TRY(block_hadamard_forward(x, c.signs(), c.block_size()));
  const std::vector<float>& t = c.thresholds();
  const uint32_t levels = static_cast<uint32_t>(c.levels().size());
  const int64_t phases = static_cast<int64_t>(c.phase_cosines().size());
  Bytes record(c.record_len(), 0);
  // Bit b of `code` goes to bit i * width + b of the area, low bits first in each byte: width 3, i
  // = 2 fills bits 6 and 7 of the first byte and bit 0 of the second.
  auto put = [&](size_t area, unsigned width, size_t i, uint32_t code) {
    for (unsigned b = 0; b < width; ++b) {
      const size_t bit = i * width + b;
      if ((code >> b) & 1) record[area + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
  };
  for (size_t p = 0; p < pairs; ++p) {
    const float re = x[2 * p], im = x[2 * p + 1];
    // A zero or non-finite amplitude, such as one from a zero sigma, leaves level 0.
    const float a = std::sqrt(re * re + im * im) / c.sigma_per_pair()[p];
    uint32_t amp = 0;
    if (std::isfinite(a) && a > 0) {
      // Needs `levels + 1` ascending thresholds. Above the last one the top level is used;
      // otherwise the search finds the smallest lo in [1, levels] with a < t[lo]: thresholds 0.5,
      // 1, 1.5 at t[1..3] and a = 1.2 give lo = 3 and level 2.
      if (a >= t[levels]) {
        amp = levels - 1;
      } else {
        uint32_t lo = 1, hi = levels;
        while (lo < hi) {
          const uint32_t mid = (lo + hi) / 2;
          if (a >= t[mid]) {
            lo = mid + 1;
          } else {
            hi = mid;
          }
        }
        amp = lo - 1;
      }
    }
    // The angle is turned into phase steps and rounded; the remainder is brought into [0, phases),
    // so with 8 phases an angle of -pi/2 gives k = -2 and phase 6.
    const float v = std::atan2(im, re) * (static_cast<float>(phases) / 6.2831855f);
    uint32_t phase = 0;
    if (std::isfinite(v)) {
      const int64_t k = static_cast<int64_t>(std::round(v));
      phase = static_cast<uint32_t>(((k % phases) + phases) % phases);
    }
    put(c.amp_area_offset(), c.amp_bits(), p, amp);
    put(c.phase_area_offset(), c.phase_bits(), p, phase);
  }
  return record;
}

// Validation and rotation come from `prepare_query_rotated`; each pair is then placed in a ring by
// its normalized radius and given a phase index among that ring's phases.
inline Result<Bytes> reference_upq_encode(const UpqCodec& c, std::span<const float> vector) {
  ZORBET_ASSIGN_OR_RETURN(const UpqPreparedQuery q, c.prepare_query_rotated(vector));
  const std::vector<float>& x = q.rotated();
  const std::vector<float>& t = c.ring_thresholds();
  Bytes record(c.record_len(), 0);
  for (size_t i = 0; i < c.num_pairs(); ++i) {
    const float px = x[2 * i], py = x[2 * i + 1];
    const float r = std::hypot(px, py) / c.sigma_per_pair()[i];
    // The first threshold not below r: a radius equal to a threshold stays in the lower ring, and
    // one above all thresholds gives ring `t.size()`, so `ring_phases` and `ring_bases` need one
    // more entry than the thresholds.
    const size_t ring = static_cast<size_t>(std::lower_bound(t.begin(), t.end(), r) - t.begin());
    const uint32_t p = c.ring_phases()[ring];
    const float v = std::atan2(py, px) * (static_cast<float>(p) / 6.2831855f);
    // Adding just under a half, with v's sign, and truncating rounds to the nearest integer: v =
    // -0.7 gives w near -1.2 and n = -1. NaN gives 0, and values past the int64 range saturate.
    const float w = v + std::copysign(0.49999997f, v);
    int64_t n = 0;
    if (w != w) {
      n = 0;
    } else if (w >= 9.2233720e18f) {
      n = std::numeric_limits<int64_t>::max();
    } else if (w <= -9.2233720e18f) {
      n = std::numeric_limits<int64_t>::min();
    } else {
      n = static_cast<int64_t>(w);
    }
    // A negative remainder is shifted into [0, p): n = -1 with p = 8 gives 7.
    int64_t u = n % static_cast<int64_t>(p);
    if (u < 0) u += p;
    const uint32_t code = c.ring_bases()[ring] + static_cast<uint32_t>(u);
    // Each pair takes 11 bits, bits 11i to 11i + 10 of the record, low bits first in each byte.
    for (unsigned b = 0; b < 11; ++b) {
      const size_t bit = 11 * i + b;
      if ((code >> b) & 1) record[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
  return record;
}

}  // namespace zorbet::test
