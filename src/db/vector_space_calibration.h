// Registering the database layer's vector spaces in the engine: the
// embedding space row under the producer "zorbet-db" (how an open tells the
// layer's spaces from others), the checks of a codec choice that is fitted
// later, the adoption of a space another Store of the file registered, and
// the calibration step that fits a codec and registers the space.
//
// Adoption. Every Store of a file keeps its own catalog, so another Store
// may have registered a space of the same name since this one opened. A
// second registration would make a reopen bind the later row, and the
// records put through the first would drop out of its searches; so a
// definition takes the newest "zorbet-db" row of the name instead, which is
// what a reopen binds, once its dimension and metric agree.
//
// The calibration step (a Now definition, and the commit's fit of a planned
// space):
//   1. under the engine read lock, check_mutable, so that a read-only file
//      is refused before any work, and the adoption check;
//   2. the fit, a pure function of the sample, holding no engine lock, so
//      readers are not held up by it;
//   3. under the write lock, the adoption check again (a space registered
//      meanwhile is adopted and the fit dropped), the create contract's
//      checks, register_codec, register_db_vector_space.
// The fit stores renormalize_at_decode = (metric == Cosine): a Cosine space
// wants unit-length decodes, Dot and L2 keep the vectors' lengths.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/schema.h"
#include "db/store_state.h"
#include "file/engine/api.h"

namespace zorbet::db {

inline constexpr std::string_view kDbProducer = "zorbet-db";

// register_embedding_space with producer "zorbet-db", F32, normalized
// exactly for Cosine, `codec_id` as the primary codec and no secondary one.
Result<uint32_t> register_db_vector_space(FileEngine& engine, std::string_view name, uint32_t dim, Metric metric,
                                          uint32_t codec_id) REQUIRES(engine.engine_lock);

// The checks a fit of `codec` (QAM or UPQ) for `dim` makes before it looks
// at a sample, in its order and with its kinds and messages, then the create
// contract's refusal of the dimension. A space planned for a later fit passes
// them at definition, so that no commit meets them.
Status check_fit_request(const Codec& codec, uint32_t dim);
Status check_planned_space(const FileEngine& engine, const Codec& codec, uint32_t dim)
    REQUIRES_SHARED(engine.engine_lock);

// The newest "zorbet-db" embedding space named `name`, when there is one:
// its id once `dim` and `metric` agree, else Format "define_space: '{}'
// already defined with dim {} (got {})" or "... with metric {} (got {})".
Result<std::optional<uint32_t>> adoptable_space(const FileEngine& engine, std::string_view name, uint32_t dim,
                                                Metric metric) REQUIRES_SHARED(engine.engine_lock);

// A space's calibration belongs to the file: each space `catalog` holds as
// planned becomes Registered when the file's newest "zorbet-db" space of
// its name (another Store's commit calibrated it) agrees in dim and metric.
// Takes the schema mutex and the engine read lock one at a time. Called
// where a planned space is met (a put of its vectors, a search of it), so a
// Store whose spaces are all calibrated never pays for it.
struct AdoptedSpaces {
  // Some space became Registered.
  bool any = false;
  // The planned spaces whose newest row disagrees.
  std::vector<std::string> disagreeing;
};
Result<AdoptedSpaces> adopt_calibrated_spaces(SharedEngine& shared, LockedCatalog& catalog)
    EXCLUDES(shared.engine().engine_lock, catalog.mutex);

struct RegisteredSpace {
  uint32_t embedding_space_id = 0;
  // A live space of the name was taken; nothing was registered.
  bool adopted = false;
  bool operator==(const RegisteredSpace&) const = default;
};

// The calibration step (see above) for a QAM or UPQ `codec`. The caller
// holds no engine lock. Refusals in order: check_mutable, an adoption
// mismatch, the fit's, the contract's, register_codec's (Busy when another
// writer holds byte 192), register_embedding_space's.
Result<RegisteredSpace> calibrate_vector_space(SharedEngine& shared, std::string_view name, uint32_t dim, Metric metric,
                                               const Codec& codec, std::span<const std::vector<float>> sample)
    EXCLUDES(shared.engine().engine_lock);

// Prebuilt parameters registered as they stand (their renormalize flag
// kept), after the adoption check and the contract's; the caller holds the
// engine write lock.
Result<RegisteredSpace> register_prebuilt_space(FileEngine& engine, std::string_view name, uint32_t dim, Metric metric,
                                                const CodecParams& params) REQUIRES(engine.engine_lock);

}  // namespace zorbet::db
