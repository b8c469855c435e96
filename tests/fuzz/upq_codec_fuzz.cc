// A UPQ codec built from fuzzed parameters, run over fuzzed records and a
// fuzzed query: every operation must give a clean value or an error, never
// crash, never read past a record and never allocate beyond the codec's own
// tables (at most 2048 cells, dimension at most 128).
//
// Input: an 8-byte header picks the geometry (dimension, block size, cells,
// ring count, design source, renormalisation, seed, calibration id), then
// come the ring radii and
// phase counts, the pair scales, the query (f32 bits), and record bytes,
// cut into records of the codec's length with a shorter tail.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/upq/upq_codec.h"
#include "codec/upq/upq_int8.h"
#include "format/codec_params.h"

using namespace zorbet;

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  float f32() {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= uint32_t{u8()} << (8 * i);
    return std::bit_cast<float>(bits);
  }
};

void check_distance(const Result<float>& d) {
  // Finite inputs and validated parameters give a number or an error; the
  // value itself may be anything a float holds.
  if (d.ok()) (void)*d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  UpqParams p;
  p.dimension = 2u * (1u + in.u8() % 64u);
  p.num_pairs = p.dimension / 2;
  p.block_size = 1u << (in.u8() % 8u);
  p.cells = 1u << (3u + in.u8() % 10u);  // 8 .. 4096: 4096 is refused
  const uint32_t rings = 2u + in.u8() % 7u;
  p.design_source = in.u8() % 2u;
  p.renormalize_at_decode = in.u8() % 2u != 0;
  p.seed = uint64_t{in.u8()} * 0x9E3779B97F4A7C15ull;
  p.calibration_id.fill(in.u8());
  float radius = 0.0f;
  for (uint32_t k = 0; k < rings; ++k) {
    // Mostly ascending positive radii, sometimes raw bits.
    const uint8_t how = in.u8();
    radius = how < 240 ? radius + static_cast<float>(1 + how) / 64.0f : in.f32();
    p.ring_radii.push_back(radius);
    p.ring_phases.push_back(1u << (in.u8() % 12u));
  }
  for (uint32_t i = 0; i < p.num_pairs; ++i) {
    const uint8_t how = in.u8();
    p.sigma_per_pair.push_back(how < 250 ? static_cast<float>(1 + how) / 128.0f : in.f32());
  }

  // Whatever validates must survive its own encoding.
  const CodecParams wrapped(p);
  const auto body = wrapped.encode();
  auto built = UpqCodec::from_params(p);
  if (body.ok() != p.validate().ok()) std::abort();
  if (!built.ok()) return 0;
  if (!body.ok()) std::abort();
  const auto decoded = CodecParams::decode(CodecFamily::Upq, *body);
  if (!decoded.ok() || !(*decoded == wrapped)) std::abort();
  const UpqCodec& c = **built;
  if (c.cells() > 2048) std::abort();

  std::vector<float> query(c.dim());
  for (float& v : query) v = in.f32();
  const auto prepared = c.prepare_query(query);
  const auto rotated = c.prepare_query_rotated(query);
  if (prepared.ok() != rotated.ok()) std::abort();
  if (rotated.ok()) {
    std::vector<int8_t> q8(c.dim());
    quantize_query_i8(rotated->rotated(), q8);
    const auto rec = c.encode(query);
    if (!rec.ok() || rec->size() != c.record_len() || !c.decode_lossy(*rec).ok()) std::abort();
  } else if (rotated.error().kind() != ErrorKind::Format) {
    std::abort();
  }

  // Records: whole ones, then the short tail (which every reader refuses).
  while (true) {
    const size_t len = std::min(in.n, c.record_len());
    const ByteSpan record(in.p, len);
    in.p += len;
    in.n -= len;
    const auto decoded_record = c.decode_lossy(record);
    const auto sketch = c.sign_sketch(record);
    if (decoded_record.ok() != sketch.ok()) std::abort();
    if (decoded_record.ok() && decoded_record->size() != c.dim()) std::abort();
    if (sketch.ok() && sketch->size() != (c.dim() + 63) / 64) std::abort();
    if (prepared.ok()) {
      check_distance(c.asymmetric_distance_prepared(**prepared, record, Metric::Cosine));
      check_distance(c.asymmetric_distance_prepared(**prepared, record, Metric::Dot));
      check_distance(c.asymmetric_distance_prepared(**prepared, record, Metric::L2));
      check_distance(c.cosine_distance(record, *rotated));
    }
    if (len == c.record_len()) {
      std::vector<int8_t> row(c.dim());
      const auto scale = upq_int8_row(c.row_tables(), record.data(), row.data());
      if (scale.ok() != decoded_record.ok()) std::abort();
      for (const int8_t v : row) {
        if (scale.ok() && v == -128) std::abort();
      }
    }
    if (len < c.record_len()) break;
  }
  return 0;
}
