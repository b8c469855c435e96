// Search planning: a request's channels checked against a collection's
// fields and the Store's catalog, with field and space names turned into
// engine ids and each text scorer into the engine's scorer.
//
// Checks, in this order; the first failure ends planning (all Format unless
// stated):
//   "search: no channels (set text and/or vector)"
//   text channel:    "search: unknown field '{}' in '{}'" (field, context),
//                    "search: field '{}' is a vector field, not text",
//                    "search: text space '{}' not registered"
//   each vector channel, in request order:
//                    "search: unknown field '{}' in '{}'",
//                    "search: field '{}' is a text field, not vector",
//                    "search: vector space '{}' not registered",
//                    NotCalibrated (the space name) for a declared space
//                    waiting for its first calibration,
//                    "search: field '{}' expects dim {}, got {}"
//   the fusion's and the recency's numbers:
//                    "search: fusion weight 'text' must be finite, got {}"
//                    (then 'vector'), for weighted fusion;
//                    "search: recency half-life 'days' must be finite and
//                    >= 0, got {}" ('half_life_days' for the recency
//                    channel, then "search: recency channel 'weight' must
//                    be finite, got {}")
// The context is the collection name, or "view" for a view search; it shows
// only in the unknown-field message. A field name resolves to the first
// field of that name. BM25's k1 and b are not checked here: the scorer
// checks them when the search runs.
//
// A pure function of its arguments; the caller holds the schema mutex for
// the catalog. No engine lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/db_catalog.h"
#include "db/search.h"
#include "retrieval/text/text_query.h"

namespace zorbet::db {

struct TextPlan {
  std::string query;
  // Never the Profile alternative.
  QueryScorer scorer;
  uint32_t text_space_id = 0;
};

struct VectorPlan {
  std::vector<float> query;
  uint32_t embedding_space_id = 0;
  Rerank rerank = Rerank::Accurate;
};

struct SearchPlan {
  std::optional<TextPlan> text;
  // One per vector channel, in request order.
  std::vector<VectorPlan> vectors;
};

// The engine scorer of a request's scorer: BM25 keeps k1 and b, the two
// TF-IDF variants the low bit of their mode; the others carry nothing.
QueryScorer query_scorer(const TextScorer& scorer);

Result<SearchPlan> resolve_search_channels(const DbCatalog& catalog, std::span<const FieldBinding> fields,
                                           std::string_view context, const Search& search);

}  // namespace zorbet::db
