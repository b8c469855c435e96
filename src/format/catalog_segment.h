// Catalog segments ("ZBCC"): the framing shared by every catalog table.
//
// A catalog segment payload is a 12-byte head (magic "ZBCC", u16 table kind,
// u16 version 1, u32 record count), then the records back to back, each an
// 8-byte head (u16 record version 1, u16 table kind, u32 body length) and a
// body in the compact record encoding, then a u32 length and the compact
// encoding of an optional SegmentRef: the segment that held the table's rows
// before this one. A table's segments form a chain linked newest to oldest.
//
// Everything here is pure: no state, no I/O, safe on any thread. Decoders
// borrow the payload they are given; nothing they return outlives it except
// decoded rows and refs, which are owned copies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "format/compact_record.h"
#include "format/segment_chain.h"
#include "format/segment_ref.h"

namespace zorbet {

// The code of one catalog table. 11 is deliberately not a kind.
enum class CatalogTableKind : uint16_t {
  Segment = 0,
  Collection = 1,
  Frame = 2,
  TextSpace = 3,
  Analyzer = 4,
  FieldSchema = 5,
  RetrievalProfile = 6,
  EmbeddingSpace = 7,
  Codec = 8,
  Vector = 9,
  IdAllocator = 10,
  FusionProfile = 12,
};

// The variant name ("TextSpace"), as messages print it.
std::string_view catalog_table_kind_name(CatalogTableKind kind);
// The kind of a stored code; nullopt for 11 and anything above 12.
std::optional<CatalogTableKind> catalog_table_kind_from_code(uint16_t code);

inline constexpr uint8_t kCatalogMagic[4] = {'Z', 'B', 'C', 'C'};
inline constexpr uint16_t kCatalogVersion = 1;
inline constexpr uint16_t kCatalogRecordVersion = 1;
inline constexpr size_t kCatalogSegmentHeaderLen = 12;
inline constexpr size_t kCatalogRecordHeaderLen = 8;

// ---------------------------------------------------------------- encoding

// The 12-byte segment head. `record_count` must already be known to fit.
Bytes encode_catalog_segment_head(CatalogTableKind kind, uint32_t record_count);

// "too many catalog records" unless `count` fits the u32 count field.
Status check_catalog_record_count(size_t count);

// Appends one record head and its body; a body longer than 2^32 - 1 bytes is
// refused before anything is appended.
Status append_catalog_record(Bytes& out, CatalogTableKind kind, ByteSpan body);

// The compact encoding of an optional SegmentRef, in a new buffer. The
// encoding itself cannot fail.
Bytes encode_catalog_previous_root(const std::optional<SegmentRef>& previous_root);

// Appends the u32 length and the encoded previous root.
Status append_catalog_previous_root(Bytes& out, const std::optional<SegmentRef>& previous_root);

// ---------------------------------------------------------------- decoding

// One record as it sits in a payload: `body` borrows the payload.
struct CatalogRecordView {
  ByteSpan body;
  CatalogTableKind kind;
  size_t size;  // bytes the record occupies: 8 + body length
};

// Reads one record head from `bytes` (a record's start to the payload's end).
// Tests the record version and kind code, and that the body is there.
Result<CatalogRecordView> decode_catalog_record_header(ByteSpan bytes);

// Reads the previous-root block at `pos` (just after the last record). A
// payload that ends exactly at `pos` has no block and no previous root.
Result<std::optional<SegmentRef>> decode_catalog_previous_root(ByteSpan payload, size_t pos);

// Tests the head of one segment and walks its record heads without decoding
// bodies (neither the segment version nor the records' own kinds are tested);
// returns the segment's previous root.
Result<std::optional<SegmentRef>> decode_catalog_segment(CatalogTableKind expected, ByteSpan payload);

// The head tests of the record decoder: those of `decode_catalog_segment`,
// then the segment version. Returns the record count.
Result<uint32_t> decode_catalog_rows_head(CatalogTableKind expected, ByteSpan payload);

// "catalog record table mismatch: expected {}, got {}".
Error catalog_record_table_mismatch(CatalogTableKind expected, CatalogTableKind got);

// The rows of one catalog segment, in record order, and its previous root.
template <class Row>
struct DecodedCatalogSegment {
  std::optional<SegmentRef> previous_root;
  std::vector<Row> rows;
};

// A catalog segment payload of rows of type `Row` (any type with a compact
// record encoding); which table they belong to is the `kind` argument.
struct CatalogSegment {
  // The complete payload for `rows`, written in the order given. Nothing is
  // written to the file; on an error no bytes are returned.
  template <class Row>
  static Result<Bytes> encode(const std::optional<SegmentRef>& previous_root, CatalogTableKind kind,
                              std::span<const Row> rows) {
    ZORBET_ASSIGN_OR_RETURN(Bytes out, encode_records<Row>(kind, rows));
    ZORBET_TRY(append_catalog_previous_root(out, previous_root));
    return out;
  }

  // The head and the records (everything before the previous-root block).
  // Each body is encoded into a scratch buffer first so its length is known
  // before its head is written.
  template <class Row>
  static Result<Bytes> encode_records(CatalogTableKind kind, std::span<const Row> rows) {
    ZORBET_TRY(check_catalog_record_count(rows.size()));
    Bytes out = encode_catalog_segment_head(kind, static_cast<uint32_t>(rows.size()));
    Bytes body;
    for (const Row& row : rows) {
      body.clear();
      rc::encode_into(body, row);
      ZORBET_TRY(append_catalog_record(out, kind, body));
    }
    return out;
  }

  // Every row, in record order, and the previous root. Refuses everything
  // `decode_catalog_segment` refuses, and more: the segment version, records
  // of another table, bodies that are not exactly one row.
  template <class Row>
  static Result<DecodedCatalogSegment<Row>> decode(CatalogTableKind expected, ByteSpan payload) {
    ZORBET_ASSIGN_OR_RETURN(uint32_t count, decode_catalog_rows_head(expected, payload));
    size_t pos = kCatalogSegmentHeaderLen;
    DecodedCatalogSegment<Row> out;
    // The count is only a claim: every record takes at least its 8-byte
    // head, so reserve no more than the remaining bytes could hold.
    out.rows.reserve(std::min<size_t>(count, (payload.size() - pos) / kCatalogRecordHeaderLen));
    for (uint32_t i = 0; i < count; ++i) {
      ZORBET_ASSIGN_OR_RETURN(CatalogRecordView rec, decode_catalog_record_header(payload.subspan(pos)));
      if (rec.kind != expected) return catalog_record_table_mismatch(expected, rec.kind);
      size_t consumed = 0;
      ZORBET_ASSIGN_OR_RETURN(Row row, rc::decode_prefix<Row>(rec.body, consumed));
      if (consumed != rec.body.size()) return Error::format("catalog record has trailing bytes");
      out.rows.push_back(std::move(row));
      pos += rec.size;
    }
    ZORBET_ASSIGN_OR_RETURN(out.previous_root, decode_catalog_previous_root(payload, pos));
    return out;
  }
};

// ---------------------------------------------------------------- chain walk

// Fetches the payload of the segment a ref names, every check included.
using CatalogSegmentSource = std::function<Result<Bytes>(const SegmentRef&)>;

// Lists a table's segments oldest first (empty when `root` is absent), each
// payload fetched once through `read` (a callable like CatalogSegmentSource)
// and walked with `decode_catalog_segment`, newest first, on the shared
// chain walker: a repeated segment is Format "catalog chain loops back to
// segment {}". Payloads are dropped as soon as their previous root is known.
// Any error drops the partial list.
template <class Read>
Result<std::vector<SegmentRef>> walk_catalog_chain(const std::optional<SegmentRef>& root, CatalogTableKind expected,
                                                   Read&& read) {
  std::vector<SegmentRef> chain;
  ZORBET_TRY(walk_segment_chain(root, "catalog", read, [&](const SegmentRef& ref, Bytes payload) {
    chain.push_back(ref);
    return decode_catalog_segment(expected, payload);
  }));
  std::reverse(chain.begin(), chain.end());
  return chain;
}

}  // namespace zorbet
