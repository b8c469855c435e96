// The `Search` class: a search request built by method calls and lowered
// into the database layer's request for each search. Its methods change it
// in place and return it; a lowering reads it under a shared hold and copies
// everything into the request, so the request never points into a Search
// that a call of another thread may change once the hold ends.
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

// Lowers `search` into `request`, overwriting every field of it. The
// request may hold an earlier lowering: its strings and vectors keep their
// room, so one reused for many searches allocates nothing once it has held
// the largest.
void search_to_engine(const Borrowed<SearchState>& search, db::Search& request);

// A new request, owning copies of everything.
db::Search search_to_engine(const Borrowed<SearchState>& search);

// The request of a search call, lowered into the calling thread's reusable
// request. A lowering made while the thread's request is still in use (a
// finalizer that searches while the results of another search are being
// made) gets a new request of its own. Python-free after the lowering, so
// it may end in a forced unwind without the interpreter lock.
struct ThreadSearchRequest;

class LoweredSearch {
 public:
  explicit LoweredSearch(const Borrowed<SearchState>& search);
  ~LoweredSearch();
  LoweredSearch(const LoweredSearch&) = delete;
  LoweredSearch& operator=(const LoweredSearch&) = delete;

  const db::Search& request() const { return *request_; }

 private:
  db::Search* request_;
  // The thread's request when this lowering took it.
  ThreadSearchRequest* taken_ = nullptr;
  std::optional<db::Search> own_;
};

}  // namespace zorbet::py
