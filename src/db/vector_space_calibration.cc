/*
 * Registers the database layer's embedding spaces in the engine, or adopts ones already there.
 * calibrate_vector_space checks under the read lock, fits with no lock, then registers under the
 * write lock. register_prebuilt_space runs entirely inside the caller's write lock and skips the
 * fit. adoptable_space is the shared test that turns the newest same-named row into its id or a
 * Format error. adopt_calibrated_spaces applies that comparison to a catalog's planned spaces: it
 * copies them out under the schema mutex, reads the engine, and writes results back under the
 * mutex again.
 */
#include "db/vector_space_calibration.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/qam_calibration.h"
#include "codec/upq/upq_calibration.h"
#include "db/quoted_name.h"

namespace zorbet::db {

namespace {

// The embedding space of `codec_id`, once the contract allows `dim`.
Result<RegisteredSpace> register_with_codec(FileEngine& engine, std::string_view name, uint32_t dim, Metric metric,
                                            CodecParams params) REQUIRES(engine.engine_lock) {
  // Repeated here under the write lock because calibrate_vector_space's earlier check ran under a
  // read lock it has since released.
  ZORBET_TRY(check_mutable(engine));
  ZORBET_TRY(check_embedding_contract(engine, dim, Dtype::F32));
  // The codec is registered first because its id becomes the space's primary codec.
  ZORBET_ASSIGN_OR_RETURN(const uint32_t codec_id, register_codec(engine, CodecParamsDefinition(std::move(params))));
  ZORBET_ASSIGN_OR_RETURN(const uint32_t space_id, register_db_vector_space(engine, name, dim, metric, codec_id));
  return RegisteredSpace{space_id, false};
}

Result<CodecParams> fit(const Codec& codec, uint32_t dim, Metric metric, std::span<const std::vector<float>> sample) {
  const bool renormalize = metric == Metric::Cosine;
  if (const Codec::Qam* qam = codec.as_qam()) {
    ZORBET_ASSIGN_OR_RETURN(QamLloydMaxParams p,
                            calibrate_qam_params(dim, qam->amp_bits, qam->phase_bits, sample, renormalize));
    return CodecParams(std::move(p));
  }
  if (const Codec::Upq* upq = codec.as_upq()) {
    ZORBET_ASSIGN_OR_RETURN(
        UpqParams p, calibrate_upq_params(dim, upq->cells, static_cast<uint8_t>(upq->design), sample, renormalize));
    return CodecParams(std::move(p));
  }
  return Error::bug("calibrate_vector_space: prebuilt parameters are registered, never fitted");
}

}  // namespace

Result<uint32_t> register_db_vector_space(FileEngine& engine, std::string_view name, uint32_t dim, Metric metric,
                                          uint32_t codec_id) {
  EmbeddingSpaceDesc desc;
  desc.producer = std::string(kDbProducer);
  desc.name = std::string(name);
  desc.dim = dim;
  desc.metric = metric;
  // normalized follows the metric: a Cosine space is marked normalized, and Dot or L2 is not.
  desc.normalized = metric == Metric::Cosine;
  desc.dtype = Dtype::F32;
  desc.primary_codec_id = codec_id;
  return register_embedding_space(engine, std::move(desc));
}

Status check_fit_request(const Codec& codec, uint32_t dim) {
  // Codecs other than QAM and UPQ have no fit request to check, and they pass.
  if (const Codec::Qam* qam = codec.as_qam()) return check_qam_request(dim, qam->amp_bits, qam->phase_bits);
  if (const Codec::Upq* upq = codec.as_upq()) {
    return check_upq_request(dim, upq->cells, static_cast<uint8_t>(upq->design));
  }
  return ok_status();
}

Status check_planned_space(const FileEngine& engine, const Codec& codec, uint32_t dim) {
  // The fit checks run before the contract's dimension check, so a request failing both reports
  // the codec's error.
  ZORBET_TRY(check_fit_request(codec, dim));
  return check_embedding_contract(engine, dim, Dtype::F32);
}

Result<std::optional<uint32_t>> adoptable_space(const FileEngine& engine, std::string_view name, uint32_t dim,
                                                Metric metric) {
  // Only the newest row of the name under the db producer is compared; older rows are never
  // adopted, even matching ones.
  const EmbeddingSpaceDesc* live = newest_embedding_space(engine, name, kDbProducer);
  if (live == nullptr) return std::optional<uint32_t>();
  const std::string quoted = in_quotes(name);
  // dim is compared before metric, so a space differing in both reports the dim; for example, an
  // existing dim 768 asked for 384 gives "already defined with dim 768 (got 384)".
  if (live->dim != dim) {
    return Error::format("define_space: " + quoted + " already defined with dim " + std::to_string(live->dim) +
                         " (got " + std::to_string(dim) + ")");
  }
  if (live->metric != metric) {
    return Error::format("define_space: " + quoted + " already defined with metric " + metric_name(live->metric) +
                         " (got " + metric_name(metric) + ")");
  }
  return std::optional<uint32_t>(live->id);
}

Result<AdoptedSpaces> adopt_calibrated_spaces(SharedEngine& shared, LockedCatalog& catalog) {
  struct Planned {
    std::string name;
    uint32_t dim = 0;
    Metric metric = Metric::Cosine;
    std::optional<uint32_t> id;
    bool disagrees = false;
  };
  std::vector<Planned> planned;
  {
    MutexLock lock(catalog.mutex);
    for (const auto& [name, entry] : catalog.catalog.vector_spaces) {
      if (entry.planned()) planned.push_back(Planned{name, entry.dim, entry.metric, std::nullopt, false});
    }
  }
  AdoptedSpaces out;
  // With no planned space, the engine is never locked.
  if (planned.empty()) return out;
  {
    ZORBET_ASSIGN_OR_RETURN(EngineReadGuard guard, shared.read());
    const FileEngine& e = *guard;
    e.engine_lock.assert_held_shared();
    for (Planned& p : planned) {
      const EmbeddingSpaceDesc* live = newest_embedding_space(e, p.name, kDbProducer);
      // With no row of the name yet, the entry stays planned, with neither an id nor a
      // disagreement.
      if (live == nullptr) continue;
      if (live->dim == p.dim && live->metric == p.metric) {
        p.id = live->id;
      } else {
        p.disagrees = true;
      }
    }
  }
  MutexLock lock(catalog.mutex);
  for (const Planned& p : planned) {
    auto found = catalog.catalog.vector_spaces.find(p.name);
    // Declared otherwise meanwhile: left for the next call.
    if (found == catalog.catalog.vector_spaces.end() || !found->second.planned() || found->second.dim != p.dim ||
        found->second.metric != p.metric) {
      continue;
    }
    // A matching entry becomes Registered with the row's id, while a disagreeing one stays planned
    // and is only reported by name.
    if (p.id) {
      found->second.state = VectorSpaceEntry::Registered{*p.id};
      out.any = true;
    }
    if (p.disagrees) out.disagreeing.push_back(p.name);
  }
  return out;
}

Result<RegisteredSpace> calibrate_vector_space(SharedEngine& shared, std::string_view name, uint32_t dim, Metric metric,
                                               const Codec& codec, std::span<const std::vector<float>> sample) {
  {
    // A space that is already adoptable returns here without any fit; the guard's scope ends
    // before fit, so no engine lock is held while fitting.
    ZORBET_ASSIGN_OR_RETURN(EngineReadGuard guard, shared.read());
    const FileEngine& engine = *guard;
    engine.engine_lock.assert_held_shared();
    ZORBET_TRY(check_mutable(engine));
    ZORBET_ASSIGN_OR_RETURN(const std::optional<uint32_t> live, adoptable_space(engine, name, dim, metric));
    if (live) return RegisteredSpace{*live, true};
  }
  ZORBET_ASSIGN_OR_RETURN(CodecParams params, fit(codec, dim, metric, sample));
  ZORBET_ASSIGN_OR_RETURN(EngineWriteGuard guard, shared.write());
  FileEngine& engine = *guard;
  engine.engine_lock.assert_held();
  // Checked again because a space of the name may have been registered after the read guard was
  // released; the fitted params are then dropped.
  ZORBET_ASSIGN_OR_RETURN(const std::optional<uint32_t> live, adoptable_space(engine, name, dim, metric));
  if (live) return RegisteredSpace{*live, true};
  return register_with_codec(engine, name, dim, metric, std::move(params));
}

Result<RegisteredSpace> register_prebuilt_space(FileEngine& engine, std::string_view name, uint32_t dim, Metric metric,
                                                const CodecParams& params) {
  ZORBET_TRY(check_mutable(engine));
  ZORBET_ASSIGN_OR_RETURN(const std::optional<uint32_t> live, adoptable_space(engine, name, dim, metric));
  if (live) return RegisteredSpace{*live, true};
  return register_with_codec(engine, name, dim, metric, params);
}

}  // namespace zorbet::db
