/*
 * Checks a search request against a collection's fields and the catalog, and builds the SearchPlan
 * that execution runs. The text channel, if set, is resolved first, then each vector channel in
 * request order, each going field, then space, then engine id. The finiteness checks on fusion and
 * recency numbers run only after every channel has resolved. query_scorer maps each request scorer
 * to the engine's scorer by visiting its alternative. The first failing check returns its error,
 * and no state is kept between calls.
 */
#include "db/search_plan.h"

#include <cmath>
#include <variant>

#include "base/shortest_float.h"
#include "db/vector_values.h"

namespace zorbet::db {
namespace {

// A linear scan where the first match wins, so a later field with a repeated name is never
// reached.
const FieldBinding* find_field(std::span<const FieldBinding> fields, std::string_view name) {
  for (const FieldBinding& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Error unknown_field(std::string_view field, std::string_view context) {
  return Error::format("search: unknown field '" + std::string(field) + "' in '" + std::string(context) + "'");
}

// Only the low bit names a mode; a request built elsewhere may carry more.
TfMode low_bit(TfMode mode) { return static_cast<TfMode>(static_cast<uint8_t>(mode) & 1u); }

// A NaN or infinite weight makes every fused score NaN or infinite, whose
// order means nothing; a half-life that is NaN, infinite or negative names
// no decay.
Status check_weight(std::string_view what, std::string_view name, float weight) {
  // isfinite rejects NaN and both infinities. The message shows the rejected value in its shortest
  // float form.
  if (std::isfinite(weight)) return ok_status();
  return Error::format("search: " + std::string(what) + " '" + std::string(name) + "' must be finite, got " +
                       shortest_float(weight));
}

Status check_half_life(std::string_view name, double days) {
  // Zero is accepted here; half_life_factor then treats it as a one-second half-life.
  if (std::isfinite(days) && days >= 0) return ok_status();
  return Error::format("search: recency half-life '" + std::string(name) + "' must be finite and >= 0, got " +
                       shortest_float(days));
}

Status check_numbers(const Search& search) {
  // Only weighted fusion has weights to check; RRF carries none here.
  if (const auto* weighted = std::get_if<Fusion::Weighted>(&search.fusion.choice)) {
    ZORBET_TRY(check_weight("fusion weight", "text", weighted->text));
    ZORBET_TRY(check_weight("fusion weight", "vector", weighted->vector));
  }
  if (!search.recency) return ok_status();
  if (const auto* half_life = std::get_if<Recency::HalfLife>(&search.recency->choice)) {
    ZORBET_TRY(check_half_life("days", half_life->days));
  } else if (const auto* channel = std::get_if<Recency::RrfChannel>(&search.recency->choice)) {
    // For the recency channel, the half-life is checked before the weight, so a bad half-life is
    // reported first.
    ZORBET_TRY(check_half_life("half_life_days", channel->half_life_days));
    ZORBET_TRY(check_weight("recency channel", "weight", channel->weight));
  }
  return ok_status();
}

}  // namespace

QueryScorer query_scorer(const TextScorer& scorer) {
  struct Lower {
    QueryScorer operator()(const TextScorer::Bm25& s) const { return Bm25Scorer{s.k1, s.b}; }
    // Masking to bit 0 turns a mode value of 3 into 1, so extra high bits never reach the engine.
    QueryScorer operator()(const TextScorer::TfidfCosine& s) const { return TfidfCosineScorer{low_bit(s.tf_mode)}; }
    QueryScorer operator()(const TextScorer::CountCosine&) const { return CountCosineScorer{}; }
    QueryScorer operator()(const TextScorer::TfidfCosineApprox& s) const {
      return TfidfCosineApproxScorer{low_bit(s.tf_mode)};
    }
    QueryScorer operator()(const TextScorer::CountCosineApprox&) const { return CountCosineApproxScorer{}; }
    QueryScorer operator()(const TextScorer::Dice&) const { return DiceScorer{}; }
    QueryScorer operator()(const TextScorer::Overlap&) const { return OverlapScorer{}; }
    QueryScorer operator()(const TextScorer::Containment&) const { return ContainmentScorer{}; }
  };
  // The visit picks the overload for the active alternative, so Lower needs one for every
  // TextScorer alternative to compile.
  return std::visit(Lower{}, scorer.choice);
}

Result<SearchPlan> resolve_search_channels(const DbCatalog& catalog, std::span<const FieldBinding> fields,
                                           std::string_view context, const Search& search) {
  // This check runs before any field lookup, so a request with no channels never names a field in
  // its error.
  if (!search.text_channel && search.vector_channels.empty()) {
    return Error::format("search: no channels (set text and/or vector)");
  }
  SearchPlan plan;
  if (const std::optional<TextChannel>& text = search.text_channel) {
    const FieldBinding* field = find_field(fields, text->field);
    if (field == nullptr) return unknown_field(text->field, context);
    if (field->kind != FieldKind::Text) {
      return Error::format("search: field '" + field->name + "' is a vector field, not text");
    }
    auto space = catalog.text_spaces.find(field->space);
    if (space == catalog.text_spaces.end()) {
      return Error::format("search: text space '" + field->space + "' not registered");
    }
    // The plan stores the catalog's id for the space, not its name.
    plan.text = TextPlan{text->query, query_scorer(text->scorer), space->second};
  }
  plan.vectors.reserve(search.vector_channels.size());
  for (const VectorChannel& channel : search.vector_channels) {
    const FieldBinding* field = find_field(fields, channel.field);
    if (field == nullptr) return unknown_field(channel.field, context);
    if (field->kind != FieldKind::Vector) {
      return Error::format("search: field '" + field->name + "' is a text field, not vector");
    }
    auto space = catalog.vector_spaces.find(field->space);
    if (space == catalog.vector_spaces.end()) {
      return Error::format("search: vector space '" + field->space + "' not registered");
    }
    const VectorSpaceEntry::Registered* registered = space->second.registered();
    // A space that is declared but has no registered state reports NotCalibrated under its catalog
    // name.
    if (registered == nullptr) return Error::not_calibrated(space->first);
    if (space->second.dim != channel.query.size()) {
      return Error::format("search: field '" + field->name + "' expects dim " + std::to_string(space->second.dim) +
                           ", got " + std::to_string(channel.query.size()));
    }
    // This runs after the dimension check, so a zero vector of the wrong length reports the
    // dimension mismatch instead.
    if (all_zero(channel.query)) {
      return Error::format("search: field '" + field->name +
                           "' query vector is all zeros; a zero vector has no direction to rank by");
    }
    plan.vectors.push_back(VectorPlan{channel.query, registered->embedding_space_id, channel.rerank});
  }
  // These checks come last, so a field or space error takes precedence over a bad weight or
  // half-life.
  ZORBET_TRY(check_numbers(search));
  return plan;
}

}  // namespace zorbet::db
