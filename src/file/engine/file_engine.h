// FileEngine: the engine state of one open store file, and FileSnapshot, the
// immutable view of it that readers work on.
//
// Ownership. A FileEngine owns the store's read-write descriptor (closed by
// its destructor) and holds a shared reference to the whole-file read-only
// mapping; every FileSnapshot built from it holds another, so the mapping is
// released with the last of them. Once registered, the engine lives inside a
// SharedEngine (open_registry.h) that every handle of the file shares.
//
// Locking. The SharedEngine keeps the engine behind a read-write lock (the
// "engine lock"); every field below is read under it and changed only under
// its write lock, except:
//   - `path` and `fd` never change after construction;
//   - `fd_mutex` serialises every seek-and-read or seek-and-write on `fd`
//     (the segment, footer and header I/O all use the shared file position);
//   - `segment_registry`, `verified_segments`, `snapshot`, `group_commit`
//     and `sync_latch` carry locks of their own (noted at each field), so
//     they may be used under the engine's read lock.
// Lock order: engine lock, segment registry lock, fd mutex, verified set,
// group-commit slot.
//
// During create and open the engine is not yet shared: the building thread
// fills the fields without any lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "file/catalog/catalog_load.h"
#include "file/catalog/catalog_tables.h"
#include "file/store/create_contract.h"
#include "file/store/durability.h"
#include "file/store/file_header.h"
#include "file/store/file_mapping.h"
#include "file/store/group_commit.h"
#include "file/catalog/id_allocator.h"
#include "file/store/segment_io.h"
#include "file/catalog/segment_registry.h"
#include "file/catalog/snapshot_roots.h"
#include "file/engine/subsystem_seams.h"
#include "file/store/toc_footer.h"
#include "format/time_index_segment.h"

namespace zorbet {

// What one reader sees: immutable once built, shared by reference. Holds its
// own copies of the catalog rows and maps so that a commit can change the
// engine while readers keep working on the snapshot they took.
struct FileSnapshot {
  FileHeader header;
  std::shared_ptr<const FileMapping> mapping;  // none for an empty file
  CatalogTables tables;
  FrameLocatorMap frame_locators;
  SegmentRegistry segment_registry;
  VectorByIdMap vector_by_id;
  // The engine's set, shared: Payload segments hashed once per engine.
  std::shared_ptr<VerifiedSegmentSet> verified_segments;

  uint64_t generation() const { return header.generation; }
};

// Copies the given state into a new snapshot. Cannot fail.
std::shared_ptr<const FileSnapshot> build_file_snapshot(const FileHeader& header,
                                                        const std::shared_ptr<const FileMapping>& mapping,
                                                        const CatalogTables& tables,
                                                        const FrameLocatorMap& frame_locators,
                                                        const SegmentRegistry& segment_registry,
                                                        const VectorByIdMap& vector_by_id,
                                                        const std::shared_ptr<VerifiedSegmentSet>& verified);

// The engine's current snapshot, replaced as a whole after each commit.
// Readers take a reference and drop the cell's lock at once.
class FileSnapshotCell {
 public:
  std::shared_ptr<const FileSnapshot> load() const {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
  }
  void store(std::shared_ptr<const FileSnapshot> next) {
    std::shared_ptr<const FileSnapshot> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      old = std::move(current_);
      current_ = std::move(next);
    }
    // `old` (possibly the last holder of a mapping) is released here, outside
    // the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const FileSnapshot> current_;  // guarded by mu_
};

struct FileEngine {
  FileEngine(std::string store_path, int owned_fd) : path(std::move(store_path)), fd(owned_fd) {}
  // Closes the descriptor (through the system-call layer).
  ~FileEngine();
  FileEngine(const FileEngine&) = delete;
  FileEngine& operator=(const FileEngine&) = delete;

  // Immutable after construction.
  const std::string path;
  const int fd;
  // Taken for every positioned read or write through `fd`.
  mutable std::mutex fd_mutex;

  // The whole file as of the last open or commit; none for an empty file.
  std::shared_ptr<const FileMapping> mapping;
  // The footer of the current snapshot.
  TocFooter footer;
  // The header as decoded (or written), with the current footer's offset and
  // generation; what the next rewrite starts from.
  FileHeader header;
  // The contract the current footer carries (after create: the one built
  // from the options).
  CreateContractV1 contract;

  CatalogTables tables;
  // Filled only for stores whose frames are in the legacy record form.
  FrameLocatorMap frame_locators;
  // Its own read-write lock; the lazy load runs under the engine's read lock.
  LockedSegmentRegistry segment_registry;
  // Ids whose registry rows were inserted since the last commit.
  SegmentIdSet dirty_segment_ids;

  // Loaded at open; filled and extended by the subsystems that own them.
  CodecCache codec_cache;
  AnalyzerCache analyzer_cache;
  TextSpaceStates text_space_states;
  CollectionFilterMap collection_filters;
  // Ascending by (created_at, frame id).
  std::vector<TimeIndexEntry> time_index;
  VectorByIdMap vector_by_id;

  IdAllocator ids;

  // Shared with every snapshot; its own lock.
  std::shared_ptr<VerifiedSegmentSet> verified_segments = std::make_shared<VerifiedSegmentSet>();
  // Its own lock.
  FileSnapshotCell snapshot;

  // Number of frame stubs whose status is Deleted.
  uint64_t deleted_frame_count = 0;
  // The mode of the per-segment syncs; the latest open or create decides.
  Durability durability = Durability::FullSync;
  bool writable = true;
  // ZORBET_INGEST_PROFILE was present at open or create.
  bool profiling = false;
  // Something was staged since the last commit.
  bool dirty = false;
  // First failed sync of this descriptor; commits refuse once it is set.
  SyncFailureLatch sync_latch;

  uint64_t generation() const { return footer.body.generation; }

  // Replaces the sequencer in the group-commit slot (write lock of the slot).
  void install_group_commit(std::shared_ptr<GroupCommit> sequencer);
  // The installed sequencer, or none before registration (read lock).
  std::shared_ptr<GroupCommit> group_commit() const;

  // Builds a snapshot of the fields above and makes it the current one.
  // REQUIRES: the engine's write lock (or an engine not yet shared).
  void publish_snapshot();

 private:
  mutable std::shared_mutex group_commit_mu_;
  std::shared_ptr<GroupCommit> group_commit_;  // guarded by group_commit_mu_
};

}  // namespace zorbet
