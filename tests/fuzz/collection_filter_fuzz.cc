// Collection filter decoding on arbitrary bytes: must never crash, never read
// past the input and never produce more ids than a list declares. A decoded
// filter whose lists are strictly ascending must encode again and decode to
// the same lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/bytes.h"
#include "format/collection_filter_segment.h"

using namespace zorbet;

namespace {

bool strictly_ascending(const std::vector<uint64_t>& v) {
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] <= v[i - 1]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A runs list stands for any number of ids in a few bytes, so a genuine
  // payload may decode to billions of ids; keep such inputs out of the
  // fuzzer's memory limit. Delta lists are bounded by their bytes anyway.
  if (size >= 20) {
    const uint8_t codes = data[6];
    if ((codes & 0x0F) == 1 && load_le32(data + 12) > (1u << 16)) return 0;
    if ((codes >> 4) == 1 && load_le32(data + 16) > (1u << 16)) return 0;
  }
  auto decoded = CollectionFilterSegment::decode(ByteSpan(data, size));
  if (!decoded.ok()) return 0;
  const CollectionFilter& f = decoded->filter;
  if (f.frame_ids.size() != load_le32(data + 12) || f.vector_ids.size() != load_le32(data + 16)) std::abort();
  if (!strictly_ascending(f.frame_ids) || !strictly_ascending(f.vector_ids)) return 0;
  auto again = CollectionFilterSegment::encode(std::nullopt, decoded->collection_id, f.frame_ids, f.vector_ids);
  // Ascending ids ending at 2^64 - 1 cannot be written as runs and are refused.
  if (!again.ok()) return 0;
  auto round = CollectionFilterSegment::decode(*again);
  if (!round.ok() || round->collection_id != decoded->collection_id || round->filter != f) std::abort();
  return 0;
}
