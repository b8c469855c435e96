/*
 * Computes the prepared UPQ distance of a batch of records into `out`, with one of three kernels.
 * upq_prepared_distances packs the codec's cell points, per-pair sigma and record length, and the
 * query's rotated values and norm, into BatchTables, which every kernel reads. The scalar loop and
 * finish_distance here are the reference the SIMD kernels match bit for bit and fall back to.
 */
#include "codec/upq/upq_batch_distance.h"

#include <cmath>
#include <limits>

#include "base/cpu_features.h"
#include "codec/upq/upq_geometry.h"

namespace zorbet {

namespace upq_batch_internal {

float finish_distance(const BatchTables& t, float sq, float dot) {
  const float bn = std::sqrt(sq);
  switch (t.metric) {
    // The 1e-12 floor keeps a zero norm from dividing by zero: an all-zero record has dot 0, so
    // its distance is 1.
    case Metric::Cosine: return 1.0f - dot / std::fmax(bn * t.q_norm, 1e-12f);
    case Metric::Dot: return -dot;
    case Metric::L2: break;
  }
  // L2 is |r|^2 + |q|^2 - 2 dot, with the record's squared norm rebuilt from bn in one fused
  // multiply-add.
  return std::fma(bn, bn, t.q_norm * t.q_norm) - (dot + dot);
}

void distances_scalar(const BatchTables& t, const ByteSpan* records, size_t n, float* out) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (size_t j = 0; j < n; ++j) {
    const ByteSpan r = records[j];
    // Starting at +inf leaves +inf for a short record or a code past the cells.
    out[j] = kInf;
    if (r.size() < t.record_len) continue;
    float sq = 0.0f, dot = 0.0f;
    bool bad = false;
    for (size_t i = 0; i < t.pairs; ++i) {
      const uint32_t code = upq_load_code(r.data(), i);
      if (code >= t.cells) {
        bad = true;
        break;
      }
      // Cell c holds x at points[2c] and y at points[2c + 1], each scaled by the pair's sigma.
      const float px = t.sigma[i] * t.points[2 * size_t{code}];
      const float py = t.sigma[i] * t.points[2 * size_t{code} + 1];
      // Terms are added in pair order, one fma each, which is the exact chain every SIMD lane
      // repeats.
      sq = sq + std::fma(px, px, py * py);
      dot = dot + std::fma(px, t.q[2 * i], py * t.q[2 * i + 1]);
    }
    if (!bad) out[j] = finish_distance(t, sq, dot);
  }
}

}  // namespace upq_batch_internal

namespace {

// The byte permutations of the AVX-512 kernel, beyond the switch's level.
bool avx512_bytes() { return cpu_features().avx512bw && cpu_features().avx512vbmi; }

}  // namespace

KernelSwitch& upq_batch_distance_kernel_switch() {
  static KernelSwitch sw;
  return sw;
}

void upq_prepared_distances(const UpqCodec& codec, const UpqPreparedQuery& query, Metric metric,
                            std::span<const ByteSpan> records, float* out) {
  using namespace upq_batch_internal;
  // A query prepared for another dimension gives +inf for every record.
  if (query.rotated().size() != codec.dim()) {
    for (size_t j = 0; j < records.size(); ++j) out[j] = std::numeric_limits<float>::infinity();
    return;
  }
  const BatchTables t{codec.cell_points().data(), codec.cells(), codec.sigma_per_pair().data(),
                      query.rotated().data(),     query.norm(),  codec.num_pairs(),
                      codec.record_len(),         metric};
  switch (upq_batch_distance_kernel_switch().current()) {
    case SimdKernel::kAvx512:
      if (avx512_bytes()) {
        distances_avx512(t, records.data(), records.size(), out);
        return;
      }
      // Without AVX-512BW and VBMI, the AVX2 kernel runs instead.
      [[fallthrough]];
    case SimdKernel::kAvx2: distances_avx2(t, records.data(), records.size(), out); return;
    case SimdKernel::kScalar: break;
  }
  distances_scalar(t, records.data(), records.size(), out);
}

}  // namespace zorbet
