// Every record table of the catalog, through its CatalogTable facts: random
// rows round-trip through its segment encoding, its segments carry its own
// kind and no other table's, and the decoder over the file reads the rows of
// the one segment it is given. The frames are not among them: they are
// written as "ZBF2" segments (frame_catalog_test.cc).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "file/catalog/catalog_io.h"
#include "file/catalog/catalog_table.h"
#include "format/catalog_segment.h"
#include "support/catalog_row_gen.h"
#include "support/load_store_fixture.h"

namespace zorbet {
namespace {

using test::RowGen;

// CatalogTableRows without the frames, as gtest's type list.
template <class... Rows>
auto without_frames(CatalogTableList<Rows...>) -> decltype(std::tuple_cat(
    std::declval<std::conditional_t<std::is_same_v<Rows, FrameDesc>, std::tuple<>, std::tuple<Rows>>>()...));
template <class Tuple>
struct GtestTypes;
template <class... Rows>
struct GtestTypes<std::tuple<Rows...>> {
  using type = ::testing::Types<Rows...>;
};
using RecordTableRows = GtestTypes<decltype(without_frames(CatalogTableRows{}))>::type;

// A random row of each table, and the seed each table's cases start from.
template <class Row>
struct RandomRows;
template <>
struct RandomRows<CollectionDesc> {
  static constexpr uint64_t seed = 1;
  static CollectionDesc make(RowGen& g) { return g.collection(); }
};
template <>
struct RandomRows<TextSpaceDesc> {
  static constexpr uint64_t seed = 2;
  static TextSpaceDesc make(RowGen& g) { return g.text_space(); }
};
template <>
struct RandomRows<AnalyzerDesc> {
  static constexpr uint64_t seed = 3;
  static AnalyzerDesc make(RowGen& g) { return g.analyzer(); }
};
template <>
struct RandomRows<FieldSchemaDesc> {
  static constexpr uint64_t seed = 4;
  static FieldSchemaDesc make(RowGen& g) { return g.field_schema(); }
};
template <>
struct RandomRows<RetrievalProfileDesc> {
  static constexpr uint64_t seed = 5;
  static RetrievalProfileDesc make(RowGen& g) { return g.retrieval_profile(); }
};
template <>
struct RandomRows<EmbeddingSpaceDesc> {
  static constexpr uint64_t seed = 6;
  static EmbeddingSpaceDesc make(RowGen& g) { return g.embedding_space(); }
};
template <>
struct RandomRows<CodecDesc> {
  static constexpr uint64_t seed = 7;
  static CodecDesc make(RowGen& g) { return g.codec(); }
};
template <>
struct RandomRows<VectorCatalogEntry> {
  static constexpr uint64_t seed = 8;
  static VectorCatalogEntry make(RowGen& g) { return g.vector(); }
};
template <>
struct RandomRows<FusionProfileDesc> {
  static constexpr uint64_t seed = 9;
  static FusionProfileDesc make(RowGen& g) { return g.fusion_profile(); }
};

// The kinds of every record table.
template <class... Rows>
std::vector<CatalogTableKind> kinds_of(::testing::Types<Rows...>) {
  return {CatalogTable<Rows>::kind...};
}

template <class Row>
class CatalogRecordTable : public ::testing::Test {};

// Tests are named after the table ("CatalogRecordTable/Codec.…").
struct TableName {
  template <class Row>
  static std::string GetName(int) {
    return std::string(CatalogTable<Row>::name());
  }
};

TYPED_TEST_SUITE(CatalogRecordTable, RecordTableRows, TableName);

TYPED_TEST(CatalogRecordTable, RandomRowsRoundTrip) {
  using Row = TypeParam;
  using Table = CatalogTable<TypeParam>;
  const uint64_t seed = 100 + RandomRows<Row>::seed;
  RowGen gen(seed);
  for (int seg = 0; seg < 20; ++seg) {
    std::vector<Row> rows;
    size_t n = gen.below(12);
    for (size_t i = 0; i < n; ++i) rows.push_back(RandomRows<Row>::make(gen));
    std::optional<SegmentRef> prev;
    if (gen.coin()) prev = gen.segment_ref();
    auto bytes = Table::encode(prev, std::span<const Row>(rows));
    ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
    auto back = Table::decode(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    ASSERT_EQ(back->rows, rows) << "seed " << seed << " segment " << seg;
    auto prev_back = decode_catalog_segment(Table::kind, *bytes);
    ASSERT_TRUE(prev_back.ok());
    EXPECT_EQ(*prev_back, prev);
    // Decoding then encoding again gives the same bytes.
    auto again = Table::encode(prev, std::span<const Row>(back->rows));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *bytes);
  }
}

// A table's segment reads back as its own table and is refused as any
// other, so a reader never takes one table's rows for another's.
TYPED_TEST(CatalogRecordTable, EncoderWritesItsOwnKind) {
  using Table = CatalogTable<TypeParam>;
  const Bytes bytes = Table::encode(std::nullopt, {}).value();
  auto own = decode_catalog_segment(Table::kind, bytes);
  EXPECT_TRUE(own.ok()) << own.error().to_string();
  for (CatalogTableKind other : kinds_of(RecordTableRows{})) {
    if (other == Table::kind) continue;
    SCOPED_TRACE(catalog_table_kind_name(other));
    auto refused = decode_catalog_segment(other, bytes);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Format);
    EXPECT_EQ(refused.error().message(), "catalog table mismatch: expected " +
                                             std::string(catalog_table_kind_name(other)) + ", got " +
                                             std::string(Table::name()));
  }
}

TYPED_TEST(CatalogRecordTable, DecoderReadsTheRowsOfOneSegment) {
  using Row = TypeParam;
  const CatalogTableKind kind = CatalogTable<Row>::kind;
  RowGen gen(200 + RandomRows<Row>::seed);
  test::LoadStore store;
  std::vector<Row> rows;
  for (int i = 0; i < 25; ++i) rows.push_back(RandomRows<Row>::make(gen));
  SegmentRef older = store.put_catalog<Row>(kind, {RandomRows<Row>::make(gen)});
  SegmentRef ref = store.put_catalog<Row>(kind, rows, older);
  auto back = decode_catalog_segment_rows<Row>(store.fd(), ref, kind);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // Only the named segment's rows: the chain is the caller's business.
  EXPECT_EQ(*back, rows);
  auto none = decode_catalog_segment_rows<Row>(-1, std::nullopt, kind);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace zorbet
