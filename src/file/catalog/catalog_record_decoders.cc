/*
 * Out-of-line definitions of the nine per-table segment decoders, each binding one row type to the
 * shared template decode_catalog_segment_rows from catalog_io.h. None adds a check or state of its
 * own: the descriptor, the optional segment reference and the expected table kind pass straight
 * through, and the template's rows or error come back as they are. The expected kind is the
 * caller's to supply, not taken from the row type, so a caller passes the matching kind, e.g.
 * CatalogTableKind::Codec for decode_codec_catalog_segment.
 */
#include "file/catalog/catalog_record_decoders.h"

#include "file/catalog/catalog_io.h"

namespace zorbet {

Result<std::vector<CollectionDesc>> decode_collection_catalog_segment(int fd, const std::optional<SegmentRef>& ref,
    CatalogTableKind expected) {
  return decode_catalog_segment_rows<CollectionDesc>(fd, ref, expected);
}

Result<std::vector<TextSpaceDesc>> decode_text_space_catalog_segment(int fd, const std::optional<SegmentRef>& ref,
    CatalogTableKind expected) {
  return decode_catalog_segment_rows<TextSpaceDesc>(fd, ref, expected);
}

Result<std::vector<AnalyzerDesc>> decode_analyzer_catalog_segment(int fd, const std::optional<SegmentRef>& ref,
    CatalogTableKind expected) {
  return decode_catalog_segment_rows<AnalyzerDesc>(fd, ref, expected);
}

Result<std::vector<FieldSchemaDesc>> decode_field_schema_catalog_segment(int fd, const std::optional<SegmentRef>& ref,
    CatalogTableKind expected) {
  return decode_catalog_segment_rows<FieldSchemaDesc>(fd, ref, expected);
}

// From this table on, catalog_load.h also has named loaders that fold a whole chain newest first;
// each decoder here reads one segment only.
Result<std::vector<RetrievalProfileDesc>> decode_retrieval_profile_catalog_segment(int fd, const std::optional<SegmentRef>& ref,
    CatalogTableKind expected) {
  return decode_catalog_segment_rows<RetrievalProfileDesc>(fd, ref, expected);
}

Result<std::vector<EmbeddingSpaceDesc>> decode_embedding_space_catalog_segment(int fd, const std::optional<SegmentRef>& ref,
    CatalogTableKind expected) {
  return decode_catalog_segment_rows<EmbeddingSpaceDesc>(fd, ref, expected);
}

Result<std::vector<CodecDesc>> decode_codec_catalog_segment(int fd, const std::optional<SegmentRef>& ref,
    CatalogTableKind expected) {
  return decode_catalog_segment_rows<CodecDesc>(fd, ref, expected);
}

Result<std::vector<VectorCatalogEntry>> decode_vector_catalog_segment(int fd, const std::optional<SegmentRef>& ref,
    CatalogTableKind expected) {
  return decode_catalog_segment_rows<VectorCatalogEntry>(fd, ref, expected);
}

Result<std::vector<FusionProfileDesc>> decode_fusion_profile_catalog_segment(int fd, const std::optional<SegmentRef>& ref,
    CatalogTableKind expected) {
  return decode_catalog_segment_rows<FusionProfileDesc>(fd, ref, expected);
}

}  // namespace zorbet
