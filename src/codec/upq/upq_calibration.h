// The calibration of a new UPQ codec from a sample of a space's vectors, as a
// pure function: it yields the parameters that registration stores and
// builds the codec from.
//
// Per-pair scales are the Rayleigh scale whose mean is the observed mean pair
// radius. Below 256 sample rows a pair's own mean is too noisy (one row gives
// scales about half off, a zero row zero scales), so every pair of a rotation
// block gets the block's pooled scale instead, and a block with no energy at
// all gets sqrt(1 / dim), the scale of a unit vector's pair. The ring design
// is fitted to the Rayleigh law (design source 1) or to the sample's own
// normalised pair radii (design source 0).
//
// Pure; runs on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "codec/upq/upq_codec.h"
#include "format/upq_params.h"

namespace zorbet {

// Fewer rows than this pool the pair scales of each rotation block.
inline constexpr size_t kUpqPooledScaleRows = 256;

// The rotation block size calibrations use: the lowest set bit of dim, at
// most 1024 (768 -> 256, 1536 -> 512, 4096 -> 1024).
uint32_t upq_calibration_block_size(uint32_t dim);

// A codec fitted to `rotated` samples (already rotated with `seed`'s signs
// and the calibration block size): check_geometry, Format "UpqCodec: sample
// dim mismatch" for a sample of another length, the pair scales, the radii
// sample (the 400,000 Rayleigh quantiles, or the sample's pair radii over
// their scales), the design fit (its errors unchanged), and the codec
// assembled as from parameters.
Result<std::shared_ptr<const UpqCodec>> upq_calibrate_codec(std::span<const std::vector<float>> rotated, uint32_t dim,
                                                            uint32_t cells, uint8_t design_source, uint64_t seed,
                                                            bool renormalize_at_decode = true);

// The checks of the request alone, before any sample: check_geometry with
// the calibration block size (dim, the wire packing's 2048 cells, a count
// no parameters hold), then Format "UpqParams: invalid design_source byte {}
// (expected 0 or 1)".
Status check_upq_request(uint32_t dim, uint32_t cells, uint8_t design_source);

// The parameters of a new codec for `samples` (the vectors as given):
// check_upq_request; Format "UpqCodec: empty calibration sample"; per sample
// Format "UpqCodec: sample[{}] dim mismatch ({} vs {})" and "UpqCodec:
// sample[{}] contains a non-finite value"; the rotation with the calibration
// seed; upq_calibrate_codec; then the parameters with the calibration id of
// the samples as given. `renormalize_at_decode` is stored as given: spaces
// whose metric is not Cosine keep their lengths by passing false. With it
// the codec is fitted to the samples' directions (each scaled to unit
// length before the rotation; an all-zero sample stays zero), so that a
// sample of mixed lengths fits as a unit one does.
Result<UpqParams> calibrate_upq_params(uint32_t dim, uint32_t cells, uint8_t design_source,
                                       std::span<const std::vector<float>> samples, bool renormalize_at_decode = true);

}  // namespace zorbet
