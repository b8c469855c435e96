/*
 * Tests how DbCatalog lists and finds its spaces and collections. space_rows merges the
 * vector_spaces and text_spaces maps into one list of rows sorted by name as unsigned bytes, and
 * flags a name that begins with "~auto/" as automatic. space looks up a single name and prefers
 * the vector entry when both maps hold it. collection_rows pairs each collection name with its id.
 */
#include "db/db_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zorbet::db {
namespace {

// Only the dimension of this entry reaches a row or a lookup result, so the codec and the count
// given to Planned are never compared by these tests.
VectorSpaceEntry planned(uint32_t dim) {
  return VectorSpaceEntry{VectorSpaceEntry::Planned{Codec::qam(), 50000}, dim, Metric::Cosine};
}
VectorSpaceEntry registered(uint32_t id, uint32_t dim) {
  return VectorSpaceEntry{VectorSpaceEntry::Registered{id}, dim, Metric::Dot};
}

// The text space's id (3 here) appears in no row, so a text row carries only its name, its kind
// and a false automatic flag.
TEST(DbCatalog, SpacesAreListedInByteOrderWithTheirAutoFlag) {
  DbCatalog catalog;
  catalog.vector_spaces.emplace("b", registered(1, 64));
  catalog.vector_spaces.emplace("~auto/docs/emb", planned(128));
  catalog.text_spaces.emplace("a", 3);
  EXPECT_EQ(catalog.space_rows(), (std::vector<SpaceRow>{{"a", SpaceKind::text(), false},
                                                         {"b", SpaceKind::vector(64), false},
                                                         {"~auto/docs/emb", SpaceKind::vector(128), true}}));
}

TEST(DbCatalog, SortComparesUnsignedBytesAndPutsAPrefixFirst) {
  DbCatalog catalog;
  // The names go in out of order, so the expected order below can only come from the sort and not
  // from insertion.
  const std::vector<std::string> names = {"\xC3\xA9", "~auto", "~auto/", "ab", "a", "Z", "~auto/x"};
  for (size_t i = 0; i < names.size(); ++i) catalog.text_spaces.emplace(names[i], static_cast<uint32_t>(i));
  std::vector<std::string> got;
  std::vector<bool> automatic;
  for (const SpaceRow& row : catalog.space_rows()) {
    got.push_back(row.name);
    automatic.push_back(row.automatic);
  }
  // 'Z' < 'a' < '~' < 0xC3 as unsigned bytes.
  EXPECT_EQ(got, (std::vector<std::string>{"Z", "a", "ab", "~auto", "~auto/", "~auto/x", "\xC3\xA9"}));
  // Only "~auto/" and "~auto/x" are flagged: "~auto" without the slash is not, so the flag needs
  // the full prefix including the slash.
  EXPECT_EQ(automatic, (std::vector<bool>{false, false, false, false, true, true, false}));
}

// A name held in both maps yields two rows, and the vector row comes first; space() then resolves
// that name to the vector space alone.
TEST(DbCatalog, OneNameInBothMapsListsTheVectorSpaceFirst) {
  DbCatalog catalog;
  catalog.text_spaces.emplace("same", 1);
  catalog.vector_spaces.emplace("same", planned(64));
  const std::vector<SpaceRow> rows = catalog.space_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].kind.is_vector());
  EXPECT_TRUE(rows[1].kind.is_text());
  EXPECT_EQ(catalog.space("same"), (Space{"same", SpaceKind::vector(64)}));
}

TEST(DbCatalog, SpaceFindsPlannedAndRegisteredVectorSpacesAndTextSpaces) {
  DbCatalog catalog;
  catalog.vector_spaces.emplace("planned", planned(256));
  catalog.vector_spaces.emplace("registered", registered(4, 64));
  catalog.text_spaces.emplace("text", 2);
  EXPECT_EQ(catalog.space("planned"), (Space{"planned", SpaceKind::vector(256)}));
  EXPECT_EQ(catalog.space("registered"), (Space{"registered", SpaceKind::vector(64)}));
  EXPECT_EQ(catalog.space("text"), (Space{"text", SpaceKind::text()}));
  EXPECT_FALSE(catalog.space("missing").has_value());
  EXPECT_TRUE(DbCatalog().space_rows().empty());
}

// The order of collection_rows is not pinned down here, so the rows are sorted before they are
// compared. An entry with no field bindings and no schema is listed the same as one that has both.
TEST(DbCatalog, CollectionRowsNameEveryCollectionWithItsId) {
  DbCatalog catalog;
  EXPECT_TRUE(catalog.collection_rows().empty());
  catalog.collections.emplace("docs", CollectionEntry{7, std::nullopt, std::nullopt});
  catalog.collections.emplace("news", CollectionEntry{9, std::vector<FieldBinding>{}, SchemaDoc{}});
  std::vector<std::pair<std::string, uint32_t>> rows = catalog.collection_rows();
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, uint32_t>>{{"docs", 7}, {"news", 9}}));
}

}  // namespace
}  // namespace zorbet::db
