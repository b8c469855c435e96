// Calibration of a QAM Lloyd-Max codec as a pure function: it checks the
// request and the sample, fits one Rayleigh scale per pair from the sample's
// rotated pair radii, and returns the parameters to register. Registering
// them (and building the codec) is the caller's step.
//
// Small samples: a pair's scale fitted on a handful of rows is far off, and
// an all-zero row would give every scale 1e-12 so that every later pair
// saturates. Below kPooledScaleRows rows each pair therefore takes the mean
// of its rotation block's pair scales (the rotation spreads energy evenly
// within a block, so the pooled value estimates every pair of it); a block
// whose rows are all zero takes sqrt(1/dim). From kPooledScaleRows rows on
// each pair keeps its own fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "format/qam_lloyd_max_params.h"

namespace zorbet {

inline constexpr size_t kPooledScaleRows = 256;

// The checks of the request alone, before any sample: Format "QamLloydMaxCodec:
// dim {} must be a positive even number", "QamLloydMaxCodec: amp_bits {} out
// of range", "QamLloydMaxCodec: phase_bits {} out of range" (1..8 each).
Status check_qam_request(uint32_t dim, uint8_t amp_bits, uint8_t phase_bits);

// Format errors, in order: check_qam_request; an empty sample; then row by
// row, a row's length before its values (a NaN or infinity). The block size
// is min(lowest set bit of dim, 1024) and the seed kCalibrationSeed.
// `renormalize_at_decode` is stored as given: a Cosine space wants
// unit-length decodes, Dot and L2 spaces keep lengths. With it the scales are
// fitted to the rows' directions (each row scaled to unit length; an all-zero
// row stays zero), so that a sample of mixed lengths fits as a unit one does;
// without it, to the rows as given, whose lengths the codec keeps.
Result<QamLloydMaxParams> calibrate_qam_params(uint32_t dim, uint8_t amp_bits, uint8_t phase_bits,
                                               std::span<const std::vector<float>> samples,
                                               bool renormalize_at_decode = true);

}  // namespace zorbet
