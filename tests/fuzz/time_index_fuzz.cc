// Time index decoding on arbitrary bytes: must never crash, never read past
// the input and never allocate more than the input can justify. Decoded rows
// must encode again (their ids never decrease and every difference was
// already in range) and decode to the same rows; the loaded order is sorted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "format/time_index_segment.h"

using namespace zorbet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan in(data, size);
  auto rows = TimeIndexSegment::decode(in);
  if (!rows.ok()) return 0;
  auto again = TimeIndexSegment::encode(std::nullopt, *rows);
  if (!again.ok()) std::abort();
  auto round = TimeIndexSegment::decode(*again);
  if (!round.ok() || *round != *rows) std::abort();

  auto loaded = load_time_index_rows(in);
  if (!loaded.ok() || loaded->size() != rows->size()) std::abort();
  for (size_t i = 1; i < loaded->size(); ++i) {
    const TimeIndexEntry& a = (*loaded)[i - 1];
    const TimeIndexEntry& b = (*loaded)[i];
    if (a.created_at > b.created_at || (a.created_at == b.created_at && a.frame_id > b.frame_id)) std::abort();
  }
  // The commit's ordering of those rows always encodes.
  std::vector<TimeIndexEntry> by_id = *rows;
  if (!TimeIndexSegment::encode(std::nullopt, time_index_storage_order(by_id)).ok()) std::abort();
  return 0;
}
