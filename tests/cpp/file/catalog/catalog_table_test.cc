// The CatalogTable facts agree with one another: a row written by a fold
// over the tables, each through its own encoder, segment type and root slot,
// comes back from the catalog load in its own table.
#include "file/catalog/catalog_table.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "file/catalog/catalog_load.h"
#include "file/catalog/catalog_tables.h"
#include "file/catalog/segment_registry.h"
#include "support/load_store_fixture.h"

namespace zorbet {
namespace {

// A row of table T whose id is `id`, everything else at its default.
template <class T>
typename T::Row row_with_id(uint64_t id) {
  typename T::Row row{};
  row.*T::id_member = static_cast<typename T::Id>(id);
  return row;
}

// Appends one segment of table T holding `rows`, linked to the table's root
// in `body`, and makes it the root.
template <class T>
void write_table(test::LoadStore& store, TocFooterBody& body, const std::vector<typename T::Row>& rows) {
  auto payload = T::encode(T::root(body), rows);
  ASSERT_TRUE(payload.ok()) << payload.error().to_string();
  T::root(body) = store.put(T::segment_type, *payload, static_cast<uint32_t>(rows.size()));
}

TEST(CatalogTableFacts, EveryTableWrittenThroughItsFactsLoadsBackIntoItsOwnTable) {
  test::LoadStore store;
  TocFooterBody body;
  // Two commits per table: ids 1 and 2, then 2 again and 3.
  for (uint64_t first : {1, 2}) {
    ASSERT_TRUE(for_each_catalog_table([&]<class T>() -> Status {
                  write_table<T>(store, body, {row_with_id<T>(first), row_with_id<T>(first + 1)});
                  return ok_status();
                }).ok());
    using Registry = CatalogTable<SegmentCatalogEntry>;
    write_table<Registry>(store, body, {row_with_id<Registry>(first), row_with_id<Registry>(first + 1)});
  }

  auto snap = load_catalog_snapshot(store.fd(), body);
  ASSERT_TRUE(snap.ok()) << snap.error().to_string();
  ASSERT_TRUE(for_each_catalog_table([&]<class T>() -> Status {
                SCOPED_TRACE(T::name());
                const auto& table = snap->tables.template table<typename T::Row>();
                std::vector<uint64_t> ids;
                for (const auto& row : table.rows()) ids.push_back(T::Table::id_of(row));
                EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));
                return ok_status();
              }).ok());

  auto registry = load_segment_registry(store.fd(), body);
  ASSERT_TRUE(registry.ok()) << registry.error().to_string();
  ASSERT_EQ(registry->size(), 3u);
  EXPECT_EQ((*registry)[2].segment_id, 3u);
}

TEST(CatalogTableFacts, SegmentTypeOfEachKind) {
  const std::pair<CatalogTableKind, std::optional<SegmentType>> cases[] = {
      {CatalogTableKind::Segment, SegmentType::SegmentRegistry},
      {CatalogTableKind::Collection, SegmentType::CollectionCatalog},
      {CatalogTableKind::Frame, SegmentType::FrameCatalog},
      {CatalogTableKind::TextSpace, SegmentType::TextSpaceCatalog},
      {CatalogTableKind::Analyzer, SegmentType::AnalyzerCatalog},
      {CatalogTableKind::FieldSchema, SegmentType::FieldSchemaCatalog},
      {CatalogTableKind::RetrievalProfile, SegmentType::RetrievalProfileCatalog},
      {CatalogTableKind::EmbeddingSpace, SegmentType::EmbeddingSpaceCatalog},
      {CatalogTableKind::Codec, SegmentType::CodecCatalog},
      {CatalogTableKind::Vector, SegmentType::VectorCatalog},
      {CatalogTableKind::IdAllocator, std::nullopt},
      {CatalogTableKind::FusionProfile, SegmentType::FusionProfileCatalog},
  };
  for (const auto& [kind, type] : cases) EXPECT_EQ(catalog_segment_type(kind), type) << catalog_table_kind_name(kind);
}

}  // namespace
}  // namespace zorbet
