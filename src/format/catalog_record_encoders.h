// The named catalog segment encoders of the descriptor tables. Each takes the
// rows in the order they are to be stored and the table's previous root, and
// returns a complete catalog segment payload (the *_records forms return the
// head and records only, without the previous-root block). They only bind a
// row type to its table kind; the framing is in catalog_segment.h.
//
// Pure; safe on any thread.
#pragma once

#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/result.h"
#include "format/segment_ref.h"
#include "format/catalog_segment.h"
#include "format/catalog_records.h"
#include "format/profile_records.h"
#include "format/vector_records.h"

namespace zorbet {

Result<Bytes> encode_collection_catalog_records(std::span<const CollectionDesc> rows);
Result<Bytes> encode_text_space_catalog_records(std::span<const TextSpaceDesc> rows);
Result<Bytes> encode_analyzer_catalog_records(std::span<const AnalyzerDesc> rows);
Result<Bytes> encode_field_schema_catalog_records(std::span<const FieldSchemaDesc> rows);
Result<Bytes> encode_retrieval_profile_catalog_records(std::span<const RetrievalProfileDesc> rows);
Result<Bytes> encode_embedding_space_catalog_records(std::span<const EmbeddingSpaceDesc> rows);
Result<Bytes> encode_codec_catalog_records(std::span<const CodecDesc> rows);
Result<Bytes> encode_vector_catalog_records(std::span<const VectorCatalogEntry> rows);
Result<Bytes> encode_fusion_profile_catalog_records(std::span<const FusionProfileDesc> rows);

Result<Bytes> encode_collection_catalog_segment(std::span<const CollectionDesc> rows,
                                                const std::optional<SegmentRef>& previous_root);
Result<Bytes> encode_text_space_catalog_segment(std::span<const TextSpaceDesc> rows,
                                                const std::optional<SegmentRef>& previous_root);
Result<Bytes> encode_analyzer_catalog_segment(std::span<const AnalyzerDesc> rows,
                                              const std::optional<SegmentRef>& previous_root);
Result<Bytes> encode_field_schema_catalog_segment(std::span<const FieldSchemaDesc> rows,
                                                  const std::optional<SegmentRef>& previous_root);
Result<Bytes> encode_retrieval_profile_catalog_segment(std::span<const RetrievalProfileDesc> rows,
                                                       const std::optional<SegmentRef>& previous_root);
Result<Bytes> encode_embedding_space_catalog_segment(std::span<const EmbeddingSpaceDesc> rows,
                                                     const std::optional<SegmentRef>& previous_root);
Result<Bytes> encode_codec_catalog_segment(std::span<const CodecDesc> rows,
                                           const std::optional<SegmentRef>& previous_root);
Result<Bytes> encode_vector_catalog_segment(std::span<const VectorCatalogEntry> rows,
                                            const std::optional<SegmentRef>& previous_root);
Result<Bytes> encode_fusion_profile_catalog_segment(std::span<const FusionProfileDesc> rows,
                                                    const std::optional<SegmentRef>& previous_root);

}  // namespace zorbet
