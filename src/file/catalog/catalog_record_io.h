// The named encoders and record decoders of the descriptor tables, under
// the names the rest of the system calls them by. Each is one line over the
// table's CatalogTable facts; the framing and its messages are those of
// format/catalog_segment.h.
//
// Encoders take the rows in the order they are to be stored and the table's
// previous root, and return a complete catalog segment payload (the *_records
// forms: the head and records only, without the previous-root block); they
// are pure. Decoders read the one catalog segment `ref` names from the store
// file and return its rows in record order (no rows, and no read, when `ref`
// is absent); they read through the caller's descriptor, which the caller
// holds alone for the duration (at open nothing else uses it; afterwards the
// engine's fd mutex is held).
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "file/catalog/catalog_io.h"
#include "file/catalog/catalog_table.h"
#include "format/segment_ref.h"

namespace zorbet {

// The kind written into the head comes from the specialisation (CatalogTableKind::Collection
// here); rows go out in span order, unsorted, and any encoding failure returns as an error with no
// partial bytes.
inline Result<Bytes> encode_collection_catalog_records(std::span<const CollectionDesc> rows) {
  return CatalogTable<CollectionDesc>::encode_records(rows);
}
// Rows come first and the previous root second, the reverse of CatalogTable::encode, so the call
// swaps them; previous_root is the link the chain is later read through, newest first.
inline Result<Bytes> encode_collection_catalog_segment(std::span<const CollectionDesc> rows,
                                                       const std::optional<SegmentRef>& previous_root) {
  return CatalogTable<CollectionDesc>::encode(previous_root, rows);
}
// The wrapper does not fill in the kind: pass CatalogTableKind::Collection. For these tables the
// CatalogTable facts mark reads as testing the kind inside the payload, not the segment type.
inline Result<std::vector<CollectionDesc>> decode_collection_catalog_segment(int fd,
                                                                             const std::optional<SegmentRef>& ref,
                                                                             CatalogTableKind expected) {
  return decode_catalog_segment_rows<CollectionDesc>(fd, ref, expected);
}

inline Result<Bytes> encode_text_space_catalog_records(std::span<const TextSpaceDesc> rows) {
  return CatalogTable<TextSpaceDesc>::encode_records(rows);
}
inline Result<Bytes> encode_text_space_catalog_segment(std::span<const TextSpaceDesc> rows,
                                                       const std::optional<SegmentRef>& previous_root) {
  return CatalogTable<TextSpaceDesc>::encode(previous_root, rows);
}
// Rows come back in record order, not sorted; the table load sorts them by unsigned id, and where
// one payload repeats an id the later record wins.
inline Result<std::vector<TextSpaceDesc>> decode_text_space_catalog_segment(int fd,
                                                                            const std::optional<SegmentRef>& ref,
                                                                            CatalogTableKind expected) {
  return decode_catalog_segment_rows<TextSpaceDesc>(fd, ref, expected);
}

// The specialisation supplies the analyzer kind; the caller's span order is the record order a
// later decode returns.
inline Result<Bytes> encode_analyzer_catalog_records(std::span<const AnalyzerDesc> rows) {
  return CatalogTable<AnalyzerDesc>::encode_records(rows);
}
inline Result<Bytes> encode_analyzer_catalog_segment(std::span<const AnalyzerDesc> rows,
                                                     const std::optional<SegmentRef>& previous_root) {
  return CatalogTable<AnalyzerDesc>::encode(previous_root, rows);
}
inline Result<std::vector<AnalyzerDesc>> decode_analyzer_catalog_segment(int fd, const std::optional<SegmentRef>& ref,
                                                                         CatalogTableKind expected) {
  return decode_catalog_segment_rows<AnalyzerDesc>(fd, ref, expected);
}

// Result carries either the whole payload or the first error, so one row that cannot be encoded
// fails the segment.
inline Result<Bytes> encode_field_schema_catalog_records(std::span<const FieldSchemaDesc> rows) {
  return CatalogTable<FieldSchemaDesc>::encode_records(rows);
}
// The returned bytes are a payload only; the segment header and its place in the file are written
// elsewhere.
inline Result<Bytes> encode_field_schema_catalog_segment(std::span<const FieldSchemaDesc> rows,
                                                         const std::optional<SegmentRef>& previous_root) {
  return CatalogTable<FieldSchemaDesc>::encode(previous_root, rows);
}
inline Result<std::vector<FieldSchemaDesc>> decode_field_schema_catalog_segment(int fd,
                                                                                const std::optional<SegmentRef>& ref,
                                                                                CatalogTableKind expected) {
  return decode_catalog_segment_rows<FieldSchemaDesc>(fd, ref, expected);
}

// load_retrieval_profile_catalog in catalog_load.h reads this table's whole chain; this encoder
// writes one link of it.
inline Result<Bytes> encode_retrieval_profile_catalog_records(std::span<const RetrievalProfileDesc> rows) {
  return CatalogTable<RetrievalProfileDesc>::encode_records(rows);
}
inline Result<Bytes> encode_retrieval_profile_catalog_segment(std::span<const RetrievalProfileDesc> rows,
                                                              const std::optional<SegmentRef>& previous_root) {
  return CatalogTable<RetrievalProfileDesc>::encode(previous_root, rows);
}
inline Result<std::vector<RetrievalProfileDesc>> decode_retrieval_profile_catalog_segment(
    int fd, const std::optional<SegmentRef>& ref, CatalogTableKind expected) {
  return decode_catalog_segment_rows<RetrievalProfileDesc>(fd, ref, expected);
}

// Embedding-space ids come from their own id space (IdSpace::EmbeddingSpace); the encoder neither
// checks nor raises them.
inline Result<Bytes> encode_embedding_space_catalog_records(std::span<const EmbeddingSpaceDesc> rows) {
  return CatalogTable<EmbeddingSpaceDesc>::encode_records(rows);
}
inline Result<Bytes> encode_embedding_space_catalog_segment(std::span<const EmbeddingSpaceDesc> rows,
                                                            const std::optional<SegmentRef>& previous_root) {
  return CatalogTable<EmbeddingSpaceDesc>::encode(previous_root, rows);
}
inline Result<std::vector<EmbeddingSpaceDesc>> decode_embedding_space_catalog_segment(
    int fd, const std::optional<SegmentRef>& ref, CatalogTableKind expected) {
  return decode_catalog_segment_rows<EmbeddingSpaceDesc>(fd, ref, expected);
}

// Codec rows are encoded as given; keeping ids unique within a segment is left to the caller,
// since the load keeps only the later duplicate.
inline Result<Bytes> encode_codec_catalog_records(std::span<const CodecDesc> rows) {
  return CatalogTable<CodecDesc>::encode_records(rows);
}
inline Result<Bytes> encode_codec_catalog_segment(std::span<const CodecDesc> rows,
                                                  const std::optional<SegmentRef>& previous_root) {
  return CatalogTable<CodecDesc>::encode(previous_root, rows);
}
inline Result<std::vector<CodecDesc>> decode_codec_catalog_segment(int fd, const std::optional<SegmentRef>& ref,
                                                                   CatalogTableKind expected) {
  return decode_catalog_segment_rows<CodecDesc>(fd, ref, expected);
}

// Vector rows are keyed by vector_id rather than id; these encoders never read the id, so order
// and duplicates are the caller's.
inline Result<Bytes> encode_vector_catalog_records(std::span<const VectorCatalogEntry> rows) {
  return CatalogTable<VectorCatalogEntry>::encode_records(rows);
}
inline Result<Bytes> encode_vector_catalog_segment(std::span<const VectorCatalogEntry> rows,
                                                   const std::optional<SegmentRef>& previous_root) {
  return CatalogTable<VectorCatalogEntry>::encode(previous_root, rows);
}
inline Result<std::vector<VectorCatalogEntry>> decode_vector_catalog_segment(int fd,
                                                                             const std::optional<SegmentRef>& ref,
                                                                             CatalogTableKind expected) {
  return decode_catalog_segment_rows<VectorCatalogEntry>(fd, ref, expected);
}

// Fusion profiles are the last table in CatalogTableRows order, the order a commit writes the
// tables.
inline Result<Bytes> encode_fusion_profile_catalog_records(std::span<const FusionProfileDesc> rows) {
  return CatalogTable<FusionProfileDesc>::encode_records(rows);
}
inline Result<Bytes> encode_fusion_profile_catalog_segment(std::span<const FusionProfileDesc> rows,
                                                           const std::optional<SegmentRef>& previous_root) {
  return CatalogTable<FusionProfileDesc>::encode(previous_root, rows);
}
// For the newest segment, pass CatalogTable<FusionProfileDesc>::root of the footer body as ref and
// CatalogTableKind::FusionProfile as expected.
inline Result<std::vector<FusionProfileDesc>> decode_fusion_profile_catalog_segment(
    int fd, const std::optional<SegmentRef>& ref, CatalogTableKind expected) {
  return decode_catalog_segment_rows<FusionProfileDesc>(fd, ref, expected);
}

}  // namespace zorbet
