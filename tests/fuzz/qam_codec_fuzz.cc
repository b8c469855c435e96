// A QAM Lloyd-Max codec built from fuzzed parameters, then decode, sign
// sketch, the float distance and the prepared distance (the sliding engine
// for 5 + 6 codecs) on fuzzed records and queries. Every call must give a
// clean value or an error: no crash, no read past a record, no allocation
// beyond what the (bounded) dimension needs.
//
// Input: u16 dimension, u8 block-size shift, u64 seed, u8 amp bits, u8 phase
// bits, u8 flags (bit 0 renormalize_at_decode, bits 1-2 the metric), then one
// f32 per pair as its scale, one f32 per value as the query, and the rest as
// records of record_len bytes (a short last one included).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/qam_lloyd_max.h"
#include "codec/qam_sliding.h"

using namespace zorbet;

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  bool take(void* out, size_t k) {
    if (n < k) return false;
    std::memcpy(out, p, k);
    p += k;
    n -= k;
    return true;
  }
};

constexpr uint32_t kMaxDim = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  uint16_t dim16 = 0;
  uint8_t shift = 0, amp_bits = 0, phase_bits = 0, flags = 0;
  uint64_t seed = 0;
  if (!in.take(&dim16, 2) || !in.take(&shift, 1) || !in.take(&seed, 8) || !in.take(&amp_bits, 1) ||
      !in.take(&phase_bits, 1) || !in.take(&flags, 1)) {
    return 0;
  }
  const uint32_t dim = dim16;
  if (dim > kMaxDim) return 0;
  QamLloydMaxParams params;
  params.dimension = dim;
  params.num_pairs = dim / 2;
  params.block_size = shift < 32 ? uint32_t{1} << shift : 0;
  params.seed = seed;
  params.amp_bits = amp_bits;
  params.phase_bits = phase_bits;
  params.renormalize_at_decode = (flags & 1) != 0;
  params.sigma_per_pair.resize(params.num_pairs);
  for (float& s : params.sigma_per_pair) {
    if (!in.take(&s, 4)) return 0;
  }
  std::vector<float> query(dim);
  for (float& q : query) {
    if (!in.take(&q, 4)) return 0;
  }
  auto built = QamLloydMaxCodec::from_params(params);
  if (!built.ok()) return 0;
  const QamLloydMaxCodec& codec = **built;
  const Metric metric = static_cast<Metric>(((flags >> 1) & 3) % 3);

  auto prepared = codec.prepare_query(query);
  const bool query_ok = std::all_of(query.begin(), query.end(), [](float v) { return std::isfinite(v); });
  if (prepared.ok() != query_ok) std::abort();
  const size_t len = codec.record_len();
  std::vector<uint32_t> amp(codec.num_pairs()), phase(codec.num_pairs());
  while (in.n > 0) {
    const size_t k = in.n < len ? in.n : len;
    const std::vector<uint8_t> record(in.p, in.p + k);
    in.p += k;
    in.n -= k;
    const bool whole = k == len;
    auto decoded = codec.decode_lossy(record);
    if (decoded.ok() != whole || (whole && decoded->size() != dim)) std::abort();
    auto sketch = codec.sign_sketch(record);
    if (sketch.ok() != whole || (whole && sketch->size() != (dim + 63) / 64)) std::abort();
    auto d = codec.asymmetric_distance(query, record, metric);
    if (d.ok() != (whole && query_ok)) std::abort();
    if (prepared.ok()) {
      auto dp = codec.asymmetric_distance_prepared(**prepared, record, metric);
      if (dp.ok() != whole) std::abort();
      if (const QamSlidingEngine* e = codec.sliding_engine_if_built(); e != nullptr && whole) {
        (void)e->base_norm(record);
      }
    }
    if (query_ok) {
      auto rot = codec.prepare_query_rotated(query);
      if (!rot.ok()) std::abort();
      auto ds = codec.asymmetric_distance_with_rotated_scratch(rot->rotated, rot->norm, record, metric, amp, phase);
      if (ds.ok() != whole) std::abort();
    }
  }
  return 0;
}
