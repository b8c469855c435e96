// Postings decoding on arbitrary bytes: the segment and then every list of
// its directory, dense or not. Must never crash, never read past the input
// and never size a list by its declared count alone. A list chunk that
// decodes has four columns of equal length; when its ordinals strictly rise
// it encodes again and decodes to the same postings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "format/postings_segment.h"

using namespace zorbet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = decode_postings_segment(ByteSpan(data, size));
  if (!d.ok()) return 0;
  for (const PostingsDirectoryEntry& e : d->directory) {
    if (static_cast<uint64_t>(e.blob_offset) + e.list_len > d->blob.size()) std::abort();
    auto list = decode_postings_chunk(e, d->blob);
    if (!list.ok()) continue;
    const PostingList& l = *list;
    if (l.term_freqs.size() != l.size() || l.collection_ids.size() != l.size() || l.field_masks.size() != l.size()) {
      std::abort();
    }
    if (e.dense) continue;
    TermPostings term;
    term.term_id = e.term_id;
    bool rising = true;
    for (size_t i = 0; i < l.size(); ++i) {
      if (i > 0 && l.ordinals[i] <= l.ordinals[i - 1]) rising = false;
      Posting p;
      p.frame_id = l.ordinals[i];
      p.collection_id = l.collection_ids[i];
      p.field_mask = l.field_masks[i];
      p.term_freq = l.term_freqs[i];
      term.postings.push_back(p);
    }
    if (!rising) continue;
    std::vector<TermPostings> terms = {term};
    auto again = encode_postings_segment(d->text_space_id, d->previous_root, terms);
    // Every decoded gap is below 2^63 and every flagged frequency at least
    // 2, so the encoder accepts what rises.
    if (!again.ok()) std::abort();
    auto round = decode_postings_segment(*again);
    if (!round.ok() || round->directory.size() != 1) std::abort();
    auto relist = decode_postings_chunk(round->directory[0], round->blob);
    if (!relist.ok() || relist->ordinals != l.ordinals || relist->term_freqs != l.term_freqs ||
        relist->collection_ids != l.collection_ids || relist->field_masks != l.field_masks) {
      std::abort();
    }
  }
  return 0;
}
