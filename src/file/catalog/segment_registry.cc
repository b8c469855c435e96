/*
 * Keeps the segment registry as three views kept in step: rows sorted by id, their ids in a
 * parallel vector for binary search, and an id-to-ref hash map. append_segment writes a segment,
 * registers its row and marks the id dirty. At commit, write_segment_registry_segment writes the
 * dirty rows as a new chain link and repoints the footer's root at it. load_segment_registry folds
 * the chain back into sorted rows for assign_loaded, and LockedSegmentRegistry runs that load
 * lazily under its lock.
 */
#include "file/catalog/segment_registry.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/blake3/blake3.h"
#include "base/vector_room.h"
#include "file/catalog/catalog_io.h"
#include "file/catalog/catalog_table.h"
#include "file/store/segment_io.h"

namespace zorbet {
namespace {

using RegistryTable = CatalogTable<SegmentCatalogEntry>;

}  // namespace

// ---------------------------------------------------------------------------

std::optional<SegmentRef> SegmentRegistry::find(uint64_t segment_id) const {
  auto it = by_id_.find(segment_id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

const SegmentCatalogEntry* SegmentRegistry::find_entry(uint64_t segment_id) const {
  // Searched in the ids alone, which stay in the processor's cache where a
  // search over the rows would miss it at each step.
  auto it = std::lower_bound(ids_.begin(), ids_.end(), segment_id);
  // The row sits at the same index in entries_ as its id in ids_: ids_ [3, 7, 9] and id 7 give
  // entries_[1]. An absent id, or one past the last, yields null.
  return it != ids_.end() && *it == segment_id ? &entries_[static_cast<size_t>(it - ids_.begin())] : nullptr;
}

void SegmentRegistry::insert(SegmentCatalogEntry row, SegmentIdSet& dirty) {
  // Whole or not at all: what allocates comes first (room in the rows,
  // the id's node in the map), then what cannot fail.
  const uint64_t id = row.segment_id;
  // Room is reserved before the lower_bound below, because growth afterwards would invalidate at
  // and it. With room for one more, the vector inserts cannot reallocate, even if the row turns
  // out to replace one.
  reserve_room(entries_, 1);
  reserve_room(ids_, 1);
  const auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
  const auto it = entries_.begin() + (at - ids_.begin());
  const bool replaced = at != ids_.end() && *at == id;
  // For an id already present, try_emplace leaves the old ref in place, so a throw from
  // dirty.insert leaves the map unchanged.
  const auto [ref, added] = by_id_.try_emplace(id, row.root);
  try {
    dirty.insert(id);
  } catch (...) {
    if (added) by_id_.erase(ref);
    throw;
  }
  // Nothing below allocates, so both vectors and the map change together.
  ref->second = row.root;
  if (replaced) {
    *it = std::move(row);
  } else {
    ids_.insert(at, id);
    entries_.insert(it, std::move(row));
  }
}

// The ids vector and the new map are built before any member is replaced, so a throw leaves the
// registry as it was. Sort order is not checked here.
void SegmentRegistry::assign_loaded(std::vector<SegmentCatalogEntry> rows) {
  std::vector<uint64_t> ids;
  ids.reserve(rows.size());
  for (const SegmentCatalogEntry& e : rows) ids.push_back(e.segment_id);
  by_id_ = from_entries(rows);
  ids_ = std::move(ids);
  entries_ = std::move(rows);
  loaded_ = true;
}

SegmentRegistry SegmentRegistry::empty_loaded() {
  SegmentRegistry r;
  r.loaded_ = true;
  return r;
}

SegmentRefById SegmentRegistry::from_entries(const std::vector<SegmentCatalogEntry>& rows) {
  SegmentRefById map;
  map.reserve(rows.size());
  // An id that appears twice keeps the root of its later row.
  for (const SegmentCatalogEntry& e : rows) map[e.segment_id] = e.root;
  return map;
}

// ---------------------------------------------------------------------------

Result<SegmentRef> append_segment(SegmentAppendContext& ctx, SegmentType type, uint32_t item_count, ByteSpan payload) {
  // A refusing process spends no id. A write failure after the draw leaves the id spent and the
  // registry untouched.
  ZORBET_TRY(ctx.owner.check());
  ZORBET_ASSIGN_OR_RETURN(uint64_t id, ctx.ids.next_segment_id());
  ZORBET_ASSIGN_OR_RETURN(SegmentCatalogEntry row, write_plain_segment_row(ctx.fd, id, type, item_count, payload));
  // Copied before the row is moved into the registry.
  const SegmentRef ref = row.root;
  ctx.registry.insert(std::move(row), ctx.dirty_segment_ids);
  return ref;
}

Result<Bytes> encode_segment_registry_records(std::span<const SegmentCatalogEntry> rows) {
  return RegistryTable::encode_records(rows);
}

Result<Bytes> encode_segment_registry_segment(const std::optional<SegmentRef>& previous_root,
                                              std::span<const SegmentCatalogEntry> rows) {
  return RegistryTable::encode(previous_root, rows);
}

Result<bool> write_segment_registry_segment(int fd, const OwnerProcess& owner, IdAllocator& ids,
                                            const SegmentRegistry& registry, const SegmentIdSet& dirty_segment_ids,
                                            TocFooterBody& footer_body) {
  ZORBET_TRY(owner.check());
  // With nothing dirty, no id is drawn, no segment is written and the footer's root is unchanged.
  if (dirty_segment_ids.empty()) return false;
  std::vector<SegmentCatalogEntry> rows;
  rows.reserve(dirty_segment_ids.size());
  for (uint64_t id : dirty_segment_ids) {  // ascending
    // Ids without a row are skipped, so item_count can be below the dirty set's size.
    if (const SegmentCatalogEntry* e = registry.find_entry(id)) rows.push_back(*e);
  }
  std::optional<SegmentRef>& root = RegistryTable::root(footer_body);
  ZORBET_ASSIGN_OR_RETURN(Bytes payload, RegistryTable::encode(root, rows));
  ZORBET_ASSIGN_OR_RETURN(uint64_t id, ids.next_segment_id());
  ZORBET_ASSIGN_OR_RETURN(SegmentRef ref, write_segment_bytes(fd, id, RegistryTable::segment_type,
                                                              static_cast<uint32_t>(rows.size()), payload));
  // The footer body is repointed only after a successful write. The old root was encoded into this
  // segment as its predecessor, which keeps the chain linked.
  root = ref;
  return true;
}

Result<std::vector<SegmentCatalogEntry>> load_segment_registry(int fd, const TocFooterBody& footer_body,
                                                               std::optional<SegmentRef>* root_previous) {
  ZORBET_ASSIGN_OR_RETURN(CatalogChainRows<SegmentCatalogEntry> chain,
                          fold_catalog_chain<RegistryTable>(fd, RegistryTable::root(footer_body)));
  if (root_previous != nullptr) *root_previous = chain.root_previous;
  // A registry segment that repeats an id keeps its later row, as a newer
  // segment's row replaces an older one's.
  keep_last_of_each_id<RegistryTable>(chain.rows);
  return std::move(chain.rows);
}

// ---------------------------------------------------------------------------

Status LockedSegmentRegistry::ensure_loaded(int fd, const TocFooterBody& footer_body) {
  // Acquire pairs with the release stores below, so a thread that reads true also sees the rows
  // the loading thread installed.
  if (loaded_seen_.load(std::memory_order_acquire)) return ok_status();
  {
    ReaderLock read(mu_);
    if (registry_.loaded()) {
      loaded_seen_.store(true, std::memory_order_release);
      return ok_status();
    }
  }
  WriterLock write(mu_);
  if (!registry_.loaded()) {  // else another thread loaded it meanwhile
    Result<std::vector<SegmentCatalogEntry>> rows = load_segment_registry(fd, footer_body);
    // On failure, loaded_ and loaded_seen_ both stay false, so the next call retries.
    if (!rows.ok()) return std::move(rows).error();
    registry_.assign_loaded(std::move(rows).value());
  }
  loaded_seen_.store(true, std::memory_order_release);
  return ok_status();
}

std::optional<SegmentRef> LockedSegmentRegistry::find(uint64_t segment_id) const {
  ReaderLock read(mu_);
  return registry_.find(segment_id);
}

std::optional<SegmentCatalogEntry> LockedSegmentRegistry::find_entry(uint64_t segment_id) const {
  ReaderLock read(mu_);
  const SegmentCatalogEntry* e = registry_.find_entry(segment_id);
  if (e == nullptr) return std::nullopt;
  // Returned as a copy, since the row pointer is only good while the read lock keeps writers out.
  return *e;
}

}  // namespace zorbet
