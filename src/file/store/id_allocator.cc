/*
 * Hands out and raises the per-space id counters of IdAllocator, with one shared template for each
 * direction so every space keeps the same rules. The next_*_id methods go through take_next, which
 * returns the current value and advances it; observe goes through raise_past, which only ever
 * moves a counter upward past an id seen elsewhere. id_space_word supplies the noun every error
 * message is built from, and counter reads any space as a 64-bit value by the same switch observe
 * uses.
 */
#include "file/store/id_allocator.h"

#include <limits>
#include <string>

namespace zorbet {

std::string_view id_space_word(IdSpace space) {
  switch (space) {
    case IdSpace::Collection: return "collection";
    case IdSpace::Frame: return "frame";
    case IdSpace::TextSpace: return "text space";
    case IdSpace::Analyzer: return "analyzer";
    case IdSpace::FieldSchema: return "field schema";
    case IdSpace::RetrievalProfile: return "retrieval profile";
    case IdSpace::EmbeddingSpace: return "embedding space";
    case IdSpace::Codec: return "codec";
    case IdSpace::Vector: return "vector";
    case IdSpace::Segment: return "segment";
    case IdSpace::FusionProfile: return "fusion profile";
  }
  // Reached only for a value outside the enumerators, since every listed space returns above.
  return "unknown";
}

bool id_space_is_wide(IdSpace space) {
  return space == IdSpace::Frame || space == IdSpace::Vector || space == IdSpace::Segment;
}

namespace {

template <class T>
Result<T> take_next(T& counter, IdSpace space) {
  const T v = counter;
  if (v == 0) return Error::format("next " + std::string(id_space_word(space)) + " id must be non-zero");
  // Refusing at the maximum keeps the all-ones value unissued and the increment below from
  // wrapping: a 32-bit counter at 0xFFFFFFFE returns it and stores 0xFFFFFFFF, and the next call
  // then fails with the counter unchanged.
  if (v == std::numeric_limits<T>::max())
    return Error::format(std::string(id_space_word(space)) + " id space exhausted");
  counter = v + 1;
  return v;
}

template <class T>
Status raise_past(T& counter, IdSpace space, uint64_t id) {
  if (id == 0) return Error::format(std::string(id_space_word(space)) + " id must be non-zero");
  // Compared in 64 bits before narrowing, so for a 32-bit space an id of 0x100000000 or 0xFFFFFFFF
  // is refused, while 0xFFFFFFFE raises the counter to 0xFFFFFFFF.
  if (id >= std::numeric_limits<T>::max())
    return Error::format(std::string(id_space_word(space)) + " id space exhausted");
  const T next = static_cast<T>(id + 1);
  // The counter never moves down: observing 5 leaves a counter of 10 at 10, while a counter of 3
  // becomes 6.
  if (next > counter) counter = next;
  return ok_status();
}

}  // namespace

Result<uint32_t> IdAllocator::next_collection_id() { return take_next(collection, IdSpace::Collection); }
Result<uint64_t> IdAllocator::next_frame_id() { return take_next(frame, IdSpace::Frame); }
Result<uint32_t> IdAllocator::next_text_space_id() { return take_next(text_space, IdSpace::TextSpace); }
Result<uint32_t> IdAllocator::next_analyzer_id() { return take_next(analyzer, IdSpace::Analyzer); }
Result<uint32_t> IdAllocator::next_field_schema_id() { return take_next(field_schema, IdSpace::FieldSchema); }
Result<uint32_t> IdAllocator::next_retrieval_profile_id() {
  return take_next(retrieval_profile, IdSpace::RetrievalProfile);
}
Result<uint32_t> IdAllocator::next_embedding_space_id() { return take_next(embedding_space, IdSpace::EmbeddingSpace); }
Result<uint32_t> IdAllocator::next_codec_id() { return take_next(codec, IdSpace::Codec); }
Result<uint64_t> IdAllocator::next_vector_id() { return take_next(vector, IdSpace::Vector); }
Result<uint64_t> IdAllocator::next_segment_id() { return take_next(segment, IdSpace::Segment); }

Status IdAllocator::observe(IdSpace space, uint64_t id) {
  switch (space) {
    case IdSpace::Collection: return raise_past(collection, space, id);
    case IdSpace::Frame: return raise_past(frame, space, id);
    case IdSpace::TextSpace: return raise_past(text_space, space, id);
    case IdSpace::Analyzer: return raise_past(analyzer, space, id);
    case IdSpace::FieldSchema: return raise_past(field_schema, space, id);
    case IdSpace::RetrievalProfile: return raise_past(retrieval_profile, space, id);
    case IdSpace::EmbeddingSpace: return raise_past(embedding_space, space, id);
    case IdSpace::Codec: return raise_past(codec, space, id);
    case IdSpace::Vector: return raise_past(vector, space, id);
    case IdSpace::Segment: return raise_past(segment, space, id);
    case IdSpace::FusionProfile: return raise_past(fusion_profile, space, id);
  }
  // Reached only for an enumerator value outside the list; such a space is reported as a program
  // error, not as bad file data.
  return Error::bug("unknown id space");
}

uint64_t IdAllocator::counter(IdSpace space) const {
  switch (space) {
    case IdSpace::Collection: return collection;
    case IdSpace::Frame: return frame;
    case IdSpace::TextSpace: return text_space;
    case IdSpace::Analyzer: return analyzer;
    case IdSpace::FieldSchema: return field_schema;
    case IdSpace::RetrievalProfile: return retrieval_profile;
    case IdSpace::EmbeddingSpace: return embedding_space;
    case IdSpace::Codec: return codec;
    case IdSpace::Vector: return vector;
    case IdSpace::Segment: return segment;
    case IdSpace::FusionProfile: return fusion_profile;
  }
  return 0;
}

}  // namespace zorbet
