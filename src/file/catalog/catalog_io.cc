/*
 * Reads one catalog segment's payload from the descriptor, and lists a table's chain by walking it
 * with a reader that asks for no segment type.
 */
#include "file/catalog/catalog_io.h"

namespace zorbet {

Result<Bytes> read_catalog_payload(int fd, const SegmentRef& ref, std::optional<SegmentType> type) {
  ZORBET_ASSIGN_OR_RETURN(SegmentRead seg, read_segment_at(fd, ref, type));
  return std::move(seg.payload);
}

Result<std::vector<SegmentRef>> read_catalog_chain(int fd, const std::optional<SegmentRef>& root,
                                                   CatalogTableKind expected) {
  // Passing std::nullopt leaves the segment type unchecked; the table kind named by `expected` is
  // what the chain walk tests.
  return walk_catalog_chain(root, expected,
                            [fd](const SegmentRef& ref) { return read_catalog_payload(fd, ref, std::nullopt); });
}

}  // namespace zorbet
