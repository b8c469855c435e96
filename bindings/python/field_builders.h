// The field-spec builders: the one lowering of the flat Python arguments of a
// text or vector field (or a shared space) into the database layer's Text and
// Vector specs. `Schema.text`/`Schema.vector` and the space definitions share
// them. No Python here: the arguments arrive converted.
//
// Values are not range-checked: a dimension, bit counts, a cell budget or a
// sample size pass as given and are judged where the space is defined or the
// codec fitted. Every failure is a Format error; the first one ends a build.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/schema.h"
#include "db/space.h"
#include "f32_layout.h"

namespace zorbet::py {

// Fails when both are given; a bound spec copies `*space` whole.
Result<db::Text> build_text(std::optional<std::string_view> lang, const db::Space* space);

// The flat arguments, absent where Python gave None or nothing.
struct VectorArgs {
  std::optional<uint32_t> dim;
  const db::Space* space = nullptr;
  std::optional<std::string_view> metric;
  std::optional<std::string_view> codec_family;
  std::optional<uint8_t> qam_amp_bits;
  std::optional<uint8_t> qam_phase_bits;
  std::optional<uint32_t> upq_cells;
  std::optional<std::string_view> upq_design;
  std::optional<std::string_view> cal_mode;
  std::optional<uint64_t> cal_sample;
  // Borrowed for the build; its rows are copied only under "now".
  const F32Layout* cal_vectors = nullptr;
  // The field's or space's name, for the warning below.
  std::string_view name = {};
};

// In order: dim or space (exactly one); metric; codec family with its
// arguments (the others of the family, and all of them without a family,
// ignored); calibration mode with its arguments. On a bound spec each given
// option is dropped and the first one is recorded. A built spec whose QAM or
// UPQ options were ignored for want of their codec_family logs a warning on
// "zorbet::schema" naming them.
Result<db::Vector> build_vector(const VectorArgs& args);

// A deep copy of a schema's field list: names, the space handles of
// bindings, codec choices and "now" rows. The source is left as it was.
db::Schema schema_to_engine(const db::Schema& schema);

}  // namespace zorbet::py
