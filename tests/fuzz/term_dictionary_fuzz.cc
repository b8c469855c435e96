// Term dictionary decoding on arbitrary bytes: must never crash, never read
// past the input and never size its records by the declared count alone.
// Every record's term lies inside the payload, and a decoded payload encodes
// again to exactly the same bytes (the layout has no slack).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "format/term_dictionary_segment.h"

using namespace zorbet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan in(data, size);
  auto d = decode_term_dictionary_segment(in);
  if (!d.ok()) return 0;
  std::vector<TermDictionaryEntry> entries;
  for (const TermRecordRef& r : d->records) {
    if (r.term_offset + r.term_length + 12 > size) std::abort();
    TermDictionaryEntry e;
    e.term_id = r.term_id;
    e.term_bytes.assign(reinterpret_cast<const char*>(data + r.term_offset), r.term_length);
    e.total_tf = load_le64(data + r.term_offset + r.term_length);
    e.doc_freq = load_le32(data + r.term_offset + r.term_length + 8);
    entries.push_back(std::move(e));
  }
  auto again = encode_term_dictionary_segment(d->text_space_id, d->previous_root, entries);
  if (!again.ok() || *again != Bytes(in.begin(), in.end())) std::abort();
  return 0;
}
