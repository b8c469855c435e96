/*
 * Fits QAM Lloyd-Max or UPQ codec parameters to sample vectors and registers the fitted parameters
 * through register_codec, returning the new codec's id. Each path first runs begin_calibration
 * (the mutator guard, then the segment registry load), then the pure fit, then registration. Each
 * step stops at its first error, so nothing is written unless the fit succeeds.
 */
#include "file/engine/codec_calibration.h"

#include <utility>

#include "codec/qam_calibration.h"
#include "codec/upq/upq_calibration.h"
#include "file/engine/file_engine.h"
#include "file/engine/mutator_guard.h"
#include "file/engine/registration.h"
#include "file/vector/codec_cache.h"

namespace zorbet {

namespace {

// The guard and the registry load, before the fit spends any time: a store
// that cannot take the codec refuses at once.
Status begin_calibration(FileEngine& engine) REQUIRES(engine.engine_lock) {
  ZORBET_TRY(check_mutable(engine));
  // The registry is loaded from the fd using the footer body, ahead of the fit, so a store whose
  // registry cannot load refuses before any fitting time is spent.
  return ensure_segment_catalog_loaded(engine.segment_registry, engine.fd, engine.io.footer.body);
}

}  // namespace

Result<uint32_t> calibrate_qam_codec(FileEngine& engine, uint32_t dim, uint8_t amp_bits, uint8_t phase_bits,
                                     std::span<const std::vector<float>> samples, bool renormalize_at_decode) {
  ZORBET_TRY(begin_calibration(engine));
  ZORBET_ASSIGN_OR_RETURN(QamLloydMaxParams params,
                          calibrate_qam_params(dim, amp_bits, phase_bits, samples, renormalize_at_decode));
  // The fitted params move into a CodecParamsDefinition, and register_codec writes them, caches
  // the built codec and supplies the returned id.
  return register_codec(engine, CodecParamsDefinition(CodecParams(std::move(params))));
}

Result<uint32_t> calibrate_upq_codec(FileEngine& engine, uint32_t dim, uint32_t cells, uint8_t design_source,
                                     std::span<const std::vector<float>> samples, bool renormalize_at_decode) {
  ZORBET_TRY(begin_calibration(engine));
  ZORBET_ASSIGN_OR_RETURN(UpqParams params,
                          calibrate_upq_params(dim, cells, design_source, samples, renormalize_at_decode));
  // Same registration as the QAM path, with the UPQ parameters wrapped in CodecParams.
  return register_codec(engine, CodecParamsDefinition(CodecParams(std::move(params))));
}

}  // namespace zorbet
