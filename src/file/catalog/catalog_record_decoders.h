// The named record decoders of the descriptor tables: each reads the one
// catalog segment `ref` names from the store file and returns its rows in
// record order (no rows, and no read, when `ref` is absent). They bind a row
// type to decode_catalog_segment_rows; the checks and messages are those of
// the catalog framing, and read errors come back unchanged.
//
// They read through the caller's descriptor, which the caller must hold
// alone for the duration (at open nothing else uses it; afterwards the
// engine's fd mutex is held).
#pragma once

#include <optional>
#include <vector>

#include "base/result.h"
#include "format/segment_ref.h"
#include "format/catalog_segment.h"
#include "format/catalog_records.h"
#include "format/profile_records.h"
#include "format/vector_records.h"

namespace zorbet {

Result<std::vector<CollectionDesc>> decode_collection_catalog_segment(int fd, const std::optional<SegmentRef>& ref,
                                                                      CatalogTableKind expected);
Result<std::vector<TextSpaceDesc>> decode_text_space_catalog_segment(int fd, const std::optional<SegmentRef>& ref,
                                                                     CatalogTableKind expected);
Result<std::vector<AnalyzerDesc>> decode_analyzer_catalog_segment(int fd, const std::optional<SegmentRef>& ref,
                                                                  CatalogTableKind expected);
Result<std::vector<FieldSchemaDesc>> decode_field_schema_catalog_segment(int fd,
                                                                         const std::optional<SegmentRef>& ref,
                                                                         CatalogTableKind expected);
Result<std::vector<RetrievalProfileDesc>> decode_retrieval_profile_catalog_segment(
    int fd, const std::optional<SegmentRef>& ref, CatalogTableKind expected);
Result<std::vector<EmbeddingSpaceDesc>> decode_embedding_space_catalog_segment(
    int fd, const std::optional<SegmentRef>& ref, CatalogTableKind expected);
Result<std::vector<CodecDesc>> decode_codec_catalog_segment(int fd, const std::optional<SegmentRef>& ref,
                                                            CatalogTableKind expected);
Result<std::vector<VectorCatalogEntry>> decode_vector_catalog_segment(int fd, const std::optional<SegmentRef>& ref,
                                                                      CatalogTableKind expected);
Result<std::vector<FusionProfileDesc>> decode_fusion_profile_catalog_segment(int fd,
                                                                             const std::optional<SegmentRef>& ref,
                                                                             CatalogTableKind expected);

}  // namespace zorbet
