// PendingVectorBatch: the vectors staged for one (embedding space, codec)
// pair since the last commit, on their way to one VectorData segment.
//
// Row i of `rows` has ordinal i. The builder holds rows[0, k) encoded, in
// order, and `staged` holds the f32 values of rows[k, ...), `dim` values per
// row, where k is the builder's size; at most 4095 rows wait in `staged`
// between puts, because every full chunk of 4096 is encoded at once. The
// segment id is drawn when the batch is created and never changes: every
// row names it from the put on, so a batch whose write fails goes back into
// the map whole and is written under the same id by the next commit.
//
// Plain values owned by the engine's staging (staging_state.h), changed only
// under the engine's write lock. Ordered by key, so commits write batches in
// a fixed order.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "format/vector_data_segment.h"
#include "format/vector_records.h"

namespace zorbet {

// Rows encoded together: full chunks at put, the rest at commit.
inline constexpr size_t kVectorEncodeChunkRows = 4096;

struct PendingVectorBatch {
  PendingVectorBatch(uint64_t segment, uint32_t space, uint32_t codec, uint32_t dimension, uint32_t record_length)
      : builder(record_length),
        segment_id(segment),
        dim(dimension),
        record_len(record_length),
        embedding_space_id(space),
        codec_id(codec) {
    staged.reserve(kVectorEncodeChunkRows * static_cast<size_t>(dimension));
  }

  // Rows not yet in the builder.
  size_t staged_rows() const { return dim == 0 ? 0 : staged.size() / dim; }

  std::vector<VectorCatalogEntry> rows;  // put order; ascending by vector id
  std::vector<float> staged;
  VectorDataBuilder builder;
  uint64_t segment_id;
  uint32_t dim;
  uint32_t record_len;
  uint32_t embedding_space_id;
  uint32_t codec_id;
};

// (embedding space id, codec id) -> its batch.
using PendingVectorBatchKey = std::pair<uint32_t, uint32_t>;
using PendingVectorBatches = std::map<PendingVectorBatchKey, PendingVectorBatch>;

}  // namespace zorbet
