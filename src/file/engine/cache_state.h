// CacheState: what the engine derives from its catalog and its footer's roots
// to serve reads and commits without going back to the file: the codec and
// analyzer caches, the text-space states, the collection filters, the time
// index and the map of live vectors.
//
// The time index and the collection filters also serve the next commit as
// the base it updates from its dirty ids (file/engine/commit/index_deltas.h),
// as far as they are known to hold what the committed rows give: the open
// checks that, each refresh keeps it.
//
// Plain values owned by whoever holds the struct: the open's snapshot load
// builds one and the open moves it into the engine (FileEngine::caches),
// where the engine lock guards it: read under the read lock, changed only
// under the write lock. The subsystems that own each cache extend it; a
// create starts with all of them empty.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "file/engine/analyzer_cache.h"
#include "file/store/segment_io.h"
#include "file/text/text_state_load.h"
#include "file/vector/codec_cache.h"
#include "format/collection_filter_segment.h"
#include "format/time_index_segment.h"
#include "format/vector_records.h"

namespace zorbet {

// Vector id -> its row, live vectors only.
using VectorByIdMap = std::unordered_map<uint64_t, VectorCatalogEntry>;
// Collection id -> the lists of its newest filter segment.
using CollectionFilterMap = std::unordered_map<uint32_t, CollectionFilter>;

struct CacheState {
  CodecCache codec_cache;
  AnalyzerCache analyzer_cache;
  TextSpaceStates text_space_states;
  CollectionFilterMap collection_filters;
  // Every active frame, ascending by (created_at, frame id); empty when the
  // footer names no time index.
  std::vector<TimeIndexEntry> time_index;
  VectorByIdMap vector_by_id;

  // `time_index` holds exactly the committed Active frames.
  bool time_index_in_step = false;
  // The collections whose lists in `collection_filters` are not known to
  // hold exactly their committed live rows; every other collection's lists
  // do (none: no live rows).
  std::unordered_set<uint32_t> collection_filters_out_of_step;
};

}  // namespace zorbet
