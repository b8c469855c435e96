// CatalogTables: the in-memory catalog of an open store, one list per
// catalog table, each strictly ascending by its unsigned id, with the
// frame-status index beside the frame rows (see FrameTable).
//
// The row types, their ids and their list types come from the CatalogTable
// facts (catalog_table.h). The catalog load at open installs each list
// already sorted; between commits the file engine's registrations, frame
// puts and deletes and vector puts change the lists through the sorted
// upserts below. The upserts mark nothing dirty: their callers record the
// changed ids for the next commit.
//
// Owns every row. No locks of its own: a field of the engine's catalog state,
// changed only by the thread holding the engine's write lock.
#pragma once

#include <string_view>
#include <tuple>
#include <utility>

#include "file/catalog/catalog_table.h"

namespace zorbet {

struct CatalogTables {
  template <class Row>
  using TableOf = typename CatalogTable<Row>::Table;

  using Collections = TableOf<CollectionDesc>;
  using TextSpaces = TableOf<TextSpaceDesc>;
  using Analyzers = TableOf<AnalyzerDesc>;
  using FieldSchemas = TableOf<FieldSchemaDesc>;
  using RetrievalProfiles = TableOf<RetrievalProfileDesc>;
  using EmbeddingSpaces = TableOf<EmbeddingSpaceDesc>;
  using Codecs = TableOf<CodecDesc>;
  using Vectors = TableOf<VectorCatalogEntry>;
  using FusionProfiles = TableOf<FusionProfileDesc>;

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

  // Every table, in the order of CatalogTableRows.
  auto members() {
    return std::tie(collections, frames, text_spaces, analyzers, field_schemas, retrieval_profiles, embedding_spaces,
                    codecs, vectors, fusion_profiles);
  }
  auto members() const {
    return std::tie(collections, frames, text_spaces, analyzers, field_schemas, retrieval_profiles, embedding_spaces,
                    codecs, vectors, fusion_profiles);
  }

  // The table of a row type, for folds over CatalogTableRows.
  template <class Row>
  TableOf<Row>& table() {
    return std::get<TableOf<Row>&>(members());
  }
  template <class Row>
  const TableOf<Row>& table() const {
    return std::get<const TableOf<Row>&>(members());
  }

  // Sorted upsert: a row with an id already present replaces that row,
  // otherwise it is inserted at its sorted place (a frame row also sets the
  // frame's stub to its status). Reports no error.
  template <class Row>
  void upsert(Row row) {
    table<Row>().upsert(std::move(row));
  }
  void upsert_collection(CollectionDesc row) { upsert(std::move(row)); }
  void upsert_frame(const FrameDesc& row) { upsert(row); }
  void upsert_text_space(TextSpaceDesc row) { upsert(std::move(row)); }
  void upsert_analyzer(AnalyzerDesc row) { upsert(std::move(row)); }
  void upsert_field_schema(FieldSchemaDesc row) { upsert(std::move(row)); }
  void upsert_retrieval_profile(RetrievalProfileDesc row) { upsert(std::move(row)); }
  void upsert_embedding_space(EmbeddingSpaceDesc row) { upsert(std::move(row)); }
  void upsert_codec(CodecDesc row) { upsert(std::move(row)); }
  void upsert_vector(const VectorCatalogEntry& row) { upsert(row); }
  void upsert_fusion_profile(FusionProfileDesc row) { upsert(std::move(row)); }

  // The live collection with this name, if any (retired rows hold no name).
  const CollectionDesc* find_live_collection(std::string_view name) const;
};

}  // namespace zorbet
