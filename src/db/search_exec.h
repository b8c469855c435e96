// Search execution: runs a plan over a list of searched collections under
// one engine read lock and returns the best top_k hits, each with the user
// key of its frame, the collection it belongs to and its fused score.
//
// Stages:
//   1. Depths (search_depths): the text channel asks max(4k, 100) hits when
//      the search covers every user collection, else min(max(64k, 1000),
//      50000); each vector channel max(2k, 50), or max(8k, 100) under a
//      Range. All in u64 saturating arithmetic; nothing is sized by k.
//   2. Channels, text first, then vectors in plan order. The text channel
//      is exact (no posting budget). A text hit is kept when a searched
//      collection's committed member list holds its frame (the first such
//      collection names it); a vector hit is already limited to the
//      searched collections. Under a Range only frames of the union of the
//      searched collections' time ranges stay. When a channel's kept hits
//      number fewer than k and it returned all it was asked for, it runs
//      again at 4x the depth, until k are kept or it returns fewer.
//   3. Unsupported "Recency::RrfChannel requires Fusion::Rrf", after the
//      channels ran, so a channel's error comes first.
//   4. Fusion and recency (search_fusion.h); creation times are read from
//      the frame table, or frame by frame from the frame rows of a store
//      whose frame catalog is in the legacy form.
//   5. Stable sort by score under the total order, then key read-back until
//      k hits: a frame without metadata, or whose metadata is not a key, is
//      passed over.
//
// Failures: the channels' errors (query_text, vector_search) as they are,
// the Recency refusal, the creation-time reads' (Format "frame_created_at:
// unknown frame_id {}"), read_metadata_ref's. Nothing is changed.
//
// Searches see the last commit's indexes and member lists; texts staged
// since are not scored and do not refuse the search.
//
// Locking: takes the engine lock shared for the whole call; the caller
// holds no lock of the Store.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "db/key.h"
#include "db/search.h"
#include "db/search_plan.h"
#include "file/engine/api.h"

namespace zorbet::db {

struct SearchedCollection {
  uint32_t id = 0;
  std::string name;
};

struct SearchHit {
  Key key;
  // The searched collection the frame belongs to.
  std::string collection;
  float score = 0.0f;

  bool operator==(const SearchHit&) const = default;
};

struct SearchDepths {
  uint64_t text = 0;
  uint64_t vector = 0;
  bool operator==(const SearchDepths&) const = default;
};

// `searched` counts the searched list's entries (repeats included),
// `user_collections` the engine's (count_user_collections).
SearchDepths search_depths(uint64_t k, uint64_t searched, uint64_t user_collections, bool range);

// The depth of a channel's next run: 4x, saturating.
uint64_t deeper_depth(uint64_t depth);

// The engine's collections whose name is empty or does not begin with "~",
// registered or staged, retired ones included.
uint64_t count_user_collections(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);

// REQUIRES: `searched` is not empty; search.top_k > 0.
Result<std::vector<SearchHit>> execute_search(const SharedEngine& engine, std::span<const SearchedCollection> searched,
                                              const SearchPlan& plan, const Search& search);

}  // namespace zorbet::db
