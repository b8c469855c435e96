// Searches on eight threads while another thread stages, commits and
// refreshes: no search fails, and each returns the vectors of exactly one
// committed generation, never a mix of two.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "file/engine/commit.h"
#include "file/engine/lifecycle.h"
#include "file/engine/open_registry.h"
#include "retrieval/vector/vector_search.h"
#include "support/vector_search_store.h"

namespace zorbet {
namespace {

using test::kSearchDim;

// Each round adds kPerRound ids per space, so 132 rows cover round 0 and the 10 later rounds.
constexpr int kRounds = 10;
constexpr size_t kPerRound = 12;
constexpr int kSearchers = 8;
constexpr int kMaxSearches = 2000;

TEST(VectorSearchConcurrency, EachSearchSeesOneGeneration) {
  const auto rows = test::spread_length_vectors(3, kPerRound * (kRounds + 1));
  std::vector<uint32_t> spaces;
  uint32_t collection = 0;
  // Per space, the ids put in each round; round 0 is committed before the
  // searchers start.
  std::vector<std::vector<std::vector<uint64_t>>> rounds;
  OpenRegistry registry;
  std::shared_ptr<SharedEngine> shared;
  test::SearchStore s;  // keeps the scratch directory
  {
    collection = s.collection("c");
    spaces = {s.space("qam", s.qam_codec(rows, true), Metric::Cosine),
              s.space("upq", s.upq_codec(rows, true), Metric::Cosine),
              s.space("dot", s.qam_codec(rows, false), Metric::Dot)};
    // rounds[sp][g] holds the ids put into space sp in round g; round 0 is filled and committed
    // here.
    rounds.assign(spaces.size(), {});
    for (size_t sp = 0; sp < spaces.size(); ++sp) {
      rounds[sp].emplace_back();
      for (size_t i = 0; i < kPerRound; ++i) rounds[sp][0].push_back(s.put(spaces[sp], collection, rows[i]));
    }
    // The store is closed and reopened through the registry, so the searchers and the committer
    // share one engine.
    s.commit();
    s.close();
    auto opened = open_store_file(s.path(), registry);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    shared = *opened;
  }
  // The frame of the collection, for the committer's puts.
  uint64_t frame = 0;
  for (const auto& [id, row] : shared->engine().caches.vector_by_id) frame = row.frame_id;

  std::atomic<bool> done{false};
  // Each thread writes only its own slot of seen and errors, and both are read only after join. A
  // failed search records its error and ends that thread.
  std::vector<std::vector<std::pair<size_t, std::vector<uint64_t>>>> seen(kSearchers);
  std::vector<std::string> errors(kSearchers);
  std::vector<std::thread> searchers;
  for (int t = 0; t < kSearchers; ++t) {
    searchers.emplace_back([&, t] {
      // Readers pace themselves: the engine lock prefers readers, and eight
      // back-to-back searchers would starve the committing thread.
      for (int n = 0; (!done.load() || n < 4) && n < kMaxSearches; ++n) {
        if (n > 0) std::this_thread::sleep_for(std::chrono::microseconds(1500));
        const size_t sp = static_cast<size_t>(t + n) % spaces.size();
        VectorQuery q;
        q.embedding_space_id = spaces[sp];
        q.query = rows[static_cast<size_t>(t * 7 + n) % rows.size()];
        // An unlimited k returns every vector in the space, so the hit count shows which
        // generation the search saw.
        q.k = std::numeric_limits<size_t>::max();
        q.rerank = n % 2 ? Rerank::Accurate : Rerank::Fast;
        // The shared lock is held through the whole search.
        std::shared_lock<ReadMostlyMutex> lock(shared->engine_lock());
        auto hits = vector_search(shared->engine(), q);
        if (!hits.ok()) {
          errors[t] = hits.error().to_string();
          return;
        }
        std::vector<uint64_t> ids;
        for (const VectorHit& h : *hits) ids.push_back(h.vector_id);
        std::sort(ids.begin(), ids.end());
        seen[t].emplace_back(sp, std::move(ids));
      }
    });
  }
  std::string writer_error;
  for (int r = 1; r <= kRounds && writer_error.empty(); ++r) {
    {
      // All puts of a round, across every space, happen under the exclusive lock. A failed put
      // records id 0 so that the round keeps kPerRound entries.
      std::unique_lock<ReadMostlyMutex> lock(shared->engine_lock());
      for (size_t sp = 0; sp < spaces.size(); ++sp) {
        rounds[sp].emplace_back();
        for (size_t i = 0; i < kPerRound; ++i) {
          auto id = put_vector(shared->engine(), rows[r * kPerRound + i], frame, spaces[sp]);
          if (!id.ok()) writer_error = id.error().to_string();
          rounds[sp].back().push_back(id.ok() ? *id : 0);
        }
      }
    }
    auto committed = commit_with_group_sync(*shared);
    if (!committed.ok()) writer_error = committed.error().to_string();
  }
  done.store(true);
  for (auto& t : searchers) t.join();
  ASSERT_EQ(writer_error, "");

  size_t checked = 0;
  for (int t = 0; t < kSearchers; ++t) {
    EXPECT_EQ(errors[t], "") << t;
    for (const auto& [sp, ids] : seen[t]) {
      ASSERT_EQ(ids.size() % kPerRound, 0u);
      // For example, 36 hits means generation 2, and the ids must equal rounds 0 to 2 exactly; a
      // mix of generations would fail the equality.
      const size_t generation = ids.size() / kPerRound - 1;
      ASSERT_LE(generation, static_cast<size_t>(kRounds));
      std::vector<uint64_t> want;
      for (size_t g = 0; g <= generation; ++g) want.insert(want.end(), rounds[sp][g].begin(), rounds[sp][g].end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(ids, want) << "space " << spaces[sp];
      ++checked;
    }
  }
  // 8 searchers times at least 4 searches each gives 32 checked.
  EXPECT_GE(checked, static_cast<size_t>(kSearchers * 4));
}

}  // namespace
}  // namespace zorbet
