/*
 * Ties each descriptor table's row type to its CatalogTableKind and passes the rows to one of two
 * shared templates. encode_catalog_records builds the head-and-records form, and
 * encode_catalog_segment builds the full segment that also carries the previous root. The
 * functions keep no state and may be called in any order. Each result or error comes back
 * unchanged from the template. Every table has the same two-function pair, so a new table needs a
 * pair here and matching declarations in the header, with row type and kind kept in agreement.
 */
#include "format/catalog_record_encoders.h"

namespace zorbet {

// The explicit template argument fixes the row type, and the kind is the other half of the
// binding. The kind must name the same table, since nothing here checks that the two agree.
Result<Bytes> encode_collection_catalog_records(std::span<const CollectionDesc> rows) {
  return encode_catalog_records<CollectionDesc>(CatalogTableKind::Collection, rows);
}
// previous_root is forwarded as given: an empty optional is passed on unchanged, and no default
// root is supplied here.
Result<Bytes> encode_collection_catalog_segment(std::span<const CollectionDesc> rows,
                                                const std::optional<SegmentRef>& previous_root) {
  return encode_catalog_segment<CollectionDesc>(CatalogTableKind::Collection, rows, previous_root);
}

Result<Bytes> encode_text_space_catalog_records(std::span<const TextSpaceDesc> rows) {
  return encode_catalog_records<TextSpaceDesc>(CatalogTableKind::TextSpace, rows);
}
Result<Bytes> encode_text_space_catalog_segment(std::span<const TextSpaceDesc> rows,
                                                const std::optional<SegmentRef>& previous_root) {
  return encode_catalog_segment<TextSpaceDesc>(CatalogTableKind::TextSpace, rows, previous_root);
}

Result<Bytes> encode_analyzer_catalog_records(std::span<const AnalyzerDesc> rows) {
  return encode_catalog_records<AnalyzerDesc>(CatalogTableKind::Analyzer, rows);
}
Result<Bytes> encode_analyzer_catalog_segment(std::span<const AnalyzerDesc> rows,
                                              const std::optional<SegmentRef>& previous_root) {
  return encode_catalog_segment<AnalyzerDesc>(CatalogTableKind::Analyzer, rows, previous_root);
}

Result<Bytes> encode_field_schema_catalog_records(std::span<const FieldSchemaDesc> rows) {
  return encode_catalog_records<FieldSchemaDesc>(CatalogTableKind::FieldSchema, rows);
}
Result<Bytes> encode_field_schema_catalog_segment(std::span<const FieldSchemaDesc> rows,
                                                  const std::optional<SegmentRef>& previous_root) {
  return encode_catalog_segment<FieldSchemaDesc>(CatalogTableKind::FieldSchema, rows, previous_root);
}

Result<Bytes> encode_retrieval_profile_catalog_records(std::span<const RetrievalProfileDesc> rows) {
  return encode_catalog_records<RetrievalProfileDesc>(CatalogTableKind::RetrievalProfile, rows);
}
Result<Bytes> encode_retrieval_profile_catalog_segment(std::span<const RetrievalProfileDesc> rows,
                                                       const std::optional<SegmentRef>& previous_root) {
  return encode_catalog_segment<RetrievalProfileDesc>(CatalogTableKind::RetrievalProfile, rows, previous_root);
}

Result<Bytes> encode_embedding_space_catalog_records(std::span<const EmbeddingSpaceDesc> rows) {
  return encode_catalog_records<EmbeddingSpaceDesc>(CatalogTableKind::EmbeddingSpace, rows);
}
Result<Bytes> encode_embedding_space_catalog_segment(std::span<const EmbeddingSpaceDesc> rows,
                                                     const std::optional<SegmentRef>& previous_root) {
  return encode_catalog_segment<EmbeddingSpaceDesc>(CatalogTableKind::EmbeddingSpace, rows, previous_root);
}

Result<Bytes> encode_codec_catalog_records(std::span<const CodecDesc> rows) {
  return encode_catalog_records<CodecDesc>(CatalogTableKind::Codec, rows);
}
Result<Bytes> encode_codec_catalog_segment(std::span<const CodecDesc> rows,
                                           const std::optional<SegmentRef>& previous_root) {
  return encode_catalog_segment<CodecDesc>(CatalogTableKind::Codec, rows, previous_root);
}

// Vector rows go through the same framing as the descriptor tables. VectorCatalogEntry is also the
// row type the vector search's live map holds per vector id.
Result<Bytes> encode_vector_catalog_records(std::span<const VectorCatalogEntry> rows) {
  return encode_catalog_records<VectorCatalogEntry>(CatalogTableKind::Vector, rows);
}
Result<Bytes> encode_vector_catalog_segment(std::span<const VectorCatalogEntry> rows,
                                            const std::optional<SegmentRef>& previous_root) {
  return encode_catalog_segment<VectorCatalogEntry>(CatalogTableKind::Vector, rows, previous_root);
}

// As with every pair here, both forms get the same row span and kind, so a table's two encodings
// differ only in the previous-root handling done inside the templates.
Result<Bytes> encode_fusion_profile_catalog_records(std::span<const FusionProfileDesc> rows) {
  return encode_catalog_records<FusionProfileDesc>(CatalogTableKind::FusionProfile, rows);
}
Result<Bytes> encode_fusion_profile_catalog_segment(std::span<const FusionProfileDesc> rows,
                                                    const std::optional<SegmentRef>& previous_root) {
  return encode_catalog_segment<FusionProfileDesc>(CatalogTableKind::FusionProfile, rows, previous_root);
}

}  // namespace zorbet
