// The database layer's view of an engine: the guards of SharedEngine, the
// lookups by name, the frame and vector walks, the statistics counts and the
// committed members of a collection, over staged, committed and deleted rows.
#include <atomic>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "file/engine/api.h"
#include "file/engine/file_engine.h"
#include "retrieval/vector/vector_search.h"
#include "support/frame_store.h"

namespace zorbet {
namespace {

// Every call the database layer makes under the shared lock takes the
// engine as const.
static_assert(std::is_same_v<decltype(&frame_payload), Result<Bytes> (*)(const FileEngine&, uint64_t)>);
static_assert(std::is_same_v<decltype(&frame_full), Result<FrameDesc> (*)(const FileEngine&, uint64_t)>);
static_assert(
    std::is_same_v<decltype(&read_metadata_ref), Result<std::optional<Bytes>> (*)(const FileEngine&, uint64_t)>);
static_assert(std::is_same_v<decltype(&read_vector), Result<ReadVectorResult> (*)(const FileEngine&, uint64_t, bool)>);
static_assert(std::is_same_v<decltype(&ensure_vector_index_loaded), Status (*)(const FileEngine&)>);
static_assert(
    std::is_same_v<decltype(&vector_search), Result<std::vector<VectorHit>> (*)(const FileEngine&, const VectorQuery&,
                                                                                const VectorSearchOptions&)>);
// A read guard dereferences to a const engine and a write guard to a mutable one, so a mutator
// called through a read guard fails to compile.
static_assert(std::is_same_v<decltype(*std::declval<SharedEngine&>().read().value()), const FileEngine&>);
static_assert(std::is_same_v<decltype(*std::declval<SharedEngine&>().write().value()), FileEngine&>);

// The fixture runs over a FrameStore; walk drives for_each_frame, checks that each visited row
// equals what frame_full returns for its id, and returns false from the callback once stop_after
// ids are collected, which ends the walk early.
class CatalogViews : public ::testing::Test {
 protected:
  FileEngine& e() { return store_.e(); }
  uint64_t put(uint32_t collection, const std::optional<Bytes>& metadata = std::nullopt) {
    return store_.put(collection, metadata);
  }
  void commit() { store_.commit(); }
  std::vector<uint64_t> walk(bool active_only, size_t stop_after = SIZE_MAX) {
    std::vector<uint64_t> ids;
    Status s = for_each_frame(
        e(),
        [&](const FrameDesc& row) {
          EXPECT_EQ(frame_full(e(), row.frame_id).value(), row);
          ids.push_back(row.frame_id);
          return ids.size() < stop_after;
        },
        active_only);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return ids;
  }

  test::FrameStore store_;  // collections 1 "a" and 2 "b"
};

// Two read guards are held at once and reach the same engine, and while they are held an exclusive
// try_lock fails; while a write guard is held, a shared attempt fails; once both scopes close the
// lock is free again.
TEST_F(CatalogViews, GuardsShareReadsAndExcludeWrites) {
  SharedEngine& shared = *store_.shared();
  {
    EngineReadGuard one = shared.read().value();
    EngineReadGuard two = shared.read().value();
    EXPECT_EQ(&*one, &*two);
    EXPECT_FALSE(shared.engine_lock().try_lock());
  }
  {
    EngineWriteGuard w = shared.write().value();
    EXPECT_EQ(&*w, &shared.engine());
    std::atomic<bool> got{true};
    // The shared attempt runs on another thread because locking a std::shared_mutex that the
    // calling thread already owns is undefined behaviour.
    std::thread([&] {
      got = shared.engine_lock().try_lock_shared();
      if (got) shared.engine_lock().unlock_shared();
    }).join();
    EXPECT_FALSE(got);
  }
  EXPECT_TRUE(shared.engine_lock().try_lock());
  shared.engine_lock().unlock();
}

// live_collection skips retired rows and, of two live rows with one name, returns the lower id (4
// for "c", 5 for "d"); the newest_ lookups return the highest id of a name, and the producer must
// match whole, so "zorbet-dbx" (id 5) is not taken for "zorbet-db" and "zorbet" matches nothing.
TEST_F(CatalogViews, LookupsByName) {
  CatalogTables& t = e().catalog.tables;
  CollectionDesc retired = test::test_collection(3, "c");
  retired.flags = CollectionDesc::kRetiredFlag;
  t.upsert_collection(retired);
  t.upsert_collection(test::test_collection(4, "c"));
  t.upsert_collection(test::test_collection(5, "d"));
  t.upsert_collection(test::test_collection(6, "d"));
  // Text spaces 1 and 3 are named "t" and space 2 "u", so "t" resolves to 3.
  for (uint32_t id : {1u, 2u, 3u}) t.upsert_text_space(TextSpaceDesc{id, id == 2 ? "u" : "t", 1, 1, 1, 0, 0});
  const auto space = [](uint32_t id, const char* name, const char* producer) {
    EmbeddingSpaceDesc d;
    d.id = id;
    d.name = name;
    d.producer = producer;
    return d;
  };
  t.upsert_embedding_space(space(1, "e", "zorbet-db"));
  t.upsert_embedding_space(space(2, "e", "other"));
  t.upsert_embedding_space(space(3, "e", "zorbet-db"));
  t.upsert_embedding_space(space(4, "f", "zorbet-db"));
  t.upsert_embedding_space(space(5, "e", "zorbet-dbx"));

  struct Case {
    const char* name;
    std::optional<uint32_t> got;
    std::optional<uint32_t> want;
  };
  const auto id_of = [](const auto* row) { return row ? std::optional<uint32_t>(row->id) : std::nullopt; };
  const std::vector<Case> cases = {
      {"live collection a", id_of(live_collection(e(), "a")), 1},
      {"retired row skipped", id_of(live_collection(e(), "c")), 4},
      {"first live row of a name", id_of(live_collection(e(), "d")), 5},
      {"no collection", id_of(live_collection(e(), "z")), std::nullopt},
      {"newest text space", id_of(newest_text_space(e(), "t")), 3},
      {"other text space", id_of(newest_text_space(e(), "u")), 2},
      {"no text space", id_of(newest_text_space(e(), "v")), std::nullopt},
      {"newest of name and producer", id_of(newest_embedding_space(e(), "e", "zorbet-db")), 3},
      {"other producer", id_of(newest_embedding_space(e(), "e", "other")), 2},
      {"producer is matched whole", id_of(newest_embedding_space(e(), "e", "zorbet")), std::nullopt},
      {"no space of name", id_of(newest_embedding_space(e(), "g", "zorbet-db")), std::nullopt},
      {"space by id", id_of(embedding_space_row(e(), 4)), 4},
      {"text space by id", id_of(text_space_row(e(), 9)), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // The row listings include the retired collection row, so all six collections are counted.
  EXPECT_EQ(collection_rows(e()).size(), 6u);
  EXPECT_EQ(text_space_rows(e()).size(), 3u);
  EXPECT_EQ(embedding_space_rows(e()).size(), 5u);
}

// RowCounts holds the total and then the active rows; with f1 deleted there are {4, 3}. Leaving
// out collection 1 (f1, f3) leaves f2 and f4, {2, 2}; leaving out collection 2 (f2, f4) leaves f1
// and f3, {2, 1}, since f1 is deleted; an unknown collection leaves out nothing.
TEST_F(CatalogViews, FrameWalkAndCountsFollowStagedCommittedAndDeleted) {
  EXPECT_EQ(count_frames(e()).value(), (RowCounts{0, 0}));
  // An empty store hands out frame id 1, and after staged puts the next id is one past the last
  // staged frame.
  EXPECT_EQ(next_frame_id(e()), 1u);
  const uint64_t f1 = put(1, Bytes{1});
  const uint64_t f2 = put(2);
  const uint64_t f3 = put(1, Bytes{3});
  EXPECT_EQ(next_frame_id(e()), f3 + 1);
  // Staged rows count at once.
  EXPECT_EQ(count_frames(e()).value(), (RowCounts{3, 3}));
  EXPECT_EQ(count_frames(e(), 1).value(), (RowCounts{1, 1}));
  commit();
  ASSERT_TRUE(delete_frame(e(), f1).ok());
  const uint64_t f4 = put(2, Bytes{4});

  struct Case {
    const char* name;
    std::optional<uint32_t> without;
    RowCounts want;
  };
  for (const Case& c : std::vector<Case>{{"all", std::nullopt, {4, 3}},
                                         {"without collection 1", 1, {2, 2}},
                                         {"without collection 2", 2, {2, 1}},
                                         {"without an unknown collection", 9, {4, 3}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_frames(e(), c.without).value(), c.want);
  }
  // The full walk visits frames in id order, deleted ones included; the active walk skips f1; a
  // stop after two ids ends at f2.
  EXPECT_EQ(walk(false), (std::vector<uint64_t>{f1, f2, f3, f4}));
  EXPECT_EQ(walk(true), (std::vector<uint64_t>{f2, f3, f4}));
  EXPECT_EQ(walk(false, 2), (std::vector<uint64_t>{f1, f2}));
}

// Vector 2 is marked Deleted, so it counts only in the total; the walk visits ids in order,
// deleted ones included, and ends after id 3 because the callback returns false there.
TEST_F(CatalogViews, VectorWalkAndCounts) {
  CatalogTables& t = e().catalog.tables;
  EXPECT_EQ(count_vectors(e()), (RowCounts{0, 0}));
  for (uint64_t id = 1; id <= 4; ++id) {
    VectorCatalogEntry row;
    row.vector_id = id;
    row.frame_id = 10 + id;
    row.status = id == 2 ? VectorStatus::Deleted : VectorStatus::Active;
    t.upsert_vector(row);
  }
  EXPECT_EQ(count_vectors(e()), (RowCounts{4, 3}));
  std::vector<uint64_t> seen;
  for_each_vector(e(), [&](const VectorCatalogEntry& row) {
    seen.push_back(row.vector_id);
    return row.vector_id < 3;
  });
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3}));
}

// committed_members reflects only the committed state: staged puts show up only after a commit,
// and a staged delete keeps f1 listed until the next commit; an unknown collection gives empty
// frame and vector lists.
TEST_F(CatalogViews, CommittedMembersChangeOnlyAtCommit) {
  EXPECT_TRUE(committed_members(e(), 1).frame_ids.empty());
  const uint64_t f1 = put(1);
  const uint64_t f2 = put(2);
  const uint64_t f3 = put(1);
  EXPECT_TRUE(committed_members(e(), 1).frame_ids.empty());
  commit();
  EXPECT_EQ(committed_members(e(), 1).frame_ids, (std::vector<uint64_t>{f1, f3}));
  EXPECT_EQ(committed_members(e(), 2).frame_ids, (std::vector<uint64_t>{f2}));
  ASSERT_TRUE(delete_frame(e(), f1).ok());
  EXPECT_EQ(committed_members(e(), 1).frame_ids, (std::vector<uint64_t>{f1, f3}));
  commit();
  EXPECT_EQ(committed_members(e(), 1).frame_ids, (std::vector<uint64_t>{f3}));
  EXPECT_TRUE(committed_members(e(), 7).frame_ids.empty());
  EXPECT_TRUE(committed_members(e(), 7).vector_ids.empty());
}

// A fresh store reports 4096 as the maximum dimension and the store's own path, and reads back the
// durability just set.
TEST_F(CatalogViews, EngineValues) {
  EXPECT_EQ(contract_max_dim(e()), 4096u);
  EXPECT_EQ(store_path(e()), store_.path());
  set_durability(e(), Durability::SyncAll);
  EXPECT_EQ(durability(e()), Durability::SyncAll);
  EXPECT_TRUE(check_mutable(e()).ok());
}

}  // namespace
}  // namespace zorbet
