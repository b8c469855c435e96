// IdAllocator: the next-id counters of the eleven id spaces. An id is never 0
// and never the all-ones value of its width; a counter always exceeds every
// id it has handed out, so ids of one space come out increasing and unique.
//
// State: eleven plain counters, persisted in every TOC footer in the order
// declared below. Ownership/locking: a field of the engine state, changed only
// by the thread holding the engine's write lock; readers see copies. No locks
// of its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "format/compact_record.h"

namespace zorbet {

// The id spaces, in the footer's encoding order of their counters.
enum class IdSpace : uint8_t {
  Collection = 0,
  Frame = 1,
  TextSpace = 2,
  Analyzer = 3,
  FieldSchema = 4,
  RetrievalProfile = 5,
  EmbeddingSpace = 6,
  Codec = 7,
  Vector = 8,
  Segment = 9,
  FusionProfile = 10,
};

inline constexpr int kIdSpaceCount = 11;

// The word the space's error messages use ("text space").
std::string_view id_space_word(IdSpace space);
// True for the spaces whose ids are 64-bit (frames, vectors, segments).
bool id_space_is_wide(IdSpace space);

struct IdAllocator {
  // Each field holds the next id its space will hand out.
  uint32_t collection = 1;
  uint64_t frame = 1;
  uint32_t text_space = 1;
  uint32_t analyzer = 1;
  uint32_t field_schema = 1;
  uint32_t retrieval_profile = 1;
  uint32_t embedding_space = 1;
  uint32_t codec = 1;
  uint64_t vector = 1;
  uint64_t segment = 1;
  // Only carried and raised at open; nothing allocates fusion profile ids.
  uint32_t fusion_profile = 1;

  ZORBET_RECORD(collection, frame, text_space, analyzer, field_schema, retrieval_profile, embedding_space, codec,
                vector, segment, fusion_profile)
  bool operator==(const IdAllocator&) const = default;

  // A new file's counters: all 1.
  static IdAllocator initial() { return IdAllocator{}; }

  // Each returns the counter's value and stores the value plus 1. A counter
  // at 0 refuses with Format "next {} id must be non-zero", one at the
  // all-ones value with Format "{} id space exhausted"; the counter is then
  // unchanged.
  Result<uint32_t> next_collection_id();
  Result<uint64_t> next_frame_id();
  Result<uint32_t> next_text_space_id();
  Result<uint32_t> next_analyzer_id();
  Result<uint32_t> next_field_schema_id();
  Result<uint32_t> next_retrieval_profile_id();
  Result<uint32_t> next_embedding_space_id();
  Result<uint32_t> next_codec_id();
  Result<uint64_t> next_vector_id();
  Result<uint64_t> next_segment_id();

  // Raises the space's counter so that it exceeds `id`. Id 0 is refused with
  // Format "{} id must be non-zero", the all-ones id of the space's width with
  // Format "{} id space exhausted". For a 32-bit space, an id wider than 32
  // bits is refused as exhausted too (it cannot be a valid id of the space).
  Status observe(IdSpace space, uint64_t id);

  // The counter of a space, widened to 64 bits.
  uint64_t counter(IdSpace space) const;
};

}  // namespace zorbet
