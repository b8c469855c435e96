/*
 * Builds a FileSnapshot from the given generation, footer offset, mapping and verified set, taking
 * ownership of both shared pointers by moving them.
 */
#include "file/engine/file_snapshot.h"

#include <utility>

namespace zorbet {

std::shared_ptr<const FileSnapshot> build_file_snapshot(uint64_t generation, uint64_t footer_offset,
                                                        std::shared_ptr<const FileMapping> mapping,
                                                        std::shared_ptr<VerifiedSegmentSet> verified) {
  auto snap = std::make_shared<FileSnapshot>();
  snap->generation = generation;
  snap->footer_offset = footer_offset;
  snap->mapping = std::move(mapping);
  snap->verified_segments = std::move(verified);
  // The pointer converts to one to const, so no holder can change the snapshot after this return.
  return snap;
}

}  // namespace zorbet
