// The records of both codecs' encoders, pinned: over a fixed set of vectors
// (seeded ones, pairs placed near every phase and amplitude cell boundary,
// signed zeros, subnormals, very large and very small norms) the records
// digest to the values the encoders as first written gave, and each equals
// the reference encoder of support/reference_encoders.h. Then random vectors
// against the reference: a sample here, 1,000,000 per codec with
// ZORBET_ENCODE_SWEEP=full (`make encode-sweep`).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/blake3/blake3.h"
#include "codec/kernel_choice.h"
#include "codec/pair_angle.h"
#include "codec/qam_calibration.h"
#include "codec/qam_lloyd_max.h"
#include "codec/qam_lloyd_max/simd/qam_kernels.h"
#include "codec/rotation.h"
#include "codec/upq/upq_calibration.h"
#include "codec/upq/upq_codec.h"
#include "support/reference_encoders.h"
#include "support/seeded_vectors.h"

namespace zorbet {
namespace {

using test::SeededFloats;

// One codec under test with what the boundary vectors need of it: its
// rotation, its pair scales, and the angle steps and radius boundaries of
// its cells.
struct CodecCase {
  std::string name;
  std::shared_ptr<const VectorCodec> codec;
  std::vector<float> signs;
  size_t block_size = 0;
  std::vector<float> sigma;
  std::vector<uint32_t> phase_counts;  // every angular cell count in use
  std::vector<float> radius_edges;     // in units of sigma

  Result<Bytes> encode(std::span<const float> v) const { return codec->encode(v); }
  Result<Bytes> reference(std::span<const float> v) const {
    if (const QamLloydMaxCodec* q = codec_as<QamLloydMaxCodec>(*codec)) return test::reference_qam_encode(*q, v);
    return test::reference_upq_encode(*codec_as<UpqCodec>(*codec), v);
  }
};

std::vector<std::vector<float>> sample(uint32_t dim) { return test::seeded_vectors(dim * 7 + 1, 300, dim); }

// The pinned codecs: fitted to the sample's rows as given (their pair scales
// are those the digests were first taken with), decoding to unit length.
QamLloydMaxParams qam_params(uint32_t dim, uint8_t amp, uint8_t phase) {
  QamLloydMaxParams p = calibrate_qam_params(dim, amp, phase, sample(dim), false).value();
  p.renormalize_at_decode = true;
  return p;
}
UpqParams upq_params(uint32_t dim, uint32_t cells) {
  UpqParams p = calibrate_upq_params(dim, cells, 1, sample(dim), false).value();
  p.renormalize_at_decode = true;
  return p;
}

CodecCase qam_case(uint32_t dim, uint8_t amp, uint8_t phase) {
  const QamLloydMaxParams p = qam_params(dim, amp, phase);
  auto codec = QamLloydMaxCodec::from_params(p).value();
  CodecCase c;
  c.name = "qam d" + std::to_string(dim) + " " + std::to_string(amp) + "+" + std::to_string(phase);
  c.signs = codec->signs();
  c.block_size = codec->block_size();
  c.sigma = codec->sigma_per_pair();
  c.phase_counts = {static_cast<uint32_t>(codec->phase_cosines().size())};
  c.radius_edges = codec->thresholds();
  c.codec = codec;
  return c;
}

CodecCase upq_case(uint32_t dim, uint32_t cells) {
  const UpqParams p = upq_params(dim, cells);
  auto codec = UpqCodec::from_params(p).value();
  CodecCase c;
  c.name = "upq d" + std::to_string(dim) + " cells " + std::to_string(cells);
  c.signs = random_signs(codec->seed(), dim);
  c.block_size = codec->block_size();
  c.sigma = codec->sigma_per_pair();
  c.phase_counts = codec->ring_phases();
  c.radius_edges = codec->ring_thresholds();
  c.codec = codec;
  return c;
}

std::vector<CodecCase> all_cases() {
  return {qam_case(64, 5, 6),  qam_case(384, 5, 6), qam_case(768, 5, 6), qam_case(96, 4, 4),
          qam_case(40, 8, 8),  qam_case(34, 1, 1),  qam_case(64, 3, 7),  upq_case(64, 512),
          upq_case(384, 2048), upq_case(768, 2048), upq_case(96, 256)};
}

float nudge(float v, int ulps) {
  for (; ulps > 0; --ulps) v = std::nextafter(v, INFINITY);
  for (; ulps < 0; ++ulps) v = std::nextafter(v, -INFINITY);
  return v;
}

// Vectors whose rotated pairs sit at, or a few steps of float rounding
// around, the edges of the codec's cells: angles (k + 1/2) of a cell and
// the axes, radii at the amplitude or ring boundaries. The inverse rotation
// then moves each value by a rounding or two, which is the point: the
// encoder meets angles within ulps of an edge on either side.
std::vector<std::vector<float>> boundary_vectors(const CodecCase& c, uint64_t seed, size_t count) {
  const size_t dim = c.codec->dim(), pairs = dim / 2;
  SeededFloats rng(seed);
  std::vector<std::vector<float>> out;
  for (size_t n = 0; n < count; ++n) {
    std::vector<float> x(dim);
    for (size_t p = 0; p < pairs; ++p) {
      const uint32_t cells = c.phase_counts[rng.next_u64() % c.phase_counts.size()];
      const float step = 6.2831855f / static_cast<float>(cells);
      const uint64_t pick = rng.next_u64();
      const float k = static_cast<float>(static_cast<int64_t>(pick % (2 * cells)) - static_cast<int64_t>(cells));
      float angle = (pick >> 20) % 4 == 0 ? k * step * 0.5f : (k + 0.5f) * step;
      angle = nudge(angle, static_cast<int>((pick >> 24) % 7) - 3);
      float radius = 1.0f;
      if (!c.radius_edges.empty() && (pick >> 30) % 2 == 0) {
        radius = c.radius_edges[(pick >> 32) % c.radius_edges.size()];
        radius = nudge(radius, static_cast<int>((pick >> 40) % 5) - 2);
      } else {
        radius = 0.2f + 2.0f * (rng.uniform() + 1.0f);
      }
      radius *= c.sigma[p];
      x[2 * p] = radius * std::cos(angle);
      x[2 * p + 1] = radius * std::sin(angle);
      if ((pick >> 50) % 16 == 0) x[2 * p + (pick >> 54) % 2] = (pick >> 56) % 2 ? 0.0f : -0.0f;
    }
    EXPECT_TRUE(block_hadamard_inverse(x, c.signs, c.block_size).ok());
    out.push_back(std::move(x));
  }
  return out;
}

// Vectors of every awkward kind: zeros of both signs, single components,
// subnormals, norms from 1e-40 to FLT_MAX (some of which the rotation
// overflows), and plain seeded ones.
std::vector<std::vector<float>> edge_vectors(size_t dim, uint64_t seed) {
  std::vector<std::vector<float>> out;
  out.push_back(std::vector<float>(dim, 0.0f));
  out.push_back(std::vector<float>(dim, -0.0f));
  std::vector<float> mixed(dim);
  for (size_t i = 0; i < dim; ++i) mixed[i] = i % 3 == 0 ? -0.0f : 0.0f;
  out.push_back(mixed);
  for (size_t i : {size_t{0}, size_t{1}, dim - 1}) {
    for (float v : {1.0f, -1.0f, 1e-42f, -FLT_MAX, 3e38f}) {
      std::vector<float> one(dim, 0.0f);
      one[i] = v;
      out.push_back(one);
    }
  }
  for (float fill : {1e30f, -1e30f, FLT_MAX, 1e-40f, FLT_MIN, 1.0f}) out.push_back(std::vector<float>(dim, fill));
  SeededFloats rng(seed);
  for (float scale : {1e-45f, 1e-41f, 1e-38f, 1e-30f, 1e-10f, 1.0f, 1e10f, 1e19f, 1e20f, 1e30f, 1e36f, 1e37f, 1e38f}) {
    for (int rep = 0; rep < 3; ++rep) {
      std::vector<float> v(dim);
      for (float& x : v) x = rng.gaussish() * scale;
      out.push_back(v);
    }
  }
  for (int rep = 0; rep < 20; ++rep) {
    std::vector<float> v(dim);
    for (float& x : v) {
      const uint64_t r = rng.next_u64();
      x = r % 4 == 0 ? 0.0f : rng.gaussish() * std::ldexp(1.0f, static_cast<int>(r % 200) - 140);
    }
    out.push_back(v);
  }
  return out;
}

// A record, or the error in its place, into the digest.
void absorb(Blake3Hasher& h, const Result<Bytes>& r) {
  if (r.ok()) {
    h.update(*r);
  } else {
    const std::string e = r.error().to_string();
    h.update(ByteSpan(reinterpret_cast<const uint8_t*>(e.data()), e.size()));
  }
}

bool same(const Result<Bytes>& a, const Result<Bytes>& b) {
  if (a.ok() != b.ok()) return false;
  if (a.ok()) return *a == *b;
  return a.error().to_string() == b.error().to_string();
}

// Digests of the fixed vectors, in all_cases() order, as the encoders first
// wrote them.
const char* const kPinned[] = {
    "297beb48e9eeeecd1e45ad98b0fa39dcf41f399af32de978f751803dd04d4377",  // qam d64 5+6
    "5341c5365595fce549f91d275a544b00dee215c0b51494656224adecfa0e4bc7",  // qam d384 5+6
    "5d2c25d6598e25c36600d6c52b2beb150b83c5af31725a166b29c06ba894a207",  // qam d768 5+6
    "a7810c54ba9ed18036fca8a48e43cdf38430d2072ea677b9abc502cdd75f5b91",  // qam d96 4+4
    "29f95a531c526e7618cd4d94b997c4a695a6cb1c9c3f9b1b15457b3baa1c070b",  // qam d40 8+8
    "fd9b7788e5bdb9070fe91c43ca3de015a539011c97e26e1427562cb8be1c036f",  // qam d34 1+1
    "56ad8e9b5b65f5bb3a44bc4cb8c3698d9b6bab05d1f555f07322797b20924249",  // qam d64 3+7
    "c9bb7426c2fca5943ba440bb082edfe7e312b7f96acc4aeaa48b076e31c63618",  // upq d64 cells 512
    "1385d1393d268fe08c1b6670a53fcef48c9e1824b0d623b12b91ce868eef080f",  // upq d384 cells 2048
    "1b62eded20024c43c71ad0e6310e5d4a011d2ba35b0d4456b59ac40f0e3fcd17",  // upq d768 cells 2048
    "febc5823e0067bad02df84e48ea6a8e02a54e88d3bb4e5ac7bbe730de6371f62",  // upq d96 cells 256
};

// Under each kernel level, forced, the same digests.
TEST(EncoderGolden, FixedVectorsGiveThePinnedRecords) {
  const std::vector<CodecCase> cases = all_cases();
  ASSERT_EQ(cases.size(), std::size(kPinned));
  const bool write = std::getenv("ZORBET_WRITE_GOLDEN") != nullptr;
  for (SimdKernel kind : {SimdKernel::kScalar, SimdKernel::kAvx2, SimdKernel::kAvx512}) {
    ScopedKernelForce angle(pair_angle_kernel_switch(), kind);
    ScopedKernelForce amplitude(qam::amplitude_codes_kernel_switch(), kind);
    if (!angle.ok() || !amplitude.ok()) continue;
    SCOPED_TRACE(simd_kernel_name(kind));
    for (size_t i = 0; i < cases.size(); ++i) {
      const CodecCase& c = cases[i];
      SCOPED_TRACE(c.name);
      std::vector<std::vector<float>> vectors = edge_vectors(c.codec->dim(), 11 + i);
      for (auto& v : boundary_vectors(c, 12 + i, 60)) vectors.push_back(std::move(v));
      Blake3Hasher h;
      size_t mismatches = 0;
      for (size_t n = 0; n < vectors.size(); ++n) {
        const Result<Bytes> got = c.encode(vectors[n]);
        absorb(h, got);
        if (!same(got, c.reference(vectors[n])) && ++mismatches <= 3) ADD_FAILURE() << "vector " << n;
      }
      const std::string digest = test::digest_hex(h.finalize());
      if (write) {
        std::printf("    \"%s\",  // %s\n", digest.c_str(), c.name.c_str());
      } else {
        EXPECT_EQ(digest, kPinned[i]);
      }
    }
  }
}

// Random vectors: mostly plain, some with boundary pairs, some with zero
// or tiny components; every record equal to the reference's.
TEST(EncoderGolden, RandomVectorsMatchTheReference) {
  const char* sweep = std::getenv("ZORBET_ENCODE_SWEEP");
  const bool full = sweep != nullptr && std::string(sweep) == "full";
  const size_t count = full ? 1000000 : 4000;
  std::vector<CodecCase> cases = all_cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const CodecCase& c = cases[i];
    SCOPED_TRACE(c.name);
    // The big dimensions carry the full count; the others a tenth of it.
    const size_t n_vectors = c.codec->dim() >= 384 ? count : count / 10;
    const size_t dim = c.codec->dim();
    SeededFloats rng(1000 + i);
    size_t mismatches = 0;
    std::vector<float> v(dim);
    for (size_t n = 0; n < n_vectors; n += 1) {
      const uint64_t kind = rng.next_u64() % 16;
      if (kind == 0) {
        v = boundary_vectors(c, rng.next_u64(), 1)[0];
      } else {
        const float scale = std::pow(10.0f, 3.0f * rng.uniform());
        for (float& x : v) {
          x = rng.gaussish() * scale;
          if (kind == 1 && rng.next_u64() % 3 == 0) x = 0.0f;
          if (kind == 2 && rng.next_u64() % 3 == 0) x = 1e-41f * rng.uniform();
        }
      }
      if (!same(c.encode(v), c.reference(v)) && ++mismatches <= 3) ADD_FAILURE() << "random vector " << n;
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

}  // namespace
}  // namespace zorbet
