#include "file/engine/file_engine.h"

#include "base/sys_io.h"

namespace zorbet {

std::shared_ptr<const FileSnapshot> build_file_snapshot(const FileHeader& header,
                                                        const std::shared_ptr<const FileMapping>& mapping,
                                                        const CatalogTables& tables,
                                                        const FrameLocatorMap& frame_locators,
                                                        const SegmentRegistry& segment_registry,
                                                        const VectorByIdMap& vector_by_id,
                                                        const std::shared_ptr<VerifiedSegmentSet>& verified) {
  auto snap = std::make_shared<FileSnapshot>();
  snap->header = header;
  snap->mapping = mapping;
  snap->tables = tables;
  snap->frame_locators = frame_locators;
  snap->segment_registry = segment_registry;
  snap->vector_by_id = vector_by_id;
  snap->verified_segments = verified;
  return snap;
}

FileEngine::~FileEngine() {
  // A failed close cannot be reported from here and loses nothing: every
  // commit has already flushed what it wrote.
  if (fd >= 0) sys::ops().close(fd);
}

void FileEngine::install_group_commit(std::shared_ptr<GroupCommit> sequencer) {
  std::shared_ptr<GroupCommit> previous;
  {
    std::unique_lock<std::shared_mutex> lock(group_commit_mu_);
    previous = std::move(group_commit_);
    group_commit_ = std::move(sequencer);
  }
}

std::shared_ptr<GroupCommit> FileEngine::group_commit() const {
  std::shared_lock<std::shared_mutex> lock(group_commit_mu_);
  return group_commit_;
}

void FileEngine::publish_snapshot() {
  snapshot.store(build_file_snapshot(header, mapping, tables, frame_locators, segment_registry.registry(),
                                     vector_by_id, verified_segments));
}

}  // namespace zorbet
