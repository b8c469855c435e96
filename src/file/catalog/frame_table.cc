/*
 * Keeps the frame rows, their walk column and the stub list sorted by frame id and in step,
 * converting between FrameDesc and the compact FrameRow with its metadata and reserved side slots.
 * Lookups go through lower_bound and stub_lower_bound, which try a direct index before a binary
 * search. Single changes come through upsert and the set_ and mark_ methods, each refreshing the
 * row's walk entry and, where status changes, its stub. A bulk load calls reserve_bulk, then
 * append_ascending and replace_last in id order, then release_slack. Side slots come from free
 * lists before their arrays grow, and walk_entry shares one segment-id list across all rows.
 */
#include "file/catalog/frame_table.h"

#include <algorithm>
#include <limits>
#include <new>

#include "base/vector_room.h"

namespace zorbet {

// Frame ids are handed out densely, so a table without gaps holds `id` at
// position id - first id: tried before the search, and exact when it hits
// (the ids ascend strictly).
size_t FrameTable::lower_bound(uint64_t frame_id) const {
  if (!rows_.empty()) {
    // The subtraction wraps when frame_id is below the first id, so the frame_id >= front check
    // guards it. Example: rows 100,101,102 and id 101 give at = 1, a hit; rows 100,105 and id 105
    // give at = 5, past the size, so the search runs.
    const uint64_t at = frame_id - rows_.front().frame_id;
    if (frame_id >= rows_.front().frame_id && at < rows_.size() && rows_[at].frame_id == frame_id) return at;
    // An id above the last row gets the end position at once, which is where an upsert of a new id
    // inserts.
    if (frame_id > rows_.back().frame_id) return rows_.size();
  }
  auto it = std::lower_bound(rows_.begin(), rows_.end(), frame_id,
                             [](const FrameRow& r, uint64_t k) { return r.frame_id < k; });
  return static_cast<size_t>(it - rows_.begin());
}

// The stub list gets its own search because a legacy store has stubs and no rows, so the two lists
// need not share positions.
size_t FrameTable::stub_lower_bound(uint64_t frame_id) const {
  if (!stubs_.empty()) {
    const uint64_t at = frame_id - stubs_.front().frame_id;
    if (frame_id >= stubs_.front().frame_id && at < stubs_.size() && stubs_[at].frame_id == frame_id) return at;
    if (frame_id > stubs_.back().frame_id) return stubs_.size();
  }
  auto it = std::lower_bound(stubs_.begin(), stubs_.end(), frame_id,
                             [](const FrameStub& s, uint64_t k) { return s.frame_id < k; });
  return static_cast<size_t>(it - stubs_.begin());
}

const FrameRow* FrameTable::find(uint64_t frame_id) const {
  size_t p = lower_bound(frame_id);
  return p < rows_.size() && rows_[p].frame_id == frame_id ? &rows_[p] : nullptr;
}

const FrameStub* FrameTable::find_stub(uint64_t frame_id) const {
  size_t p = stub_lower_bound(frame_id);
  return p < stubs_.size() && stubs_[p].frame_id == frame_id ? &stubs_[p] : nullptr;
}

std::optional<MetadataRef> FrameTable::metadata_ref(const FrameRow& row) const {
  if (row.metadata_slot == FrameRow::kNoSlot) return std::nullopt;
  // The checksum is read from the parallel array at the same slot, so both halves must always have
  // equal length.
  const MetadataRange& r = metadata_ranges_[row.metadata_slot];
  return MetadataRef{r.segment_id, r.offset, r.length, metadata_checksums_[row.metadata_slot]};
}

FrameDesc FrameTable::to_desc(const FrameRow& row) const {
  FrameDesc d;
  d.frame_id = row.frame_id;
  d.collection_id = row.collection_id;
  d.role = row.role;
  d.created_at = row.created_at;
  d.updated_at = row.updated_at;
  d.metadata_ref = metadata_ref(row);
  d.payload_ref = row.payload_ref();
  d.payload_encoding = row.payload_encoding;
  d.parent_frame_id = row.parent();
  d.status = row.status;
  // Without a reserved slot, d's reserved fields stay as a default-constructed FrameDesc leaves
  // them.
  if (row.reserved_slot != FrameRow::kNoSlot) {
    const FrameReservedFields& r = reserved_[row.reserved_slot];
    d.reserved_ref_1 = r.reserved_ref_1;
    d.reserved_ref_2 = r.reserved_ref_2;
    d.reserved_ref_3 = r.reserved_ref_3;
    d.reserved_u32_1 = r.reserved_u32_1;
    d.reserved_u32_2 = r.reserved_u32_2;
  }
  return d;
}

std::optional<FrameDesc> FrameTable::get(uint64_t frame_id) const {
  const FrameRow* row = find(frame_id);
  if (row == nullptr) return std::nullopt;
  return to_desc(*row);
}

void FrameTable::set_metadata_slot(uint32_t slot, const MetadataRef& value) {
  // The slot must already exist in both arrays; this only overwrites.
  metadata_ranges_[slot] = MetadataRange{value.segment_id, value.offset, value.length};
  metadata_checksums_[slot] = value.checksum;
}

void FrameTable::put_metadata(uint32_t& slot, const std::optional<MetadataRef>& value) {
  if (!value) {
    // The freed slot keeps its old contents; nothing reads them until the slot is reused and
    // overwritten.
    if (slot != FrameRow::kNoSlot) {
      free_metadata_.push_back(slot);
      slot = FrameRow::kNoSlot;
    }
    return;
  }
  // A row that already has a slot keeps it and overwrites it. Otherwise the most recently freed
  // slot is taken, and only with no free slot do both arrays grow, which may allocate.
  if (slot == FrameRow::kNoSlot) {
    if (!free_metadata_.empty()) {
      slot = free_metadata_.back();
      free_metadata_.pop_back();
    } else {
      slot = static_cast<uint32_t>(metadata_ranges_.size());
      metadata_ranges_.emplace_back();
      metadata_checksums_.emplace_back();
    }
  }
  set_metadata_slot(slot, *value);
}

void FrameTable::put_reserved(uint32_t& slot, const FrameReservedFields& value) {
  if (!value.any()) {
    if (slot != FrameRow::kNoSlot) {
      // Unlike a metadata slot, a freed reserved slot is reset to empty fields.
      reserved_[slot] = FrameReservedFields{};
      free_reserved_.push_back(slot);
      slot = FrameRow::kNoSlot;
    }
    return;
  }
  if (slot == FrameRow::kNoSlot) {
    if (!free_reserved_.empty()) {
      slot = free_reserved_.back();
      free_reserved_.pop_back();
    } else {
      slot = static_cast<uint32_t>(reserved_.size());
      reserved_.emplace_back();
    }
  }
  reserved_[slot] = value;
}

void FrameTable::fill_fixed(FrameRow& row, const FrameDesc& d) {
  row.frame_id = d.frame_id;
  row.created_at = d.created_at;
  row.updated_at = d.updated_at;
  row.collection_id = d.collection_id;
  row.role = d.role;
  row.status = d.status;
  row.payload_encoding = d.payload_encoding;
  // Presence is rebuilt from zero, so a field absent from d clears its bit, and its inline value
  // is stored as zero.
  row.presence = 0;
  row.payload = d.payload_ref.value_or(PayloadRef{});
  if (d.payload_ref) row.presence |= FrameRow::kHasPayloadRef;
  row.parent_frame_id = d.parent_frame_id.value_or(0);
  if (d.parent_frame_id) row.presence |= FrameRow::kHasParent;
}

void FrameTable::fill(FrameRow& row, const FrameDesc& d) {
  fill_fixed(row, d);
  put_metadata(row.metadata_slot, d.metadata_ref);
  // Absent in every row this system writes: skip building the side value.
  const bool any_reserved =
      d.reserved_ref_1 || d.reserved_ref_2 || d.reserved_ref_3 || d.reserved_u32_1 || d.reserved_u32_2;
  // A row that holds a slot still calls put_reserved, so a desc without reserved fields frees that
  // slot.
  if (!any_reserved && row.reserved_slot == FrameRow::kNoSlot) return;
  put_reserved(row.reserved_slot, FrameReservedFields{d.reserved_ref_1, d.reserved_ref_2, d.reserved_ref_3,
                                                      d.reserved_u32_1, d.reserved_u32_2});
}

void FrameTable::upsert_stub(uint64_t frame_id, FrameStatus status) {
  size_t p = stub_lower_bound(frame_id);
  if (p < stubs_.size() && stubs_[p].frame_id == frame_id) {
    stubs_[p].status = status;
    return;
  }
  // Inserting mid-list shifts every later stub, so this costs time linear in the list.
  stubs_.insert(stubs_.begin() + static_cast<std::ptrdiff_t>(p), FrameStub{frame_id, status});
}

FrameWalkEntry FrameTable::walk_entry(const FrameRow& row) {
  FrameWalkEntry e;
  e.frame_id = row.frame_id;
  e.collection_id = row.collection_id;
  e.status = row.status;
  // An entry without metadata keeps the default kNoMetadata, which walk_range maps to no range.
  if (row.metadata_slot == FrameRow::kNoSlot) return e;
  const MetadataRange& r = metadata_ranges_[row.metadata_slot];
  constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
  if (r.offset <= kMax32 && r.length <= kMax32) {
    std::optional<uint16_t> index;
    // Segments are mostly met in the order they were written.
    if (!walk_segments_.empty() && walk_segments_.back() == r.segment_id) {
      index = static_cast<uint16_t>(walk_segments_.size() - 1);
    } else if (auto known = walk_segment_index_.find(r.segment_id); known != walk_segment_index_.end()) {
      index = known->second;
    } else if (walk_segments_.size() <= std::numeric_limits<uint16_t>::max()) {
      // A segment the column cannot learn for want of memory leaves the
      // entry in its slot, as one past the column's reach does.
      try {
        // Room in the vector comes before the map entry, so the push_back cannot fail after the
        // map names the index, and the two stay matched.
        reserve_room(walk_segments_, 1);
        walk_segment_index_.emplace(r.segment_id, static_cast<uint16_t>(walk_segments_.size()));
        index = static_cast<uint16_t>(walk_segments_.size());
        walk_segments_.push_back(r.segment_id);
      } catch (const std::bad_alloc&) {
      }
    }
    if (index) {
      e.metadata = FrameWalkEntry::kInline;
      e.segment = *index;
      e.offset = static_cast<uint32_t>(r.offset);
      e.length = static_cast<uint32_t>(r.length);
      return e;
    }
  }
  // offset holds the metadata slot here; walk_range reads metadata_ranges_ at that index.
  e.metadata = FrameWalkEntry::kInSlot;
  e.offset = row.metadata_slot;
  return e;
}

void FrameTable::upsert(const FrameDesc& desc) {
  // New ids come from the allocator, above every row: append them without a
  // search. Both lists end in the same id whenever rows are kept.
  if ((rows_.empty() || rows_.back().frame_id < desc.frame_id) &&
      (stubs_.empty() || stubs_.back().frame_id < desc.frame_id)) {
    // Room in the three lists first: the row goes in whole or not at all.
    FrameRow row;
    fill(row, desc);
    const FrameWalkEntry walk = walk_entry(row);
    reserve_room(rows_, 1);
    reserve_room(walk_, 1);
    reserve_room(stubs_, 1);
    rows_.push_back(row);
    walk_.push_back(walk);
    stubs_.push_back(FrameStub{desc.frame_id, desc.status});
    return;
  }
  // An existing row is refilled in place, reusing its slots. A missing id is inserted at its
  // sorted position in rows_ and walk_, and the stub is then placed by its own search.
  size_t p = lower_bound(desc.frame_id);
  if (p < rows_.size() && rows_[p].frame_id == desc.frame_id) {
    fill(rows_[p], desc);
    walk_[p] = walk_entry(rows_[p]);
  } else {
    FrameRow row;
    fill(row, desc);
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(p), row);
    walk_.insert(walk_.begin() + static_cast<std::ptrdiff_t>(p), walk_entry(row));
  }
  upsert_stub(desc.frame_id, desc.status);
}

bool FrameTable::set_payload_ref(uint64_t frame_id, const PayloadRef& ref) {
  size_t p = lower_bound(frame_id);
  if (p == rows_.size() || rows_[p].frame_id != frame_id) return false;
  // The walk entry holds no payload fields, so it needs no refresh.
  rows_[p].payload = ref;
  rows_[p].presence |= FrameRow::kHasPayloadRef;
  return true;
}

void FrameTable::reserve_metadata(size_t refs) {
  // Free slots are reused without allocating, so only the rest need new room. Example: 5 refs with
  // 2 free slots reserve 3 more in each array; with 7 free slots, none.
  const size_t fresh = refs > free_metadata_.size() ? refs - free_metadata_.size() : 0;
  reserve_room(metadata_ranges_, fresh);
  reserve_room(metadata_checksums_, fresh);
}

bool FrameTable::set_metadata_ref(uint64_t frame_id, const MetadataRef& ref) {
  size_t p = lower_bound(frame_id);
  if (p == rows_.size() || rows_[p].frame_id != frame_id) return false;
  put_metadata(rows_[p].metadata_slot, ref);
  // Recomputed because the metadata's placement, inline or by slot, may have changed.
  walk_[p] = walk_entry(rows_[p]);
  return true;
}

bool FrameTable::mark_deleted(uint64_t frame_id, int64_t updated_at) {
  size_t p = lower_bound(frame_id);
  // A row already Deleted, or with any other non-Active status, returns false, so a second delete
  // changes nothing.
  if (p == rows_.size() || rows_[p].frame_id != frame_id || !rows_[p].is_active()) return false;
  rows_[p].status = FrameStatus::Deleted;
  rows_[p].role = FrameRole::Tombstone;
  rows_[p].updated_at = updated_at;
  // Only the walk entry's status changes; the metadata location it holds stays valid.
  walk_[p].status = FrameStatus::Deleted;
  upsert_stub(frame_id, FrameStatus::Deleted);
  return true;
}

Status FrameTable::assign_sorted(const std::vector<FrameDesc>& rows) {
  for (size_t i = 1; i < rows.size(); ++i)
    ZORBET_CHECK(rows[i - 1].frame_id < rows[i].frame_id, "frame rows not strictly ascending by id");
  clear();
  // clear() has just emptied the free lists, so fill on each default row, whose slots are kNoSlot,
  // takes new slots at the ends of the side arrays.
  rows_.resize(rows.size());
  walk_.reserve(rows.size());
  stubs_.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    fill(rows_[i], rows[i]);
    walk_.push_back(walk_entry(rows_[i]));
    stubs_.push_back(FrameStub{rows[i].frame_id, rows[i].status});
  }
  return ok_status();
}

void FrameTable::reserve_bulk(size_t rows, size_t metadata) {
  // clear() keeps earlier capacity; the reserves below only grow it.
  clear();
  rows_.reserve(rows);
  walk_.reserve(rows);
  stubs_.reserve(rows);
  metadata_ranges_.reserve(metadata);
  metadata_checksums_.reserve(metadata);
}

Status FrameTable::append_ascending(const FrameDesc& desc) {
  ZORBET_CHECK(rows_.empty() || rows_.back().frame_id < desc.frame_id, "frame rows not appended in ascending id order");
  // The new row starts with both slots at kNoSlot from FrameRow's defaults, and fill_fixed later
  // overwrites its inline fields.
  FrameRow& row = rows_.emplace_back();
  // A new row holds no side slot yet, so the metadata reference, when there
  // is one, takes the next one.
  if (desc.metadata_ref) {
    // This takes a new slot at the end without consulting free_metadata_, which a replace_last may
    // have filled.
    row.metadata_slot = static_cast<uint32_t>(metadata_ranges_.size());
    metadata_ranges_.emplace_back();
    metadata_checksums_.emplace_back();
    set_metadata_slot(row.metadata_slot, *desc.metadata_ref);
  }
  fill_fixed(row, desc);
  if (desc.reserved_ref_1 || desc.reserved_ref_2 || desc.reserved_ref_3 || desc.reserved_u32_1 || desc.reserved_u32_2)
    put_reserved(row.reserved_slot, FrameReservedFields{desc.reserved_ref_1, desc.reserved_ref_2, desc.reserved_ref_3,
                                                        desc.reserved_u32_1, desc.reserved_u32_2});
  walk_.push_back(walk_entry(row));
  stubs_.push_back(FrameStub{desc.frame_id, desc.status});
  return ok_status();
}

Status FrameTable::replace_last(const FrameDesc& desc) {
  ZORBET_CHECK(!rows_.empty() && rows_.back().frame_id == desc.frame_id, "replaced frame row is not the last");
  // A full fill, so the replaced row's slots are reused, or freed when the new desc lacks the
  // reference.
  fill(rows_.back(), desc);
  walk_.back() = walk_entry(rows_.back());
  stubs_.back().status = desc.status;
  return ok_status();
}

namespace {

template <class T>
void release_vector_slack(std::vector<T>& v) {
  // Example: 100 used with capacity 130 leaves slack 30 > 25, so it shrinks; with capacity 120,
  // slack 20 ≤ 25 keeps it. An empty vector with any capacity shrinks. shrink_to_fit is only a
  // request the library may ignore.
  if (v.capacity() - v.size() > v.size() / 4) v.shrink_to_fit();
}

}  // namespace

// reserved_, the free lists and walk_segments_ are not trimmed here.
void FrameTable::release_slack() {
  release_vector_slack(rows_);
  release_vector_slack(walk_);
  release_vector_slack(stubs_);
  release_vector_slack(metadata_ranges_);
  release_vector_slack(metadata_checksums_);
}

void FrameTable::assign_stubs_only(std::vector<FrameStub> stubs) {
  clear();
  bool sorted = true;
  // The check stops at the first pair out of order; a strictly ascending list is moved in
  // unchanged.
  for (size_t i = 1; i < stubs.size() && sorted; ++i) sorted = stubs[i - 1].frame_id < stubs[i].frame_id;
  if (!sorted) {
    // stable_sort keeps the input order among equal ids, so the copy appearing later is the one
    // kept. Example: ids 3, 1, 3(Deleted) sort to 1, 3, 3(Deleted) and merge to 1, 3(Deleted).
    std::stable_sort(stubs.begin(), stubs.end(),
                     [](const FrameStub& a, const FrameStub& b) { return a.frame_id < b.frame_id; });
    // Keep the last stub of each id: later records of a segment are newer.
    std::vector<FrameStub> merged;
    merged.reserve(stubs.size());
    for (const FrameStub& s : stubs) {
      if (!merged.empty() && merged.back().frame_id == s.frame_id)
        merged.back() = s;
      else
        merged.push_back(s);
    }
    stubs.swap(merged);
  }
  stubs_ = std::move(stubs);
}

// Capacities are kept, and walk_segments_ and its index are emptied so entries built later number
// segments from zero.
void FrameTable::clear() {
  rows_.clear();
  walk_.clear();
  walk_segments_.clear();
  walk_segment_index_.clear();
  stubs_.clear();
  metadata_ranges_.clear();
  metadata_checksums_.clear();
  free_metadata_.clear();
  reserved_.clear();
  free_reserved_.clear();
}

// These sizes are checked at compile time so that a new or reordered field in either struct fails
// the build.
static_assert(sizeof(FrameRow) == 72, "frame rows are kept at 72 bytes; see the header");
static_assert(sizeof(FrameWalkEntry) == 24, "walk entries are kept at 24 bytes; see the header");

}  // namespace zorbet
