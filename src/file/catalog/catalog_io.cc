#include "file/catalog/catalog_io.h"

namespace zorbet {

Result<std::vector<SegmentRef>> read_catalog_chain(int fd, const std::optional<SegmentRef>& root,
                                                   CatalogTableKind expected) {
  return walk_catalog_chain(root, expected, [fd](const SegmentRef& ref) -> Result<Bytes> {
    ZORBET_ASSIGN_OR_RETURN(SegmentRead seg, read_segment_at(fd, ref, std::nullopt));
    return std::move(seg.payload);
  });
}

}  // namespace zorbet
