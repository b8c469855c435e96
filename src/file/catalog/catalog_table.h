// The facts of each catalog table, one specialisation of CatalogTable per
// row type: the table kind its segments carry, the segment type they are
// written with, the row's id member and the id space ids are drawn from, the
// table's root slot in the TOC footer, its name, its segment encoding and its
// in-memory table. Encoding, reading, loading and the id-counter raise are
// written once over these facts (catalog_io.h, catalog_load.h,
// snapshot_roots.cc), and a fold over CatalogTableRows visits every table;
// adding a table takes its record type, one specialisation here and its place
// in the lists at the end.
//
// Compile-time facts and stateless functions only.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "file/catalog/frame_table.h"
#include "file/catalog/segment_registry.h"
#include "file/catalog/sorted_table.h"
#include "file/store/id_allocator.h"
#include "file/store/segment_header.h"
#include "file/store/toc_footer.h"
#include "format/catalog_records.h"
#include "format/catalog_segment.h"
#include "format/frame_catalog_segment.h"
#include "format/profile_records.h"
#include "format/segment_ref.h"
#include "format/vector_records.h"

namespace zorbet {

// One specialisation per catalog row type; see the tables below.
template <class Row>
struct CatalogTable;

// The facts of a table stored as "ZBCC" catalog segments, kept in memory
// as a SortedTable. A specialisation derives from this and may replace the
// members that differ.
template <class RowType, CatalogTableKind Kind, SegmentType Type, auto IdMember, IdSpace Space>
struct CatalogTableFacts {
  using Row = RowType;
  using Id = std::remove_cvref_t<decltype(std::declval<const Row&>().*IdMember)>;
  static_assert(std::is_unsigned_v<Id>, "catalog ids compare as unsigned integers");
  static_assert(TocFooterBody::catalog_root_slot(static_cast<uint16_t>(Kind)).has_value(),
                "a stored table has a root slot in the footer");

  static constexpr CatalogTableKind kind = Kind;
  static constexpr SegmentType segment_type = Type;
  static constexpr auto id_member = IdMember;
  static constexpr IdSpace id_space = Space;
  static constexpr size_t root_slot = *TocFooterBody::catalog_root_slot(static_cast<uint16_t>(Kind));
  // Whether reads of the table's segments ask for its segment type. The
  // catalog tables' reads do not (the table kind inside the payload is what
  // is tested); the segment registry's do.
  static constexpr bool read_checks_segment_type = false;

  // The rows in memory.
  using Table = SortedTable<Row, IdMember>;

  // The variant name of the kind ("TextSpace"), as messages print it.
  static std::string_view name() { return catalog_table_kind_name(Kind); }
  static Id id_of(const Row& row) { return row.*IdMember; }

  static std::optional<SegmentRef>& root(TocFooterBody& body) { return body.catalog_roots[root_slot]; }
  static const std::optional<SegmentRef>& root(const TocFooterBody& body) { return body.catalog_roots[root_slot]; }

  // One segment's payload: `rows` in the order given, linked to the table's
  // previous root.
  static Result<Bytes> encode(const std::optional<SegmentRef>& previous_root, std::span<const Row> rows) {
    return CatalogSegment::encode<Row>(previous_root, Kind, rows);
  }
  // The head and the records only.
  static Result<Bytes> encode_records(std::span<const Row> rows) {
    return CatalogSegment::encode_records<Row>(Kind, rows);
  }
  // One segment's rows, in record order, and its previous root.
  static Result<DecodedCatalogSegment<Row>> decode(ByteSpan payload) {
    return CatalogSegment::decode<Row>(Kind, payload);
  }
};

// ---------------------------------------------------------------- the tables

template <>
struct CatalogTable<SegmentCatalogEntry>
    : CatalogTableFacts<SegmentCatalogEntry, CatalogTableKind::Segment, SegmentType::SegmentRegistry,
                        &SegmentCatalogEntry::segment_id, IdSpace::Segment> {
  static constexpr bool read_checks_segment_type = true;
  using Table = SegmentRegistry;
};

template <>
struct CatalogTable<CollectionDesc>
    : CatalogTableFacts<CollectionDesc, CatalogTableKind::Collection, SegmentType::CollectionCatalog,
                        &CollectionDesc::id, IdSpace::Collection> {};

// Frames are written as columnar "ZBF2" segments and kept as compact rows;
// stores of earlier writers hold the legacy record form (catalog_load.h).
template <>
struct CatalogTable<FrameDesc> : CatalogTableFacts<FrameDesc, CatalogTableKind::Frame, SegmentType::FrameCatalog,
                                                   &FrameDesc::frame_id, IdSpace::Frame> {
  using Table = FrameTable;
  static Result<Bytes> encode(const std::optional<SegmentRef>& previous_root, std::span<const FrameDesc> rows) {
    return FrameCatalogSegment::encode(previous_root, rows);
  }
  static Result<DecodedFrameCatalog> decode(ByteSpan payload) { return FrameCatalogSegment::decode(payload); }
  static Result<Bytes> encode_records(std::span<const FrameDesc> rows) = delete;
};

template <>
struct CatalogTable<TextSpaceDesc>
    : CatalogTableFacts<TextSpaceDesc, CatalogTableKind::TextSpace, SegmentType::TextSpaceCatalog, &TextSpaceDesc::id,
                        IdSpace::TextSpace> {};

template <>
struct CatalogTable<AnalyzerDesc>
    : CatalogTableFacts<AnalyzerDesc, CatalogTableKind::Analyzer, SegmentType::AnalyzerCatalog, &AnalyzerDesc::id,
                        IdSpace::Analyzer> {};

template <>
struct CatalogTable<FieldSchemaDesc>
    : CatalogTableFacts<FieldSchemaDesc, CatalogTableKind::FieldSchema, SegmentType::FieldSchemaCatalog,
                        &FieldSchemaDesc::id, IdSpace::FieldSchema> {};

template <>
struct CatalogTable<RetrievalProfileDesc>
    : CatalogTableFacts<RetrievalProfileDesc, CatalogTableKind::RetrievalProfile, SegmentType::RetrievalProfileCatalog,
                        &RetrievalProfileDesc::id, IdSpace::RetrievalProfile> {};

template <>
struct CatalogTable<EmbeddingSpaceDesc>
    : CatalogTableFacts<EmbeddingSpaceDesc, CatalogTableKind::EmbeddingSpace, SegmentType::EmbeddingSpaceCatalog,
                        &EmbeddingSpaceDesc::id, IdSpace::EmbeddingSpace> {};

template <>
struct CatalogTable<CodecDesc>
    : CatalogTableFacts<CodecDesc, CatalogTableKind::Codec, SegmentType::CodecCatalog, &CodecDesc::id, IdSpace::Codec> {
};

template <>
struct CatalogTable<VectorCatalogEntry>
    : CatalogTableFacts<VectorCatalogEntry, CatalogTableKind::Vector, SegmentType::VectorCatalog,
                        &VectorCatalogEntry::vector_id, IdSpace::Vector> {};

template <>
struct CatalogTable<FusionProfileDesc>
    : CatalogTableFacts<FusionProfileDesc, CatalogTableKind::FusionProfile, SegmentType::FusionProfileCatalog,
                        &FusionProfileDesc::id, IdSpace::FusionProfile> {};

// ---------------------------------------------------------------- lists and folds

template <class... Rows>
struct CatalogTableList {
  static constexpr size_t size = sizeof...(Rows);
  template <class Row>
  static constexpr bool contains = (std::is_same_v<Row, Rows> || ...);
  template <class Row>
  using with_first = CatalogTableList<Row, Rows...>;
};

// The tables of the in-memory catalog (CatalogTables), in table-kind order:
// the order the open loads them and a commit writes them.
using CatalogTableRows =
    CatalogTableList<CollectionDesc, FrameDesc, TextSpaceDesc, AnalyzerDesc, FieldSchemaDesc, RetrievalProfileDesc,
                     EmbeddingSpaceDesc, CodecDesc, VectorCatalogEntry, FusionProfileDesc>;

// Every table stored as a chain of segments: the segment registry, then the
// tables above.
using StoredCatalogTableRows = CatalogTableRows::with_first<SegmentCatalogEntry>;

// The tables above in the order the open raises the id counters past their
// stored ids, which decides the table an open names when several hold an
// invalid id.
using IdRaiseOrder =
    CatalogTableList<CollectionDesc, FrameDesc, EmbeddingSpaceDesc, CodecDesc, VectorCatalogEntry, TextSpaceDesc,
                     AnalyzerDesc, FieldSchemaDesc, RetrievalProfileDesc, FusionProfileDesc>;

template <class... Rows, class Other>
constexpr bool same_catalog_tables(CatalogTableList<Rows...>, Other) {
  return sizeof...(Rows) == Other::size && (Other::template contains<Rows> && ...);
}
static_assert(same_catalog_tables(IdRaiseOrder{}, CatalogTableRows{}) &&
                  same_catalog_tables(CatalogTableRows{}, IdRaiseOrder{}),
              "the raise order names every table once");

// Calls `f.template operator()<CatalogTable<Row>>()` (returning Status) for
// each row type of the list, in order; the first error ends the fold.
template <class... Rows, class F>
Status for_each_catalog_table(CatalogTableList<Rows...>, F&& f) {
  Status status = ok_status();
  (void)((status = f.template operator()<CatalogTable<Rows>>(), status.ok()) && ...);
  return status;
}

// The fold over the in-memory catalog's tables, in table-kind order.
template <class F>
Status for_each_catalog_table(F&& f) {
  return for_each_catalog_table(CatalogTableRows{}, std::forward<F>(f));
}

// The segment type that segments of a table kind are written with; none for
// IdAllocator, whose counters live in the footer itself.
template <class... Rows>
constexpr std::optional<SegmentType> catalog_segment_type(CatalogTableList<Rows...>, CatalogTableKind kind) {
  std::optional<SegmentType> type;
  (void)((CatalogTable<Rows>::kind == kind ? (type = CatalogTable<Rows>::segment_type, true) : false) || ...);
  return type;
}
constexpr std::optional<SegmentType> catalog_segment_type(CatalogTableKind kind) {
  return catalog_segment_type(StoredCatalogTableRows{}, kind);
}

}  // namespace zorbet
