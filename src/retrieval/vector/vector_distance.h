// Exact and reconstructed distances of vector search, smaller is nearer.
//
// `f32_distance` is the exact distance of two float vectors by metric, used
// by every rerank that decodes a record. `qam_metric_distance` is the QAM
// codec's own float-distance formula applied to an inner product that was
// estimated elsewhere (the 5 + 6 sliding engine, which on its own only
// estimates the cosine), so that Dot and L2 spaces rank by their metric.
//
// Pure functions.
#pragma once

#include <span>

#include "format/vector_records.h"

namespace zorbet {

// Over the first n = min(|a|, |b|) components, single-precision sums in
// index order:
//   Dot     -sum a_i b_i                                   (n = 0: -0.0)
//   Cosine  1 - sum a_i b_i / max(|a| |b|, 1.1920929e-7)    (n = 0: 1)
//   L2      sum (a_i - b_i)^2, no root                     (n = 0: 0)
float f32_distance(std::span<const float> a, std::span<const float> b, Metric metric);

// `dot` = <q, b> with b the record's decoded vector before any
// renormalisation, `base_norm` = |b|, `q_norm` = |q|. With inv = 1 / |b| when
// |b| > 1e-12, else 0:
//   Cosine  1 - dot / max(|b| |q|, 1e-12)
//   Dot     -dot * inv when `renormalize`, else -dot
//   L2      (|q|^2 + 1) - 2 dot inv when `renormalize`, else (|q|^2 + |b|^2) - 2 dot
float qam_metric_distance(float dot, float base_norm, float q_norm, Metric metric, bool renormalize);

// sqrt of the single-precision sum of squares in index order.
float l2_norm(std::span<const float> values);

}  // namespace zorbet
