/*
 * Checks a QAM calibration request and its sample, then rotates each sample row and sums the
 * radius of each pair. The mean radius becomes one Rayleigh scale per pair, pooled over each
 * rotation block when the sample is small. A codec built with the starting scale sqrt(1/dim)
 * supplies the rotation; only its signs are read, and they depend on dim and the seed alone. The
 * parameters also carry a digest of the sample rows.
 */
#include "codec/qam_calibration.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "codec/calibration_id.h"
#include "codec/calibration_seed.h"
#include "codec/direction_length.h"
#include "codec/qam_lloyd_max.h"
#include "codec/rotation.h"

namespace zorbet {

namespace {

// sqrt(pi/2): a Rayleigh law of scale sigma has mean radius sigma * sqrt(pi/2).
constexpr double kSqrtHalfPi = 1.2533141373155001;

std::string num(size_t v) { return std::to_string(v); }

}  // namespace

Status check_qam_request(uint32_t dim, uint8_t amp_bits, uint8_t phase_bits) {
  if (dim == 0 || dim % 2 != 0) {
    return Error::format("QamLloydMaxCodec: dim " + num(dim) + " must be a positive even number");
  }
  if (amp_bits < 1 || amp_bits > 8)
    return Error::format("QamLloydMaxCodec: amp_bits " + num(amp_bits) + " out of range");
  if (phase_bits < 1 || phase_bits > 8) {
    return Error::format("QamLloydMaxCodec: phase_bits " + num(phase_bits) + " out of range");
  }
  return ok_status();
}

Result<QamLloydMaxParams> calibrate_qam_params(uint32_t dim, uint8_t amp_bits, uint8_t phase_bits,
                                               std::span<const std::vector<float>> samples,
                                               bool renormalize_at_decode) {
  ZORBET_TRY(check_qam_request(dim, amp_bits, phase_bits));
  // dim & (~dim + 1) isolates the lowest set bit: dim 768 gives 256, dim 3072 gives 1024, and dim
  // 4096 is capped at 1024.
  const uint32_t block_size = std::min<uint32_t>(dim & (~dim + 1), 1024);
  const uint32_t num_pairs = dim / 2;
  const float initial_sigma = std::sqrt(1.0f / static_cast<float>(dim));
  ZORBET_ASSIGN_OR_RETURN(
      std::shared_ptr<const QamLloydMaxCodec> codec,
      QamLloydMaxCodec::create(dim, num_pairs, block_size, kCalibrationSeed, amp_bits, phase_bits,
                               renormalize_at_decode, std::vector<float>(num_pairs, initial_sigma)));
  // The emptiness check sits here, after codec creation, so any error from the request checks or
  // from create comes first.
  if (samples.empty()) return Error::format("QamLloydMaxCodec::calibrate: empty sample");
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].size() != dim) {
      return Error::format("QamLloydMaxCodec::calibrate: sample[" + num(i) + "] dim mismatch (" +
                           num(samples[i].size()) + " vs " + num(dim) + ")");
    }
    for (size_t j = 0; j < dim; ++j) {
      if (!std::isfinite(samples[i][j])) {
        return Error::format("QamLloydMaxCodec::calibrate: sample[" + num(i) + "][" + num(j) + "] is non-finite");
      }
    }
  }

  std::vector<double> radius_sum(num_pairs, 0.0);
  std::vector<float> x(dim), radii(num_pairs);
  for (const std::vector<float>& row : samples) {
    std::copy(row.begin(), row.end(), x.begin());
    // A codec of directions is fitted to the sample's directions, so that
    // rows of any lengths fit it as unit ones do.
    if (renormalize_at_decode) scale_to_length(x, 1.0);
    ZORBET_TRY(block_hadamard_forward(x, codec->signs(), block_size));
    qam::pair_radii(x.data(), num_pairs, radii.data());
    for (size_t p = 0; p < num_pairs; ++p) radius_sum[p] += radii[p];
  }

  // The moment estimate of a Rayleigh scale: the mean radius over sqrt(pi/2).
  const double k = 1.0 / (static_cast<double>(samples.size()) * kSqrtHalfPi);
  QamLloydMaxParams params;
  params.dimension = dim;
  params.num_pairs = num_pairs;
  params.block_size = block_size;
  params.seed = kCalibrationSeed;
  params.amp_bits = amp_bits;
  params.phase_bits = phase_bits;
  params.renormalize_at_decode = renormalize_at_decode;
  params.sigma_per_pair.resize(num_pairs);
  if (samples.size() >= kPooledScaleRows) {
    for (size_t p = 0; p < num_pairs; ++p) {
      // The 1e-12 floor keeps a pair that is zero in every row acceptable to create, which rejects
      // any scale that is not positive.
      params.sigma_per_pair[p] = std::max(static_cast<float>(k * radius_sum[p]), 1e-12f);
    }
  } else {
    // block_size is a power of two that divides dim, so block_pairs divides num_pairs and every
    // block is whole; dim 2 gives blocks of one pair.
    const size_t block_pairs = block_size / 2;
    for (size_t first = 0; first < num_pairs; first += block_pairs) {
      double pooled = 0.0;
      for (size_t p = first; p < first + block_pairs; ++p) pooled += radius_sum[p];
      // This is the block's mean radius sum; scaled by k below, it equals the mean of the block's
      // own pair scales.
      pooled /= static_cast<double>(block_pairs);
      // A block with a radius sum of exactly zero keeps the starting scale instead of the floor:
      // dim 1024 gives 0.03125.
      const float sigma = pooled == 0.0 ? initial_sigma : std::max(static_cast<float>(k * pooled), 1e-12f);
      std::fill(params.sigma_per_pair.begin() + first, params.sigma_per_pair.begin() + first + block_pairs, sigma);
    }
  }
  // The digest is taken of the rows as given, before any scaling to unit length.
  params.calibration_id = calibration_id_digest(dim, samples);
  return params;
}

}  // namespace zorbet
