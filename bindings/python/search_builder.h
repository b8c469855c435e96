// The `Search` class: a search request built by method calls and lowered
// into the database layer's request for each search. Its methods change it
// in place and return it; a lowering reads it under a shared hold and copies
// everything into the request.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "converters.h"
#include "db/search.h"
#include "entry_log.h"
#include "options.h"

namespace zorbet::py {

// The text channel as given: k1, b and the tf mode are kept whatever the
// scorer; the lowering hands each scorer only its own.
struct TextChannelState {
  std::string field;
  std::string query;
  ScorerName scorer = ScorerName::Bm25;
  TfMode tf_mode = TfMode::Log;
  float k1 = 1.2f;
  float b = 0.75f;
};

struct SearchState {
  std::optional<int64_t> now;
  std::optional<TextChannelState> text;
  // The vector channels in call order, each tagged with its `Rerank`.
  EntryLog vectors;
  // Each holds the last call's choice.
  db::Fusion fusion;
  std::optional<db::Recency> recency;
  uint64_t top_k = 10;
};

PyTypeObject* search_class();

// The request, owning copies of everything.
db::Search search_to_engine(const Borrowed<SearchState>& search);

}  // namespace zorbet::py
