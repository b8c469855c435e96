// Vector data parsing on arbitrary bytes: must never crash nor read past the
// input. The record length comes from the first input byte. A payload that
// parses has exactly the declared layout: every ordinal below the count
// yields its id and a record inside the payload, the count itself is refused,
// and the builder writes the same bytes back from the parsed entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "format/vector_data_segment.h"

using namespace zorbet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t record_len = data[0];
  const ByteSpan payload(data + 1, size - 1);
  auto view = VectorDataSegment::parse(payload, record_len);
  if (!view.ok()) return 0;
  const uint32_t n = view->item_count();
  if (payload.size() != 34 + 8ull * n + uint64_t{n} * record_len) std::abort();
  if (view->record(n).ok() || view->vector_id(n).ok()) std::abort();
  VectorDataBuilder b(record_len);
  for (uint32_t i = 0; i < n; ++i) {
    auto id = view->vector_id(i);
    auto rec = view->record(i);
    if (!id.ok() || !rec.ok() || rec->size() != record_len) std::abort();
    if (rec->data() < payload.data() || rec->data() + rec->size() > payload.data() + payload.size()) std::abort();
    if (!b.append(*id, *rec).ok()) std::abort();
  }
  auto again = b.write(view->embedding_space_id(), view->codec_id());
  if (!again.ok() || Bytes(payload.begin(), payload.end()) != *again) std::abort();
  return 0;
}
