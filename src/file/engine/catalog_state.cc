#include "file/engine/catalog_state.h"

namespace zorbet {

// Counts Deleted stubs in one pass over the frame table's stubs.
uint64_t count_deleted_frames(const CatalogTables& tables) {
  uint64_t n = 0;
  for (const FrameStub& stub : tables.frames.stubs()) {
    if (stub.status == FrameStatus::Deleted) ++n;
  }
  return n;
}

}  // namespace zorbet
