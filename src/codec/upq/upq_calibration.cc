/*
 * Fits UPQ codec parameters to a sample of vectors. calibrate_upq_params checks the request and
 * each sample, optionally scales each sample to unit length, and rotates it with the calibration
 * seed's signs and the block size from upq_calibration_block_size. It then passes the rotated rows
 * to upq_calibrate_codec, which derives per-pair Rayleigh scales through pair_scales, fits the
 * ring design and builds a transient codec. That codec's tables are copied into the returned
 * parameters under the same seed that drove the rotation, so a codec rebuilt from them rotates
 * vectors as the calibration did.
 */
#include "codec/upq/upq_calibration.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "codec/calibration_id.h"
#include "codec/calibration_seed.h"
#include "codec/direction_length.h"
#include "codec/rotation.h"
#include "codec/upq/upq_design.h"

namespace zorbet {

namespace {

// sqrt(pi/2): a Rayleigh law of scale sigma has mean radius sigma * kSqrtHalfPi, so a mean radius
// divided by it gives the scale; a mean of 2.5066 gives sigma 2.
constexpr double kSqrtHalfPi = 1.2533141373155001;

// The per-pair Rayleigh scales of the rotated samples.
std::vector<float> pair_scales(std::span<const std::vector<float>> rotated, uint32_t dim, uint32_t block_size) {
  const size_t pairs = dim / 2;
  // sum[p] collects pair p's radius over all rows; both branches below divide it by the row count.
  std::vector<double> sum(pairs, 0.0);
  for (const std::vector<float>& x : rotated) {
    for (size_t p = 0; p < pairs; ++p) {
      sum[p] += std::hypot(static_cast<double>(x[2 * p]), static_cast<double>(x[2 * p + 1]));
    }
  }
  const double count = static_cast<double>(rotated.size());
  std::vector<float> sigma(pairs);
  // With 256 or more rows each pair keeps its own scale. An empty sample takes the pooled branch,
  // where zero sums yield the unit scale without dividing by the zero count.
  if (rotated.size() >= kUpqPooledScaleRows) {
    for (size_t p = 0; p < pairs; ++p) {
      // The 1e-12 floor keeps a pair whose rows are all zero from getting scale zero, which the
      // radii sample and pair_code later divide by.
      sigma[p] = std::max(static_cast<float>(sum[p] * (1.0 / (count * kSqrtHalfPi))), 1e-12f);
    }
    return sigma;
  }
  const size_t block_pairs = block_size / 2;
  const float unit = static_cast<float>(std::sqrt(1.0 / static_cast<double>(dim)));
  // Blocks of block_pairs consecutive pairs; dim is a multiple of block_size, so the last block
  // ends exactly at pairs. Example: dim 8 and block_size 4 give two blocks of two pairs, each
  // averaged over count * 2 radii.
  for (size_t first = 0; first < pairs; first += block_pairs) {
    double pooled = 0.0;
    for (size_t p = first; p < first + block_pairs; ++p) pooled += sum[p];
    const float s =
        pooled == 0.0
            ? unit
            : std::max(static_cast<float>(pooled * (1.0 / (count * static_cast<double>(block_pairs) * kSqrtHalfPi))),
                       1e-12f);
    std::fill(sigma.begin() + static_cast<std::ptrdiff_t>(first),
              sigma.begin() + static_cast<std::ptrdiff_t>(first + block_pairs), s);
  }
  return sigma;
}

}  // namespace

uint32_t upq_calibration_block_size(uint32_t dim) {
  // dim & (~dim + 1) isolates dim's lowest set bit: 96 gives 32 and 1000 gives 8. dim 0 gives 0
  // and so 1024, and check_geometry then refuses that dim.
  const uint32_t low = dim & (~dim + 1);
  return low == 0 || low > 1024 ? 1024 : low;
}

Result<std::shared_ptr<const UpqCodec>> upq_calibrate_codec(std::span<const std::vector<float>> rotated, uint32_t dim,
                                                            uint32_t cells, uint8_t design_source, uint64_t seed,
                                                            bool renormalize_at_decode) {
  const uint32_t block_size = upq_calibration_block_size(dim);
  ZORBET_TRY(UpqCodec::check_geometry(dim, block_size, cells));
  for (const std::vector<float>& x : rotated) {
    if (x.size() != dim) return Error::format("UpqCodec: sample dim mismatch");
  }
  // Block pooling needs whole pairs per block.
  const uint32_t pool_block = std::max<uint32_t>(block_size, 2);
  // The rows were rotated in blocks of block_size, so the scales are pooled over those same
  // blocks.
  std::vector<float> sigma = pair_scales(rotated, dim, pool_block);

  std::vector<float> radii;
  // Any design_source other than 1 fits the design to the sample's own pair radii, each divided by
  // its pair's scale.
  if (design_source == 1) {
    radii = upq_rayleigh_sample();
  } else {
    radii.reserve(rotated.size() * (dim / 2));
    for (const std::vector<float>& x : rotated) {
      for (size_t p = 0; p < dim / 2; ++p) radii.push_back(std::hypot(x[2 * p], x[2 * p + 1]) / sigma[p]);
    }
  }
  ZORBET_ASSIGN_OR_RETURN(const UpqDesign design, UpqDesign::fit(radii, cells));

  UpqParams params;
  params.dimension = dim;
  params.num_pairs = dim / 2;
  params.block_size = block_size;
  params.seed = seed;
  params.cells = cells;
  params.design_source = design_source;
  params.renormalize_at_decode = renormalize_at_decode;
  params.ring_radii = design.ring_radii;
  params.ring_phases = design.ring_phases;
  params.sigma_per_pair = std::move(sigma);
  // Any non-zero id: this codec is transient, only its tables count.
  params.calibration_id.fill(1);
  return UpqCodec::from_params(params);
}

Status check_upq_request(uint32_t dim, uint32_t cells, uint8_t design_source) {
  ZORBET_TRY(UpqCodec::check_geometry(dim, upq_calibration_block_size(dim), cells));
  // Parameters with another source would encode but never read back.
  if (design_source > 1) {
    return Error::format("UpqParams: invalid design_source byte " + std::to_string(design_source) +
                         " (expected 0 or 1)");
  }
  return ok_status();
}

Result<UpqParams> calibrate_upq_params(uint32_t dim, uint32_t cells, uint8_t design_source,
                                       std::span<const std::vector<float>> samples, bool renormalize_at_decode) {
  ZORBET_TRY(check_upq_request(dim, cells, design_source));
  const uint32_t block_size = upq_calibration_block_size(dim);
  if (samples.empty()) return Error::format("UpqCodec: empty calibration sample");
  // These are the signs and block size that from_params derives for a codec seeded with
  // kCalibrationSeed, so the rows are rotated as that codec rotates its inputs.
  const std::vector<float> signs = random_signs(kCalibrationSeed, dim);
  std::vector<std::vector<float>> rotated;
  rotated.reserve(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const std::vector<float>& s = samples[i];
    if (s.size() != dim) {
      return Error::format("UpqCodec: sample[" + std::to_string(i) + "] dim mismatch (" + std::to_string(s.size()) +
                           " vs " + std::to_string(dim) + ")");
    }
    if (!std::all_of(s.begin(), s.end(), [](float v) { return std::isfinite(v); })) {
      return Error::format("UpqCodec: sample[" + std::to_string(i) + "] contains a non-finite value");
    }
    rotated.push_back(s);
    // A codec of directions is fitted to the sample's directions, so that
    // rows of any lengths fit it as unit ones do.
    if (renormalize_at_decode) scale_to_length(rotated.back(), 1.0);
    ZORBET_TRY(block_hadamard_forward(rotated.back(), signs, block_size));
  }
  ZORBET_ASSIGN_OR_RETURN(
      const std::shared_ptr<const UpqCodec> codec,
      upq_calibrate_codec(rotated, dim, cells, design_source, kCalibrationSeed, renormalize_at_decode));
  UpqParams params;
  params.dimension = dim;
  params.num_pairs = dim / 2;
  params.block_size = block_size;
  params.seed = kCalibrationSeed;
  params.cells = cells;
  params.design_source = design_source;
  params.renormalize_at_decode = renormalize_at_decode;
  // The transient codec serves only for its tables; its placeholder calibration id is dropped
  // here.
  params.ring_radii = codec->ring_radii();
  params.ring_phases = codec->ring_phases();
  params.sigma_per_pair = codec->sigma_per_pair();
  // The id digests the samples as passed in, before any unit scaling or rotation.
  params.calibration_id = calibration_id_digest(dim, samples);
  return params;
}

}  // namespace zorbet
