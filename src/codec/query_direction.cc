#include "codec/query_direction.h"

#include <cmath>

namespace zorbet {

std::optional<std::vector<float>> overflow_free_query(std::span<const float> query) {
  float sum = 0.0f;
  float largest = 0.0f;
  for (const float v : query) {
    sum = sum + v * v;
    largest = std::fmax(largest, std::fabs(v));
  }
  if (std::isfinite(sum) || !std::isfinite(largest)) return std::nullopt;
  const int shift = -std::ilogb(largest);
  std::vector<float> out(query.size());
  for (size_t i = 0; i < query.size(); ++i) out[i] = std::ldexp(query[i], shift);
  return out;
}

}  // namespace zorbet
