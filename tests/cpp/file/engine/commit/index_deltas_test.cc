// The time index and collection filters a commit derives in step with the
// committed ones must be exactly what a rebuild from the catalog gives: the
// merge of a delta (as pieces and applied in place) against a plain sort,
// random engine histories with failed commits and staging inside the sync
// window against a rebuild after every commit and reopen, and the open's
// check of stored indexes that do not match the catalog.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/engine/commit.h"
#include "file/engine/commit/index_deltas.h"
#include "file/engine/commit/index_writers.h"
#include "file/engine/frame_ops.h"
#include "file/engine/lifecycle.h"
#include "file/engine/open_registry.h"
#include "file/engine/registration.h"
#include "file/engine/vector_ops.h"
#include "support/fault_layer.h"
#include "support/store_fixture.h"
#include "support/test_codec.h"
#include "testkit/test_commit.h"

namespace zorbet {
namespace {

using test::Fault;
using test::FaultLayer;
using test::kSyncCalls;
using test::kWriteCalls;

bool by_key(const TimeIndexEntry& a, const TimeIndexEntry& b) {
  return a.created_at != b.created_at ? a.created_at < b.created_at : a.frame_id < b.frame_id;
}

std::vector<TimeIndexEntry> concat(const std::vector<std::span<const TimeIndexEntry>>& pieces) {
  std::vector<TimeIndexEntry> out;
  for (auto piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// Random committed indexes and deltas (drops, new frames anywhere in time,
// changed entries under a dropped key): the pieces and the in-place apply
// both give the sorted result.
TEST(TimeIndexDeltaMerge, PiecesAndInPlaceApplyMatchASort) {
  std::mt19937_64 rng(11);
  for (int iter = 0; iter < 400; ++iter) {
    SCOPED_TRACE(iter);
    const int committed_count = static_cast<int>(rng() % 12);
    std::vector<TimeIndexEntry> committed;
    uint64_t next_id = 1;
    for (int i = 0; i < committed_count; ++i) {
      committed.push_back(TimeIndexEntry{next_id++, static_cast<int64_t>(rng() % 8), 0, 1});
    }
    std::sort(committed.begin(), committed.end(), by_key);
    TimeIndexDelta delta;
    std::vector<TimeIndexEntry> expect;
    for (const TimeIndexEntry& e : committed) {
      switch (rng() % 4) {
        case 0:  // dropped
          delta.removed.push_back(e);
          break;
        case 1: {  // changed under the same key
          delta.removed.push_back(e);
          TimeIndexEntry changed = e;
          changed.updated_at = e.updated_at + 5;
          changed.collection_id = 2;
          delta.added.push_back(changed);
          expect.push_back(changed);
          break;
        }
        default: expect.push_back(e);
      }
    }
    for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i) {
      const TimeIndexEntry e{next_id++, static_cast<int64_t>(rng() % 10), 1, 3};
      delta.added.push_back(e);
      expect.push_back(e);
    }
    std::sort(delta.removed.begin(), delta.removed.end(), by_key);
    std::sort(delta.added.begin(), delta.added.end(), by_key);
    std::sort(expect.begin(), expect.end(), by_key);

    EXPECT_EQ(concat(time_index_pieces(committed, delta)), expect);
    std::vector<TimeIndexEntry> applied = committed;
    apply_time_index_delta(applied, delta);
    EXPECT_EQ(applied, expect);
    // Taking the delta's values gives the same (an empty index included).
    std::vector<TimeIndexEntry> taken = committed;
    TimeIndexDelta moved = delta;
    apply_time_index_delta(taken, std::move(moved));
    EXPECT_EQ(taken, expect);
  }
}

// Both forms of the lists' apply, on empty and non-empty lists: the same
// lists, each ascending.
TEST(CollectionFilterDeltaApply, TakingTheDeltaGivesWhatCopyingGives) {
  const struct {
    const char* name;
    CollectionFilter base;
    CollectionFilterDelta delta;
    CollectionFilter want;
  } cases[] = {
      {"empty lists, ids added", {}, {{}, {1, 2, 3}, {}, {7}}, {{1, 2, 3}, {7}}},
      {"appended above", {{1, 2}, {5}}, {{}, {3, 4}, {}, {6}}, {{1, 2, 3, 4}, {5, 6}}},
      {"dropped and re-added", {{1, 2, 3}, {5, 6}}, {{2}, {2}, {5, 6}, {6}}, {{1, 2, 3}, {6}}},
      {"dropped only", {{1, 2, 3}, {}}, {{1, 3}, {}, {}, {}}, {{2}, {}}},
      {"added below", {{5, 9}, {}}, {{}, {1, 7}, {}, {}}, {{1, 5, 7, 9}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CollectionFilter copied = c.base;
    apply_collection_filter_delta(copied, c.delta);
    CollectionFilter taken = c.base;
    CollectionFilterDelta moved = c.delta;
    apply_collection_filter_delta(taken, std::move(moved));
    EXPECT_EQ(copied.frame_ids, c.want.frame_ids);
    EXPECT_EQ(copied.vector_ids, c.want.vector_ids);
    EXPECT_EQ(taken.frame_ids, c.want.frame_ids);
    EXPECT_EQ(taken.vector_ids, c.want.vector_ids);
  }
}

// ------------------------------------------------------------ engine runs

// What a rebuild from the catalog gives.
std::vector<TimeIndexEntry> rebuilt_time_index(const FrameTable& frames) {
  std::vector<TimeIndexEntry> rows = active_time_index_rows(frames);
  sort_time_index_rows(rows);
  return rows;
}

// Lists by collection, collections without live rows left out.
std::map<uint32_t, CollectionFilter> nonempty(const std::unordered_map<uint32_t, CollectionFilter>& filters) {
  std::map<uint32_t, CollectionFilter> out;
  for (const auto& [c, lists] : filters) {
    if (!lists.frame_ids.empty() || !lists.vector_ids.empty()) out.emplace(c, lists);
  }
  return out;
}

std::map<uint32_t, CollectionFilter> rebuilt_filters(const CatalogTables& tables) {
  std::vector<uint32_t> ids;
  for (const FrameRow& f : tables.frames.rows()) ids.push_back(f.collection_id);
  for (const VectorCatalogEntry& v : tables.vectors.rows()) ids.push_back(v.collection_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return nonempty(build_collection_filters(tables, ids));
}

// With nothing staged: the engine's caches are what a rebuild gives, and
// both are known to be so.
void expect_in_step(FileEngine& e, const std::string& when) {
  SCOPED_TRACE(when);
  EXPECT_TRUE(e.caches.time_index_in_step);
  EXPECT_TRUE(e.caches.collection_filters_out_of_step.empty());
  EXPECT_EQ(e.caches.time_index, rebuilt_time_index(e.catalog.tables.frames));
  EXPECT_EQ(nonempty(e.caches.collection_filters), rebuilt_filters(e.catalog.tables));
}

constexpr uint32_t kDim = 4;
constexpr int64_t kT0 = 1700000000;

class RandomStore {
 public:
  RandomStore() : path_(dir_.path("s.zbs")) {
    test::create_store(path_);
    reopen();
    auto lock = locked();
    for (const char* name : {"a", "b", "c"}) collections_.push_back(create_collection(e(), name).value());
    const uint32_t codec = register_codec(e(), test::TestCodecParams::raw(kDim)).value();
    EmbeddingSpaceDesc space;
    space.name = "s";
    space.dim = kDim;
    space.primary_codec_id = codec;
    space_ = register_embedding_space(e(), space).value();
  }

  void reopen() {
    shared_.reset();
    auto opened = open_store_file(path_, registry_);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    shared_ = *opened;
  }
  FileEngine& e() { return shared_->engine(); }
  SharedEngine& shared_engine() { return *shared_; }
  std::unique_lock<ReadMostlyMutex> locked() { return std::unique_lock<ReadMostlyMutex>(shared_->engine_lock()); }

  // One random change: a frame (now and then created before earlier ones,
  // or at the same second), a frame deleted, a vector put or deleted.
  void stage(std::mt19937_64& rng, int out_of_order_percent) {
    auto lock = locked();
    FileEngine& engine = e();
    const auto& frames = engine.catalog.tables.frames.rows();
    const auto& vectors = engine.catalog.tables.vectors.rows();
    const uint64_t pick = rng();
    switch (rng() % 6) {
      case 0:
      case 1:
      case 2: {
        const Bytes payload = {static_cast<uint8_t>(pick), 1, 2};
        FrameSpec spec;
        spec.collection_id = collections_[pick % collections_.size()];
        spec.payload = payload;
        clock_ += static_cast<int64_t>(rng() % 3);  // ties included
        int64_t created = clock_;
        if (static_cast<int>(rng() % 100) < out_of_order_percent) created -= static_cast<int64_t>(rng() % 50);
        spec.created_at = created;
        spec.updated_at = created + static_cast<int64_t>(rng() % 4);
        ASSERT_TRUE(put_frame(engine, spec).ok());
        break;
      }
      case 3: {
        if (frames.empty()) break;
        const FrameRow& row = frames[pick % frames.size()];
        if (!row.is_active()) break;
        ASSERT_TRUE(delete_frame(engine, row.frame_id).ok());
        break;
      }
      case 4: {
        if (frames.empty()) break;
        const FrameRow& row = frames[pick % frames.size()];
        if (!row.is_active()) break;
        const std::vector<float> values = {static_cast<float>(pick % 7), 1, 2, 3};
        ASSERT_TRUE(put_vector(engine, values, row.frame_id, space_).ok());
        break;
      }
      default: {
        if (vectors.empty()) break;
        const VectorCatalogEntry& row = vectors[pick % vectors.size()];
        // Refused, changing nothing, while the vector is staged or gone.
        if (row.status == VectorStatus::Active) delete_vector(engine, row.vector_id).ignore_error();
      }
    }
  }

  // A commit with a frame put and one deleted between its writing half and
  // its refresh; both stay staged for the next commit.
  void commit_with_staging_in_window(std::mt19937_64& rng) {
    auto lock = locked();
    FileEngine& engine = e();
    CommitReport report;
    auto outcome = engine.commit(report);
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    const Bytes payload = {9};
    FrameSpec spec;
    spec.collection_id = collections_[rng() % collections_.size()];
    spec.payload = payload;
    spec.created_at = clock_;
    ASSERT_TRUE(put_frame(engine, spec).ok());
    for (const FrameRow& row : engine.catalog.tables.frames.rows()) {
      if (row.is_active() && row.frame_id % 5 == rng() % 5) {
        ASSERT_TRUE(delete_frame(engine, row.frame_id).ok());
        break;
      }
    }
    if (!outcome->committed) return;
    ASSERT_TRUE(group_sync(engine).ok());
    ASSERT_TRUE(refresh_after_commit(engine, std::move(*outcome), report).ok());
  }

 private:
  test::TestCodecDecoders decoders_;
  test::ScratchDir dir_;
  std::string path_;
  OpenRegistry registry_;
  std::shared_ptr<SharedEngine> shared_;
  std::vector<uint32_t> collections_;
  uint32_t space_ = 0;
  int64_t clock_ = kT0;
};

// Random histories: after every commit that lands, and after every reopen,
// the caches are what a rebuild gives; a failed commit (a write failing at
// some point of it, or a sync) leaves them as they were, and an engine that
// must be reopened is.
TEST(IndexDeltasEngine, RandomHistoriesMatchARebuild) {
  struct Case {
    const char* name;
    int out_of_order_percent;
    uint64_t seed;
  };
  const Case cases[] = {
      {"times rise with ids", 0, 1}, {"some frames created earlier", 15, 2}, {"many frames created earlier", 60, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(c.seed);
    FaultLayer layer;
    layer.from(kSyncCalls, 0, Fault::returns(0));  // no disk flushes: the test stays fast
    RandomStore store;
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(round);
      for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i) store.stage(rng, c.out_of_order_percent);
      const int kind = static_cast<int>(rng() % 10);
      if (kind == 0) {
        store.commit_with_staging_in_window(rng);
        continue;  // the window's staging is committed with the next round
      }
      if (kind <= 2) {
        const std::vector<TimeIndexEntry> time_index = store.e().caches.time_index;
        const auto filters = store.e().caches.collection_filters;
        if (kind == 1) {
          layer.fail(kWriteCalls, rng() % 12, EIO);
        } else {
          layer.fail(kSyncCalls, 0, EIO);
        }
        const bool landed = commit_with_group_sync(store.shared_engine()).ok();
        layer.clear_rules();
        layer.from(kSyncCalls, 0, Fault::returns(0));
        if (landed) {
          expect_in_step(store.e(), "a commit the fault missed");
          continue;
        }
        EXPECT_EQ(store.e().caches.time_index, time_index);
        EXPECT_EQ(store.e().caches.collection_filters, filters);
        // A failed sync latches: only a reopen writes again.
        if (store.e().commit_poison.poisoned() || store.e().sync_latch.failed()) {
          store.reopen();
          expect_in_step(store.e(), "reopened after a failure that needs it");
          continue;
        }
      }
      auto done = commit_with_group_sync(store.shared_engine());
      ASSERT_TRUE(done.ok()) << done.error().to_string();
      expect_in_step(store.e(), "after a commit");
      if (rng() % 8 == 0) {
        const std::vector<TimeIndexEntry> time_index = store.e().caches.time_index;
        const auto filters = nonempty(store.e().caches.collection_filters);
        store.reopen();
        expect_in_step(store.e(), "after a reopen");
        EXPECT_EQ(store.e().caches.time_index, time_index);
        EXPECT_EQ(nonempty(store.e().caches.collection_filters), filters);
      }
    }
  }
}

// ---------------------------------------------------------- the open check

// Stores whose stored time index or filters do not match the catalog (a
// writer that skipped them, or listed a collection's frames wrongly) open
// with those marked, and the next commit rebuilds them from the catalog.
TEST(IndexDeltasOpen, StoredIndexesThatDoNotMatchTheCatalogAreRebuilt) {
  struct Case {
    const char* name;
    bool time_index;
    bool collection_filters;
    bool wrong_lists;
  };
  const Case cases[] = {
      {"both written", true, true, false},
      {"no time index", false, true, false},
      {"no filters", true, false, false},
      {"a filter listing a frame of another collection", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    const std::string path = dir.path("s.zbs");
    test::create_store(path);
    test::CommitPlan plan;
    plan.collections = {test::test_collection(1, "a"), test::test_collection(2, "b")};
    for (uint64_t id = 1; id <= 6; ++id) plan.frames.push_back(test::test_frame(id, id <= 4 ? 1 : 2));
    plan.time_index = c.time_index;
    plan.collection_filters = c.collection_filters;
    ASSERT_TRUE(test::append_test_commit(path, plan).ok());
    if (c.wrong_lists) {
      // Frame 5 moves to collection 1 in the catalog alone: the filters
      // written for this commit list it under collection 2.
      test::CommitPlan moved;
      FrameDesc row = test::test_frame(5, 1);
      moved.frames = {row};
      moved.time_index = true;
      ASSERT_TRUE(test::append_test_commit(path, moved).ok());
    }

    OpenRegistry registry;
    auto opened = open_store_file(path, registry);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    FileEngine& e = (*opened)->engine();
    EXPECT_EQ(e.caches.time_index_in_step, c.time_index);
    const std::set<uint32_t> out_of_step(e.caches.collection_filters_out_of_step.begin(),
                                         e.caches.collection_filters_out_of_step.end());
    const bool lists_match = c.collection_filters && !c.wrong_lists;
    const std::set<uint32_t> expect_out = lists_match ? std::set<uint32_t>{} : std::set<uint32_t>{1, 2};
    EXPECT_EQ(out_of_step, expect_out);

    // One frame into each collection: both filters and the index rewritten.
    {
      std::unique_lock<ReadMostlyMutex> lock((*opened)->engine_lock());
      for (uint32_t collection : {1u, 2u}) {
        const Bytes payload = {1};
        FrameSpec spec;
        spec.collection_id = collection;
        spec.payload = payload;
        ASSERT_TRUE(put_frame(e, spec).ok());
      }
    }
    auto done = commit_with_group_sync(**opened);
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    expect_in_step(e, "after the commit");
    opened->reset();
    OpenRegistry again;
    auto reopened = open_store_file(path, again);
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    expect_in_step((*reopened)->engine(), "reopened");
  }
}

}  // namespace
}  // namespace zorbet
