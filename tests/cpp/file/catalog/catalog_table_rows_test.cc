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

// RowGen's maker of each table's random rows.
constexpr auto kRandomRow = std::make_tuple(&RowGen::collection, &RowGen::text_space, &RowGen::analyzer,
                                            &RowGen::field_schema, &RowGen::retrieval_profile, &RowGen::embedding_space,
                                            &RowGen::codec, &RowGen::vector, &RowGen::fusion_profile);
template <class Row>
Row random_row(RowGen& gen) {
  return (gen.*std::get<Row (RowGen::*)()>(kRandomRow))();
}

// The table's place among the record tables, from 1: each table's cases
// draw their rows from seeds of their own.
template <class Row, class... Rows>
constexpr uint64_t place_of(::testing::Types<Rows...>) {
  uint64_t place = 0;
  uint64_t i = 0;
  (void)((++i, std::is_same_v<Row, Rows> ? (place = i, true) : false) || ...);
  return place;
}
template <class Row>
constexpr uint64_t kPlace = place_of<Row>(RecordTableRows{});
static_assert(kPlace<CollectionDesc> == 1 && kPlace<FusionProfileDesc> == 9);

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
  const uint64_t seed = 100 + kPlace<Row>;
  RowGen gen(seed);
  for (int seg = 0; seg < 20; ++seg) {
    std::vector<Row> rows;
    size_t n = gen.below(12);
    for (size_t i = 0; i < n; ++i) rows.push_back(random_row<Row>(gen));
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
  RowGen gen(200 + kPlace<Row>);
  test::LoadStore store;
  std::vector<Row> rows;
  for (int i = 0; i < 25; ++i) rows.push_back(random_row<Row>(gen));
  SegmentRef older = store.put_catalog<Row>(kind, {random_row<Row>(gen)});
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
