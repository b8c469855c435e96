// FrameTable: the in-memory frame rows and, beside them, the frame-status
// index (one FrameStub per frame).
//
// Frame rows number in the millions, so a row is kept compact: FrameDesc's
// payload reference and parent id sit inline behind presence bits, while the
// metadata reference (present for most frames written by the database layer
// but not needed by scans) and the reserved fields (absent in every row this
// system creates) live in side arrays that the row indexes. Rows convert to
// and from FrameDesc at the edges. A side slot freed by a replacement is
// reused by the next row that needs one.
//
// Beside the rows, in the same order, the walk column: one FrameWalkEntry
// per row with only what a walk over every frame's metadata reads (id,
// collection, status and where the value lies), a third of a row's size, so
// that such a walk streams 24 bytes a frame instead of the row and its side
// slot. Every change of a row updates its entry.
//
// Both lists are strictly ascending by unsigned frame id. In a store whose
// frames are still in the legacy record form there are stubs but no rows, so
// the two lists are kept separately; every upsert keeps them in step.
//
// Owns everything it holds. No locking: changed only under the engine's write
// lock; readers work on copies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "format/segment_ref.h"
#include "format/frame_catalog_segment.h"

namespace zorbet {

// One entry of the frame-status index.
// Where a frame's metadata value lies: a MetadataRef without its checksum,
// which the table keeps apart, so that a walk over the values reads only
// these.
struct MetadataRange {
  uint64_t segment_id = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// A row's entry in the walk column. The metadata range is kept inline when
// its offset and length fit 32 bits and its segment is among the first
// 65536 metadata segments the table has seen (kInline: `segment` indexes
// the table's segment ids); otherwise `offset` holds the row's metadata slot
// (kInSlot).
struct FrameWalkEntry {
  static constexpr uint8_t kNoMetadata = 0;
  static constexpr uint8_t kInline = 1;
  static constexpr uint8_t kInSlot = 2;

  uint64_t frame_id = 0;
  uint32_t collection_id = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  uint16_t segment = 0;
  FrameStatus status = FrameStatus::Active;
  uint8_t metadata = kNoMetadata;

  bool operator==(const FrameWalkEntry&) const = default;
};

struct FrameStub {
  uint64_t frame_id = 0;
  FrameStatus status = FrameStatus::Active;
  bool operator==(const FrameStub&) const = default;
};

// The fields of a FrameDesc that this system never sets; kept out of line.
struct FrameReservedFields {
  std::optional<MetadataRef> reserved_ref_1;
  std::optional<MetadataRef> reserved_ref_2;
  std::optional<MetadataRef> reserved_ref_3;
  std::optional<uint32_t> reserved_u32_1;
  std::optional<uint32_t> reserved_u32_2;

  bool any() const {
    return reserved_ref_1 || reserved_ref_2 || reserved_ref_3 || reserved_u32_1 || reserved_u32_2;
  }
  bool operator==(const FrameReservedFields&) const = default;
};

// The compact in-memory frame row.
struct FrameRow {
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  static constexpr uint8_t kHasPayloadRef = 1;
  static constexpr uint8_t kHasParent = 2;

  uint64_t frame_id = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  PayloadRef payload;            // meaningful when kHasPayloadRef is set
  uint64_t parent_frame_id = 0;  // meaningful when kHasParent is set
  uint32_t collection_id = 0;
  uint32_t metadata_slot = kNoSlot;  // index into the metadata side array
  uint32_t reserved_slot = kNoSlot;  // index into the reserved side array
  FrameRole role = FrameRole::Standalone;
  FrameStatus status = FrameStatus::Active;
  PayloadEncoding payload_encoding = PayloadEncoding::Raw;
  uint8_t presence = 0;

  std::optional<PayloadRef> payload_ref() const {
    if (presence & kHasPayloadRef) return payload;
    return std::nullopt;
  }
  std::optional<uint64_t> parent() const {
    if (presence & kHasParent) return parent_frame_id;
    return std::nullopt;
  }
  bool is_active() const { return status == FrameStatus::Active; }
};

class FrameTable {
 public:
  static uint64_t id_of(const FrameRow& row) { return row.frame_id; }

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  std::span<const FrameRow> rows() const { return rows_; }
  const std::vector<FrameStub>& stubs() const { return stubs_; }

  const FrameRow* find(uint64_t frame_id) const;
  const FrameStub* find_stub(uint64_t frame_id) const;

  // The full row, as stored in the frame catalog.
  FrameDesc to_desc(const FrameRow& row) const;
  std::optional<FrameDesc> get(uint64_t frame_id) const;
  std::optional<MetadataRef> metadata_ref(const FrameRow& row) const;
  // Where the row's metadata lies, without the checksum; none when it has
  // none.
  const MetadataRange* metadata_range(const FrameRow& row) const {
    return row.metadata_slot == FrameRow::kNoSlot ? nullptr : &metadata_ranges_[row.metadata_slot];
  }

  // The walk column: entry i describes rows()[i].
  std::span<const FrameWalkEntry> walk_column() const { return walk_; }
  // Where an entry's metadata lies; none when its frame has none.
  std::optional<MetadataRange> walk_range(const FrameWalkEntry& entry) const {
    if (entry.metadata == FrameWalkEntry::kInline)
      return MetadataRange{walk_segments_[entry.segment], entry.offset, entry.length};
    if (entry.metadata == FrameWalkEntry::kInSlot) return metadata_ranges_[entry.offset];
    return std::nullopt;
  }

  // Sorted upsert of the row, then of its stub (same id, the row's status).
  void upsert(const FrameDesc& desc);

  // Sets a staged frame's references once its payload and metadata are
  // written. False when no row has the id. After reserve_metadata(n), the
  // next n calls of set_metadata_ref allocate nothing and cannot throw.
  bool set_payload_ref(uint64_t frame_id, const PayloadRef& ref);
  bool set_metadata_ref(uint64_t frame_id, const MetadataRef& ref);
  void reserve_metadata(size_t refs);

  // Deletes an Active frame: row status Deleted, role Tombstone, the given
  // update time, and the stub's status Deleted. False, with nothing changed,
  // when no Active row has the id.
  bool mark_deleted(uint64_t frame_id, int64_t updated_at);

  // Installs rows already sorted strictly ascending by frame id and builds
  // the stubs from them. Anything else is a bug of the caller; the table is
  // then left unchanged.
  Status assign_sorted(const std::vector<FrameDesc>& rows);

  // Bulk loading in ascending frame-id order, as the open merges a frame
  // chain: `reserve_bulk` empties the table and makes room for about `rows`
  // rows, `metadata` of them with a metadata reference (room that is never
  // touched costs address space, not memory); `append_ascending` adds a row
  // whose id is above every row's (anything else is a bug of the caller and
  // changes nothing); `replace_last` overwrites the last row with one of the
  // same id; `release_slack` gives back room left unused beyond a quarter of
  // what is used. Stubs follow the rows.
  void reserve_bulk(size_t rows, size_t metadata);
  Status append_ascending(const FrameDesc& desc);
  Status replace_last(const FrameDesc& desc);
  void release_slack();

  // A legacy store: stubs only, no rows. Stubs out of order or repeated are
  // sorted by id, the last stub of an id winning, so lookups stay sound.
  void assign_stubs_only(std::vector<FrameStub> stubs);

  void clear();

 private:
  size_t lower_bound(uint64_t frame_id) const;
  size_t stub_lower_bound(uint64_t frame_id) const;
  // Writes every field of `desc` into `row`, reusing or freeing its slots.
  void fill(FrameRow& row, const FrameDesc& desc);
  // The fields kept inline in the row.
  static void fill_fixed(FrameRow& row, const FrameDesc& desc);
  void put_metadata(uint32_t& slot, const std::optional<MetadataRef>& value);
  void set_metadata_slot(uint32_t slot, const MetadataRef& value);
  void put_reserved(uint32_t& slot, const FrameReservedFields& value);
  void upsert_stub(uint64_t frame_id, FrameStatus status);
  // The walk column's entry for `row`, adding its metadata segment to the
  // column's segment ids when it is new and there is room.
  FrameWalkEntry walk_entry(const FrameRow& row);

  std::vector<FrameRow> rows_;
  std::vector<FrameStub> stubs_;
  // The metadata references by slot, in two halves of equal length.
  std::vector<MetadataRange> metadata_ranges_;
  std::vector<Digest32> metadata_checksums_;
  std::vector<uint32_t> free_metadata_;
  std::vector<FrameReservedFields> reserved_;
  std::vector<uint32_t> free_reserved_;
  // The walk column, and the metadata segment ids its inline entries name,
  // with their index.
  std::vector<FrameWalkEntry> walk_;
  std::vector<uint64_t> walk_segments_;
  std::unordered_map<uint64_t, uint16_t> walk_segment_index_;
};

}  // namespace zorbet
