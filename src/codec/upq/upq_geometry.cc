/*
 * Builds the ring constellation's derived data: the byte length of a packed record, each ring's
 * angular error weight, the radius thresholds between rings, and the per-code point and sign-bit
 * tables. The design fit gets its thresholds here, from weights made by upq_ring_weight.
 */
#include "codec/upq/upq_geometry.h"

#include <algorithm>
#include <cmath>

namespace zorbet {

size_t upq_record_len(size_t num_pairs) {
  // For example, 100 pairs are 1100 bits, or 138 code bytes; adding four spare bytes gives 142,
  // rounded up to 144.
  const size_t code_bytes = (kUpqCodeBits * num_pairs + 7) / 8;
  return (code_bytes + 4 + 15) / 16 * 16;
}

double upq_ring_weight(uint32_t phases) {
  const double step = 6.283185307179586 / static_cast<double>(phases);
  return step * step / 12.0;
}

std::vector<double> upq_ring_thresholds(std::span<const double> radii, std::span<const double> weights) {
  std::vector<double> out;
  const size_t rings = std::min(radii.size(), weights.size());
  if (rings < 2) return out;
  out.reserve(rings - 1);
  // Starting the running maximum at 0 keeps every threshold non-negative.
  double a = 0.0;
  for (size_t k = 0; k + 1 < rings; ++k) {
    const double b = radii[k];
    const double v = radii[k + 1];
    // Solving (r - b)^2 + r b w_k = (r - v)^2 + r v w_{k+1} for r gives (v^2 - b^2) / d; d not
    // above 1e-12 means no crossing, so the threshold becomes infinity.
    const double d = b * weights[k] + (v - b) * 2.0 - v * weights[k + 1];
    const double e = d > 1e-12 ? (v * v - b * b) / d : INFINITY;
    // A NaN boundary (from an infinite weight) leaves the running maximum.
    a = std::fmax(a, e);
    out.push_back(a);
  }
  return out;
}

UpqCellTables upq_ring_phase_tables(std::span<const float> radii, std::span<const uint32_t> phases,
                                    std::span<const uint32_t> bases, uint32_t cells) {
  UpqCellTables t;
  t.points.assign(2 * size_t{cells}, 0.0f);
  t.sign_bits.assign(cells, 0);
  const size_t rings = std::min({radii.size(), phases.size(), bases.size()});
  for (size_t k = 0; k < rings; ++k) {
    const uint32_t p = phases[k];
    if (p == 0) continue;
    const float step = 6.2831855f / static_cast<float>(p);
    for (uint32_t c = 0; c < p; ++c) {
      const uint64_t code = uint64_t{bases[k]} + c;
      // Validated parameters never reach past the table; a caller's
      // inconsistent lists must not write past it either.
      if (code >= cells) break;
      const float angle = static_cast<float>(c) * step;
      const float x = radii[k] * std::cos(angle);
      const float y = radii[k] * std::sin(angle);
      t.points[2 * code] = x;
      t.points[2 * code + 1] = y;
      t.sign_bits[code] = static_cast<uint8_t>((x >= 0.0f ? 1 : 0) | (y >= 0.0f ? 2 : 0));
    }
  }
  return t;
}

}  // namespace zorbet
