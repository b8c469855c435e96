// Calibrating a new codec of a store: the parameters fitted to a sample of
// a space's vectors (codec/qam_calibration.h, codec/upq/upq_calibration.h),
// then registered with register_codec, which writes them as a CodecParams
// segment and caches the codec built from them. The codec a caller gets
// through the returned id is therefore the one every later open rebuilds
// from the stored bytes.
//
// Both refuse, in order: the mutator guard (Unsupported "file opened
// read-only" first), the segment registry load, the pure calibration's
// checks of the request and the sample (nothing is written before these
// pass), then register_codec's refusals (see registration.h), whose id and
// file effects apply unchanged.
//
// Locking: the caller holds the engine's write lock; the fit runs on the
// calling thread inside it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "file/engine/file_engine.h"

namespace zorbet {

// A new QAM Lloyd-Max codec of `dim` with the given bit widths; its id.
// Format refusals after the guard and the registry load: "QamLloydMaxCodec:
// dim {} must be a positive even number", "QamLloydMaxCodec: amp_bits {} out
// of range", "... phase_bits {} out of range", "QamLloydMaxCodec::calibrate:
// empty sample", "...: sample[{}] dim mismatch ({} vs {})", "...:
// sample[{}][{}] is non-finite". `renormalize_at_decode` is stored as given
// (a Cosine space wants unit-length decodes; Dot and L2 keep lengths).
Result<uint32_t> calibrate_qam_codec(FileEngine& engine, uint32_t dim, uint8_t amp_bits, uint8_t phase_bits,
                                     std::span<const std::vector<float>> samples, bool renormalize_at_decode = true)
    REQUIRES(engine.engine_lock);

// A new UPQ codec of `dim` with `cells` cells, its ring design fitted to the
// sample's radii (design_source 0) or to the Rayleigh law (1); its id.
// Refusals after the guard and the registry load: the geometry check (Format
// "UpqCodec: dim {} must be positive and even", Unsupported "UpqCodec: cells
// {} exceeds the {}-bit wire packing (max {})", Format "UpqParams: cells {}
// must be a power of two in [{}, {}]", ...), Format "UpqParams: invalid
// design_source byte {} (expected 0 or 1)", "UpqCodec: empty calibration
// sample", "UpqCodec: sample[{}] dim mismatch ({} vs {})", "UpqCodec:
// sample[{}] contains a non-finite value", then the design fit's errors.
Result<uint32_t> calibrate_upq_codec(FileEngine& engine, uint32_t dim, uint32_t cells, uint8_t design_source,
                                     std::span<const std::vector<float>> samples, bool renormalize_at_decode = true)
    REQUIRES(engine.engine_lock);

}  // namespace zorbet
