/*
 * Computes vector-search distances, smaller being nearer: exact ones from two float vectors,
 * metric ones from an inner product estimated elsewhere, and a vector's length; no state is
 * shared.
 */
#include "retrieval/vector/vector_distance.h"

#include <algorithm>
#include <cmath>

namespace zorbet {

float f32_distance(std::span<const float> a, std::span<const float> b, Metric metric) {
  const size_t n = std::min(a.size(), b.size());
  switch (metric) {
    case Metric::Dot: {
      float dot = 0.0f;
      for (size_t i = 0; i < n; ++i) dot += a[i] * b[i];
      return -dot;
    }
    case Metric::Cosine: {
      float dot = 0.0f, na = 0.0f, nb = 0.0f;
      for (size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
      }
      // The floor keeps a zero vector from dividing by zero: an all-zero `a` gives dot 0, so
      // distance 1.
      return 1.0f - dot / std::max(std::sqrt(na) * std::sqrt(nb), 1.1920929e-7f);
    }
    case Metric::L2: break;
  }
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

float qam_metric_distance(float dot, float base_norm, float q_norm, Metric metric, bool renormalize) {
  // A near-zero norm gives inv 0, so renormalised Dot and L2 stay finite instead of infinite.
  const float inv = base_norm > 1e-12f ? 1.0f / base_norm : 0.0f;
  switch (metric) {
    case Metric::Cosine: return 1.0f - dot / std::max(base_norm * q_norm, 1e-12f);
    case Metric::Dot: return renormalize ? -dot * inv : -dot;
    case Metric::L2: break;
  }
  // Renormalised, |b|^2 counts as 1: q_norm 2, dot 3, base_norm 2 gives (4 + 1) - 2 * 3 * 0.5 = 2.
  return renormalize ? (q_norm * q_norm + 1.0f) - 2.0f * dot * inv
                     : (q_norm * q_norm + base_norm * base_norm) - 2.0f * dot;
}

float l2_norm(std::span<const float> values) {
  float sum = 0.0f;
  for (float v : values) sum += v * v;
  return std::sqrt(sum);
}

}  // namespace zorbet
