// What one commit appends, by what was staged: the segments in file order
// with increasing ids, the footer slots that move (and those that do not),
// the registry delta, and the caches the refresh installs. One table; each
// case stages on a store whose previous commit made collection "a" with one
// frame.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/catalog/catalog_table.h"
#include "file/engine/commit.h"
#include "file/engine/registration.h"
#include "file/store/segment_header.h"
#include "support/commit_store.h"

namespace zorbet {
namespace {

using test::CommitStore;
using T = SegmentType;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Written {
  SegmentType type;
  uint64_t id;
  uint64_t offset;
};

// The segments between `from` and `to` in the file, in file order.
std::vector<Written> segments_between(const std::string& path, uint64_t from, uint64_t to) {
  const Bytes file = test::read_file(path);
  std::vector<Written> out;
  uint64_t at = from;
  while (at < to) {
    std::span<const uint8_t, kSegmentHeaderLen> head(file.data() + at, kSegmentHeaderLen);
    auto header = SegmentHeader::decode(head);
    if (!header.ok()) {
      ADD_FAILURE() << "no segment header at " << at << ": " << header.error().to_string();
      break;
    }
    out.push_back(Written{header->segment_type, header->segment_id, at});
    at += kSegmentHeaderLen + header->payload_length;
  }
  EXPECT_EQ(at, to);
  return out;
}

std::string names(const std::vector<SegmentType>& types) {
  std::string s;
  for (SegmentType t : types) s += std::string(segment_type_name(t)) + " ";
  return s;
}

struct Case {
  const char* name;
  std::function<void(CommitStore&, uint32_t collection)> stage;
  std::vector<SegmentType> segments;
  // Footer root slots that move; every other slot keeps its root.
  std::set<size_t> moved_slots;
  // Collections whose filter root moves.
  std::set<std::string> filtered;
};

TEST(CommitWriters, SegmentsSlotsAndRegistryByWhatWasStaged) {
  const std::vector<Case> cases = {
      {"one frame into an existing collection",
       [](CommitStore& s, uint32_t a) { s.put(a, bytes_of("x")); },
       {T::Payload, T::FrameCatalog, T::CollectionFilter, T::TimeIndex, T::SegmentRegistry},
       {0, 2},
       {"a"}},
      {"one frame with metadata",
       [](CommitStore& s, uint32_t a) { s.put(a, bytes_of("x"), bytes_of("key")); },
       {T::Payload, T::Metadata, T::FrameCatalog, T::CollectionFilter, T::TimeIndex, T::SegmentRegistry},
       {0, 2},
       {"a"}},
      {"only an analyzer",
       [](CommitStore& s, uint32_t) {
         std::unique_lock<ReadMostlyMutex> lock(s.shared().engine_lock());
         ASSERT_TRUE(register_analyzer(s.e(), AnalyzerDesc{}).ok());
       },
       {T::AnalyzerCatalog, T::SegmentRegistry},
       {0, 4},
       {}},
      {"only a new collection",
       [](CommitStore& s, uint32_t) { s.collection("b"); },
       {T::CollectionCatalog, T::SegmentRegistry},
       {0, 1},
       {}},
      {"only a delete",
       [](CommitStore& s, uint32_t) { s.remove(s.e().catalog.tables.frames.rows()[0].frame_id); },
       {T::FrameCatalog, T::CollectionFilter, T::TimeIndex, T::SegmentRegistry},
       {0, 2},
       {"a"}},
      {"frames in two collections, one new",
       [](CommitStore& s, uint32_t a) {
         const uint32_t b = s.collection("b");
         s.put(b, bytes_of("into b"));
         s.put(a, bytes_of("into a"));
       },
       {T::Payload, T::CollectionCatalog, T::FrameCatalog, T::CollectionFilter, T::CollectionFilter, T::TimeIndex,
        T::SegmentRegistry},
       {0, 1, 2},
       {"a", "b"}},
      {"a dirty id without a row: an empty delta",
       [](CommitStore& s, uint32_t) {
         std::unique_lock<ReadMostlyMutex> lock(s.shared().engine_lock());
         s.e().staging.dirty_field_schema_ids.insert(99);
         s.e().staging.dirty = true;
       },
       {T::FieldSchemaCatalog, T::SegmentRegistry},
       {0, 5},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitStore store;
    const uint32_t a = store.collection("a");
    store.put(a, bytes_of("base"));
    ASSERT_TRUE(store.commit().ok());
    const TocFooterBody before = store.e().io.footer.body;
    const uint64_t start = test::read_file(store.path()).size();
    c.stage(store, a);
    auto result = store.commit();
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    const TocFooterBody& after = store.e().io.footer.body;
    EXPECT_EQ(after.generation, before.generation + 1);

    const std::vector<Written> written = segments_between(store.path(), start, store.e().io.header.footer_offset);
    std::vector<SegmentType> types;
    for (const Written& w : written) types.push_back(w.type);
    EXPECT_EQ(types, c.segments) << names(types);
    for (size_t i = 1; i < written.size(); ++i) EXPECT_LT(written[i - 1].id, written[i].id);
    ASSERT_FALSE(written.empty());

    // Each moved slot names this commit's segment of its table; the rest
    // keep their roots.
    for (size_t slot = 0; slot < kCatalogRootSlots; ++slot) {
      if (!c.moved_slots.count(slot)) {
        EXPECT_EQ(after.catalog_roots[slot], before.catalog_roots[slot]) << "slot " << slot;
        continue;
      }
      ASSERT_TRUE(after.catalog_roots[slot].has_value()) << "slot " << slot;
      auto named = std::find_if(written.begin(), written.end(),
                                [&](const Written& w) { return w.id == after.catalog_roots[slot]->segment_id; });
      ASSERT_NE(named, written.end()) << "slot " << slot;
      EXPECT_EQ(named->offset, after.catalog_roots[slot]->offset);
    }
    for (const CollectionFilterRoot& root : after.collection_filter_roots) {
      const std::string name = store.e().catalog.tables.collections.find(root.collection_id)->name;
      auto old = std::find_if(before.collection_filter_roots.begin(), before.collection_filter_roots.end(),
                              [&](const CollectionFilterRoot& r) { return r.collection_id == root.collection_id; });
      const bool moved = old == before.collection_filter_roots.end() || !(old->filter_root == root.filter_root);
      EXPECT_EQ(moved, c.filtered.count(name) == 1) << name;
      EXPECT_EQ(root.filter_root, root.filter_root_copy);
    }
    // The id counters cover the registry segment's own id.
    EXPECT_GT(after.id_allocator.counter(IdSpace::Segment), written.back().id);

    // The registry delta: every segment of the commit but itself, ascending.
    ASSERT_EQ(written.back().type, T::SegmentRegistry);
    const Bytes file = test::read_file(store.path());
    const SegmentRef& registry_root = *after.catalog_roots[0];
    ByteSpan payload(file.data() + registry_root.offset + kSegmentHeaderLen, registry_root.length - kSegmentHeaderLen);
    auto rows = CatalogTable<SegmentCatalogEntry>::decode(payload);
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    std::vector<uint64_t> listed, expected;
    for (const SegmentCatalogEntry& e : rows->rows) listed.push_back(e.segment_id);
    for (size_t i = 0; i + 1 < written.size(); ++i) expected.push_back(written[i].id);
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(rows->previous_root, before.catalog_roots[0]);
  }
}

// A delete leaves the filter, the time index and the refreshed caches
// without the frame; frames created at the same second are ordered by id.
TEST(CommitWriters, DeletesAndTimeTiesInTheRefreshedCaches) {
  CommitStore store;
  const uint32_t a = store.collection("a");
  const uint64_t late = store.put(a, bytes_of("late"), std::nullopt, 2000);
  const uint64_t tie_first = store.put(a, bytes_of("tie 1"), std::nullopt, 1000);
  const uint64_t tie_second = store.put(a, bytes_of("tie 2"), std::nullopt, 1000);
  const uint64_t early = store.put(a, bytes_of("early"), std::nullopt, 500);
  ASSERT_TRUE(store.commit().ok());
  auto order = [&] {
    std::vector<uint64_t> ids;
    for (const TimeIndexEntry& t : store.e().caches.time_index) ids.push_back(t.frame_id);
    return ids;
  };
  EXPECT_EQ(order(), (std::vector<uint64_t>{early, tie_first, tie_second, late}));

  store.remove(tie_first);
  // Until the commit the caches show the committed state.
  EXPECT_EQ(order().size(), 4u);
  ASSERT_TRUE(store.commit().ok());
  EXPECT_EQ(order(), (std::vector<uint64_t>{early, tie_second, late}));
  EXPECT_EQ(store.e().caches.collection_filters[a].frame_ids, (std::vector<uint64_t>{late, tie_second, early}));

  // A reopen loads the same.
  store.reopen();
  EXPECT_EQ(order(), (std::vector<uint64_t>{early, tie_second, late}));
  EXPECT_EQ(store.e().caches.collection_filters[a].frame_ids, (std::vector<uint64_t>{late, tie_second, early}));
}

}  // namespace
}  // namespace zorbet
