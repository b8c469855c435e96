// Doc-stats decoding on arbitrary bytes: must never crash, never read past
// the input and never expand rows past the declared count. Decoded rows are
// in non-decreasing frame order and encode again to a payload that decodes
// to the same rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "format/doc_stats_segment.h"

using namespace zorbet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = decode_doc_stats_segment(ByteSpan(data, size));
  if (!d.ok()) return 0;
  if (size >= 14 && d->rows.size() != load_le32(data + 10)) std::abort();
  for (size_t i = 0; i < d->rows.size(); ++i) {
    if (i > 0 && d->rows[i].frame_id < d->rows[i - 1].frame_id) std::abort();
    if (d->rows[i].field_lengths.size() != d->field_count) std::abort();
  }
  auto again = encode_doc_stats_segment(d->text_space_id, d->previous_root, d->rows);
  if (!again.ok()) std::abort();
  auto round = decode_doc_stats_segment(*again);
  if (!round.ok() || round->rows != d->rows || round->previous_root != d->previous_root) std::abort();
  return 0;
}
