// The segment registry: one SegmentCatalogEntry per segment the store file
// holds (apart from the registry's own segments and the TOC footers), used to
// find a segment by id. Rows are persisted as catalog table kind 0: every
// commit that appended segments writes one SegmentRegistry segment (type 254)
// with the rows added since the previous commit, chained to the previous
// registry segment; the footer's catalog root of kind 0 names the newest.
//
// State and locking:
//   SegmentRegistry        plain data (rows sorted by id, an id -> ref map and
//                          the loaded flag); movable, so an open can build it
//                          and move it into the engine state.
//   LockedSegmentRegistry  the engine state's registry behind its own
//                          reader-writer lock. The lazy load reads the file
//                          (positioned reads, no fd mutex) under that lock
//                          taken for writing, so it may run under the
//                          engine's read lock.
//   Inserts (append_segment and the engine's own writers) run under the
//   engine's write lock, when no registry reader can run, and use the
//   registry directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/mutex.h"
#include "base/result.h"
#include "file/store/id_allocator.h"
#include "file/store/owner_process.h"
#include "file/store/segment_header.h"
#include "file/store/toc_footer.h"
#include "format/compact_record.h"
#include "format/segment_catalog_entry.h"
#include "format/segment_ref.h"

namespace zorbet {

// The ids whose rows were inserted since the last commit, ascending: the rows
// of the next registry segment.
using SegmentIdSet = std::set<uint64_t>;

using SegmentRefById = std::unordered_map<uint64_t, SegmentRef>;

class SegmentRegistry {
 public:
  const std::vector<SegmentCatalogEntry>& entries() const { return entries_; }
  const SegmentRefById& by_id() const { return by_id_; }
  bool loaded() const { return loaded_; }

  // The reference of a registered segment.
  std::optional<SegmentRef> find(uint64_t segment_id) const;
  // The row of a registered segment (binary search); valid until the next
  // insert or assignment.
  const SegmentCatalogEntry* find_entry(uint64_t segment_id) const;

  // Replaces the row with the same id or inserts it at its sorted place,
  // updates by_id and marks the id dirty.
  void insert(SegmentCatalogEntry row, SegmentIdSet& dirty);

  // Installs rows already sorted strictly ascending by id, as a load
  // returns them, replacing everything held, and sets the loaded flag.
  void assign_loaded(std::vector<SegmentCatalogEntry> rows);

  // A new store's registry: empty, and loaded.
  static SegmentRegistry empty_loaded();

  // The id -> ref map of rows sorted by id.
  static SegmentRefById from_entries(const std::vector<SegmentCatalogEntry>& rows);

 private:
  std::vector<SegmentCatalogEntry> entries_;
  // The rows' ids, in the same order.
  std::vector<uint64_t> ids_;
  SegmentRefById by_id_;
  bool loaded_ = false;
};

// What append_segment needs: the store's descriptor (the caller holds the
// fd mutex) and the process that opened it, the id counters, the registry
// and the dirty set (the caller holds the engine state exclusively).
struct SegmentAppendContext {
  int fd;
  OwnerProcess owner;
  IdAllocator& ids;
  SegmentRegistry& registry;
  SegmentIdSet& dirty_segment_ids;
};

// Allocates a segment id, writes `payload` as an uncompressed segment at the
// end of the file, registers its row and returns its reference. The id stays
// spent if the write fails; the registry and dirty set change only on
// success. Does not sync. Outside the owner process it refuses (owner.check())
// before drawing an id.
Result<SegmentRef> append_segment(SegmentAppendContext& ctx, SegmentType type, uint32_t item_count, ByteSpan payload);

// The catalog segment of table kind 0 for `rows` (head and records only, or
// the complete payload with its previous-root block).
Result<Bytes> encode_segment_registry_records(std::span<const SegmentCatalogEntry> rows);
Result<Bytes> encode_segment_registry_segment(const std::optional<SegmentRef>& previous_root,
                                              std::span<const SegmentCatalogEntry> rows);

// The commit's registry step. With a non-empty dirty set: encodes the rows of
// the dirty ids (ascending; ids without a row skipped) with the body's kind-0
// root as previous root, writes them as a SegmentRegistry segment under a new
// id (not itself registered nor marked dirty) and makes it the body's kind-0
// root. Returns whether a segment was written. The caller empties the dirty
// set once the commit has succeeded. Outside `owner` it refuses first.
Result<bool> write_segment_registry_segment(int fd, const OwnerProcess& owner, IdAllocator& ids,
                                            const SegmentRegistry& registry, const SegmentIdSet& dirty_segment_ids,
                                            TocFooterBody& footer_body);

// The rows of the registry chain rooted at the body's kind-0 catalog root,
// sorted by id; a row of a newer segment replaces an older one with the same
// id. Every link is read as type SegmentRegistry. Rows are not checked with
// check_root. The caller gives the descriptor alone for the call. With
// `root_previous` given, it receives the previous root that the chain's
// root segment names (none for a chain of one segment): the rows of
// segments after it are those the footer's own commit registered.
Result<std::vector<SegmentCatalogEntry>> load_segment_registry(int fd, const TocFooterBody& footer_body,
                                                               std::optional<SegmentRef>* root_previous = nullptr);

// The engine state's registry and its lock.
class LockedSegmentRegistry {
 public:
  LockedSegmentRegistry() = default;
  explicit LockedSegmentRegistry(SegmentRegistry registry) : registry_(std::move(registry)) {}

  // Loads the registry from `footer_body`'s chain unless already loaded:
  // checks the flag under the read lock, then again under the write lock,
  // and reads the file (positioned reads, no fd mutex) inside the write
  // lock. A failure leaves the registry and its clear flag as they were; the
  // next call tries again. Once a call has seen the registry loaded, later
  // calls return at once without the lock (until registry() is next taken
  // for change).
  Status ensure_loaded(int fd, const TocFooterBody& footer_body) EXCLUDES(mu_);

  SharedMutex& mutex() const RETURN_CAPABILITY(mu_) { return mu_; }
  // Unlocked access: for holders of mutex(), and for the engine's writers,
  // which run under the engine's write lock when no registry reader runs.
  // Taking it for change makes the next ensure_loaded look again.
  SegmentRegistry& registry() {
    if (loaded_seen_.load(std::memory_order_relaxed)) loaded_seen_.store(false, std::memory_order_relaxed);
    return registry_;
  }
  const SegmentRegistry& registry() const { return registry_; }

  // A lookup without the lock, for a reader holding the engine lock after
  // ensure_loaded succeeded: from then on the rows change only under the
  // engine's exclusive lock, which excludes that reader.
  const SegmentCatalogEntry* find_entry_loaded(uint64_t segment_id) const { return registry_.find_entry(segment_id); }

  // Lookups under the read lock.
  std::optional<SegmentRef> find(uint64_t segment_id) const EXCLUDES(mu_);
  std::optional<SegmentCatalogEntry> find_entry(uint64_t segment_id) const EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  // Not GUARDED_BY(mu_): the engine's writers use it under the engine's write
  // lock alone (see above).
  SegmentRegistry registry_;
  // Set by ensure_loaded once it saw the registry loaded (its rows are then
  // published), cleared by registry() for change.
  std::atomic<bool> loaded_seen_{false};
};

// ensure_segment_catalog_loaded for an engine state's parts.
inline Status ensure_segment_catalog_loaded(LockedSegmentRegistry& registry, int fd, const TocFooterBody& footer_body) {
  return registry.ensure_loaded(fd, footer_body);
}

}  // namespace zorbet
