// CatalogTables: the in-memory catalog of an open store, one list per
// catalog table, each strictly ascending by its unsigned id, with the
// frame-status index beside the frame rows (see FrameTable).
//
// The catalog load at open installs each list already sorted; between
// commits the file engine's registrations, frame puts and deletes and vector
// puts change the lists through the sorted upserts below. The upserts mark
// nothing dirty: their callers record the changed ids for the next commit.
//
// Owns every row. No locks of its own: a field of the engine's catalog state,
// changed only by the thread holding the engine's write lock.
#pragma once

#include "file/catalog/frame_table.h"
#include "file/catalog/sorted_table.h"
#include "format/catalog_records.h"
#include "format/frame_catalog_segment.h"
#include "format/profile_records.h"
#include "format/vector_records.h"

namespace zorbet {

struct CatalogTables {
  using Collections = SortedTable<CollectionDesc, &CollectionDesc::id>;
  using TextSpaces = SortedTable<TextSpaceDesc, &TextSpaceDesc::id>;
  using Analyzers = SortedTable<AnalyzerDesc, &AnalyzerDesc::id>;
  using FieldSchemas = SortedTable<FieldSchemaDesc, &FieldSchemaDesc::id>;
  using RetrievalProfiles = SortedTable<RetrievalProfileDesc, &RetrievalProfileDesc::id>;
  using EmbeddingSpaces = SortedTable<EmbeddingSpaceDesc, &EmbeddingSpaceDesc::id>;
  using Codecs = SortedTable<CodecDesc, &CodecDesc::id>;
  using Vectors = SortedTable<VectorCatalogEntry, &VectorCatalogEntry::vector_id>;
  using FusionProfiles = SortedTable<FusionProfileDesc, &FusionProfileDesc::id>;

  Collections collections;
  FrameTable frames;  // frame rows and frame stubs
  TextSpaces text_spaces;
  Analyzers analyzers;
  FieldSchemas field_schemas;
  RetrievalProfiles retrieval_profiles;
  EmbeddingSpaces embedding_spaces;
  Codecs codecs;
  Vectors vectors;
  FusionProfiles fusion_profiles;

  // Sorted upserts: a row with an id already present replaces that row,
  // otherwise it is inserted at its sorted place. None reports an error.
  void upsert_collection(CollectionDesc row) { collections.upsert(std::move(row)); }
  // Also sets the frame's stub to the row's status.
  void upsert_frame(const FrameDesc& row) { frames.upsert(row); }
  void upsert_text_space(TextSpaceDesc row) { text_spaces.upsert(std::move(row)); }
  void upsert_analyzer(AnalyzerDesc row) { analyzers.upsert(std::move(row)); }
  void upsert_field_schema(FieldSchemaDesc row) { field_schemas.upsert(std::move(row)); }
  void upsert_retrieval_profile(RetrievalProfileDesc row) { retrieval_profiles.upsert(std::move(row)); }
  void upsert_embedding_space(EmbeddingSpaceDesc row) { embedding_spaces.upsert(std::move(row)); }
  void upsert_codec(CodecDesc row) { codecs.upsert(std::move(row)); }
  void upsert_vector(const VectorCatalogEntry& row) { vectors.upsert(row); }
  void upsert_fusion_profile(FusionProfileDesc row) { fusion_profiles.upsert(std::move(row)); }

  // The live collection with this name, if any (retired rows hold no name).
  const CollectionDesc* find_live_collection(std::string_view name) const;
};

}  // namespace zorbet
