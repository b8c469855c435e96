/*
 * Implements the engine's lifetime and state swaps: the destructor closes the owned descriptor,
 * install replaces all four state groups and the registry and republishes a snapshot, and the
 * group-commit slot swaps its sequencer under its own lock.
 */
#include "file/engine/file_engine.h"

#include <utility>

#include "base/sys_io.h"

namespace zorbet {

FileEngine::~FileEngine() {
  // A failed close cannot be reported from here and loses nothing: every
  // commit has already flushed what it wrote.
  if (fd >= 0) sys::ops().close(fd);
}

void FileEngine::install(IoState io_state, CatalogState catalog_state, SegmentRegistry registry,
                         CacheState cache_state) {
  io = std::move(io_state);
  catalog = std::move(catalog_state);
  segment_registry.registry() = std::move(registry);
  caches = std::move(cache_state);
  excluded_frames.clear();
  staging = StagingState{};
  publish_snapshot();
}

void FileEngine::install_group_commit(std::shared_ptr<GroupCommit> sequencer) {
  // The old sequencer is moved out under the lock and released after it, so its destructor runs
  // with the slot unlocked.
  std::shared_ptr<GroupCommit> previous;
  {
    WriterLock lock(group_commit_mu_);
    previous = std::move(group_commit_);
    group_commit_ = std::move(sequencer);
  }
}

std::shared_ptr<GroupCommit> FileEngine::group_commit() const {
  ReaderLock lock(group_commit_mu_);
  return group_commit_;
}

void FileEngine::publish_snapshot() {
  snapshot.store(build_file_snapshot(io.generation(), io.header.footer_offset, io.mapping, verified_segments));
}

}  // namespace zorbet
