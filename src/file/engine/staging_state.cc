/*
 * Moves the eleven dirty-id sets out of the staging for a commit and merges them back when that
 * commit does not complete. One helper pairs each staging member with its DirtySets field, so both
 * directions visit the same eleven sets in the same order.
 */
#include "file/engine/staging_state.h"

#include <utility>

namespace zorbet {
namespace {

// Calls f(staging member, sets member) for each of the eleven pairs.
template <class Staging, class Sets, class F>
void for_each_pair(Staging& st, Sets& d, F&& f) {
  f(st.dirty_segment_ids, d.segment_ids);
  f(st.dirty_collection_ids, d.collection_ids);
  f(st.dirty_frame_ids, d.frame_ids);
  f(st.dirty_text_space_ids, d.text_space_ids);
  f(st.dirty_analyzer_ids, d.analyzer_ids);
  f(st.dirty_field_schema_ids, d.field_schema_ids);
  f(st.dirty_retrieval_profile_ids, d.retrieval_profile_ids);
  f(st.dirty_embedding_space_ids, d.embedding_space_ids);
  f(st.dirty_codec_ids, d.codec_ids);
  f(st.dirty_vector_ids, d.vector_ids);
  f(st.dirty_fusion_profile_ids, d.fusion_profile_ids);
}

}  // namespace

DirtySets take_dirty_sets(StagingState& staging) {
  DirtySets out;
  for_each_pair(staging, out, [](auto& from, auto& to) {
    // Clearing after the move leaves the staging set empty, whatever state the move left it in.
    to = std::move(from);
    from.clear();
  });
  return out;
}

void restore_dirty_sets(StagingState& staging, DirtySets sets) {
  bool any = false;
  for_each_pair(staging, sets, [&any](auto& into, auto& from) {
    // Emptiness is read before the merge, so the flag reflects what was handed back.
    any = any || !from.empty();
    into.merge(from);
  });
  // The flag is only ever set here, so a staging already dirty stays dirty.
  if (any) staging.dirty = true;
}

}  // namespace zorbet
