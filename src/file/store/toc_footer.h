// The TOC footer: the record that seals one snapshot. Every commit that
// writes anything appends one after its segments; the file header names the
// current one and older ones stay behind for scan-back recovery.
//
// Layout: an 88-byte fixed-width prologue (magic "ZBTC", version 1, prologue
// length 88, generation, body length, BLAKE3 of the body, and a footer
// checksum = BLAKE3 of prologue bytes 0..56 followed by the body), then the
// `TocFooterBody` in the compact record encoding.
//
// All types here are plain values; sealing, encoding and decoding are pure.
// The engine keeps the current footer behind its write lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/blake3/blake3.h"
#include "base/bytes.h"
#include "base/result.h"
#include "file/store/create_contract.h"
#include "file/store/id_allocator.h"
#include "format/catalog_segment.h"
#include "format/compact_record.h"
#include "format/segment_ref.h"

namespace zorbet {

inline constexpr std::array<uint8_t, 4> kTocMagic = {'Z', 'B', 'T', 'C'};
inline constexpr uint16_t kTocVersion = 1;
inline constexpr size_t kTocPrologueLen = 88;
// Prologue bytes covered by the footer checksum (everything before it).
inline constexpr size_t kTocChecksummedPrologueLen = 56;
// One optional root per stored catalog table kind: kinds 0..9 in slots
// 0..9, kind 12 (FusionProfile) in slot 10.
inline constexpr size_t kCatalogRootSlots = 11;

// The heads of one text space's index chains.
struct TextIndexRoot {
  uint32_t text_space_id = 0;
  std::optional<SegmentRef> term_dictionary_root;  // newest TermDictionary segment
  std::optional<SegmentRef> postings_root;         // newest Postings segment
  std::optional<SegmentRef> reserved_root;         // never set; carried unchanged
  std::optional<SegmentRef> doc_stats_root;        // newest DocStats segment
  std::vector<SegmentRef> reserved_refs_a;         // empty when we write; carried
  std::vector<SegmentRef> reserved_refs_b;         // the same

  bool operator==(const TextIndexRoot&) const = default;
  ZORBET_RECORD(text_space_id, term_dictionary_root, postings_root, reserved_root, doc_stats_root, reserved_refs_a,
                reserved_refs_b)
};

// The newest collection-filter segment of one collection. The writer sets
// both references to the same segment; readers use `filter_root` only.
struct CollectionFilterRoot {
  uint32_t collection_id = 0;
  std::optional<SegmentRef> filter_root;
  std::optional<SegmentRef> filter_root_copy;

  bool operator==(const CollectionFilterRoot&) const = default;
  ZORBET_RECORD(collection_id, filter_root, filter_root_copy)
};

// The newest time-index segment of a partition. Only the first entry
// without a partition is written and read; others are carried unchanged.
struct TimeIndexRoot {
  std::optional<uint32_t> partition;
  SegmentRef root;

  bool operator==(const TimeIndexRoot&) const = default;
  ZORBET_RECORD(partition, root)
};

struct TocFooterBody {
  uint64_t generation = 0;
  IdAllocator id_allocator;
  // Slot k: the newest catalog segment of table kind k (kind 12 in slot 10);
  // absent while the table has never been written. Eleven separate fields on
  // the wire.
  std::array<std::optional<SegmentRef>, kCatalogRootSlots> catalog_roots;
  // One per text space that has indexed text, in first-indexed order.
  std::vector<TextIndexRoot> text_index_roots;
  // One per collection, in the order the collections first got a filter.
  std::vector<CollectionFilterRoot> collection_filter_roots;
  std::vector<TimeIndexRoot> time_index_roots;
  CreateContractV1 create_contract;

  bool operator==(const TocFooterBody&) const = default;
  ZORBET_RECORD(generation, id_allocator, catalog_roots[0], catalog_roots[1], catalog_roots[2], catalog_roots[3],
                catalog_roots[4], catalog_roots[5], catalog_roots[6], catalog_roots[7], catalog_roots[8],
                catalog_roots[9], catalog_roots[10], text_index_roots, collection_filter_roots, time_index_roots,
                create_contract)

  // The slot of a catalog table kind code, or none for a kind without a
  // slot (10 IdAllocator, 11, and codes above 12).
  static constexpr std::optional<size_t> catalog_root_slot(uint16_t table_kind) {
    if (table_kind <= 9) return table_kind;
    if (table_kind == 12) return 10;
    return std::nullopt;
  }

  // The root of a table kind. Every kind but IdAllocator has a slot; asking
  // for IdAllocator's is a bug of the caller.
  std::optional<SegmentRef>& catalog_root(CatalogTableKind kind) {
    return catalog_roots[*catalog_root_slot(static_cast<uint16_t>(kind))];
  }
  const std::optional<SegmentRef>& catalog_root(CatalogTableKind kind) const {
    return catalog_roots[*catalog_root_slot(static_cast<uint16_t>(kind))];
  }

  // The compact encoding. The record encoder cannot fail.
  Bytes encode() const;
  // Decodes one body from the front of `bytes`; `consumed` receives the
  // bytes it took. Codec failures are Serde errors with the codec's text.
  static Result<TocFooterBody> decode(ByteSpan bytes, size_t& consumed);
};

// `body`'s root for a text space, found by linear search; when there is
// none, a new root (every optional absent, both lists empty) is appended and
// returned. The reference is valid until the list next changes.
TextIndexRoot& text_index_root_mut(TocFooterBody& body, uint32_t text_space_id);

struct TocFooterDecoded;

struct TocFooter {
  TocFooterBody body;
  // The footer checksum as sealed or as read. The body digest is not kept:
  // it is recomputed whenever the footer is encoded.
  Digest32 checksum{};

  bool operator==(const TocFooter&) const = default;

  // Computes the checksum of `body` as it stands. Encoding cannot fail, so
  // neither can sealing.
  static TocFooter seal(TocFooterBody body);
  // The footer of a fresh snapshot: that generation, every counter 1, no
  // roots, the given contract; sealed.
  static TocFooter initial(uint64_t generation, const CreateContractV1& contract);

  // Prologue and body. A body changed after sealing no longer matches the
  // kept checksum and is refused (Integrity).
  Result<Bytes> encode() const;

  // Checks magic, version, prologue length and that the total length fits a
  // u64 (each Format); returns 88 + body length.
  static Result<uint64_t> decode_prologue(std::span<const uint8_t, kTocPrologueLen> prologue);
  // Decodes one footer from the front of `bytes`; bytes after it are not
  // examined. Short bytes, a bad prologue or trailing body bytes are Format;
  // a body or footer checksum that does not match, or a body generation other
  // than the prologue's, is Integrity; the body's codec failures are Serde.
  static Result<TocFooterDecoded> decode(ByteSpan bytes);

  // The footer checksum of a footer with this generation and body bytes.
  static Digest32 compute_checksum(uint64_t generation, ByteSpan body_bytes);
};

struct TocFooterDecoded {
  TocFooter footer;
  uint64_t length = 0;  // 88 + body length
};

}  // namespace zorbet
