// Reading catalog segments from the store file: the chain walk of one table
// and the decoding of one segment's rows.
//
// Both read through the caller's descriptor with a seek and reads
// (`read_segment_at`, payload hashed every time, no segment type asked: the
// table kind inside the payload is what is tested). The caller must give them
// the descriptor alone for the duration: nothing else uses it during an open,
// afterwards the engine's fd mutex is held. No state is kept between calls;
// on any error nothing partial is returned.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "base/result.h"
#include "format/segment_ref.h"
#include "file/store/segment_io.h"
#include "format/catalog_segment.h"

namespace zorbet {

// The segments of a table's chain, oldest first (the root last); empty when
// `root` is absent. Each payload is held only until its previous root is
// known. A chain that links back to a segment already visited is a Format
// error "catalog chain loops back to segment {}" rather than an endless walk.
Result<std::vector<SegmentRef>> read_catalog_chain(int fd, const std::optional<SegmentRef>& root,
                                                   CatalogTableKind expected);

// The rows of the one catalog segment `ref` names, in record order; no rows
// (and no read) when `ref` is absent. Errors of `read_segment_at` come back
// unchanged.
template <class Row>
Result<std::vector<Row>> decode_catalog_segment_rows(int fd, const std::optional<SegmentRef>& ref,
                                                     CatalogTableKind expected) {
  if (!ref) return std::vector<Row>{};
  ZORBET_ASSIGN_OR_RETURN(SegmentRead seg, read_segment_at(fd, *ref, std::nullopt));
  return decode_catalog_rows<Row>(expected, seg.payload);
}

}  // namespace zorbet
