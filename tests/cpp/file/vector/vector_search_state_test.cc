// The vector search state: what it holds after each step of its life (open,
// commits, staged vectors, failed builds), what each codec family adds, the
// refusals of damaged rows, one build for concurrent first searches, the
// parallel build against the serial one, and memory that follows the live
// vectors rather than the largest vector id.
#include "file/vector/vector_search_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/qam_calibration.h"
#include "codec/qam_lloyd_max.h"
#include "codec/qam_sliding.h"
#include "codec/upq/upq_calibration.h"
#include "codec/upq/upq_codec.h"
#include "codec/upq/upq_int8.h"
#include "file/engine/commit.h"
#include "file/engine/file_engine.h"
#include "file/engine/frame_ops.h"
#include "file/engine/lifecycle.h"
#include "file/engine/open_registry.h"
#include "file/engine/registration.h"
#include "file/engine/vector_ops.h"
#include "file/engine/vector_search_slot.h"
#include "file/vector/codec_cache.h"
#include "support/normal_rows.h"
#include "support/store_fixture.h"
#include "support/test_codec.h"

namespace zorbet {
namespace {

using test::normal_rows;
using test::TestCodecParams;

// Keeps only a Result's outcome: ok when it holds a value, else its error moved out.
template <class T>
Status status_of(Result<T> r) {
  if (r.ok()) return ok_status();
  return std::move(r).error();
}

// A store with one collection and one frame; spaces are added per test.
class StateStore {
 public:
  // Creates collection "c" and one frame in it, the defaults that new_frame and put fall back to.
  StateStore() : store_(options()) {
    collection_ = create_collection(engine(), "c").value();
    frame_ = new_frame();
  }
  static CreateOptions options() {
    CreateOptions o;
    o.durability = Durability::Buffered;
    return o;
  }

  // Registers the codec first, then a space of dimension dim with that codec as primary, and
  // returns the space id.
  uint32_t add_space(const char* name, const CodecDefinition& codec, uint32_t dim) {
    const uint32_t codec_id = register_codec(engine(), codec).value();
    EmbeddingSpaceDesc desc;
    desc.name = name;
    desc.dim = dim;
    desc.primary_codec_id = codec_id;
    return register_embedding_space(engine(), desc).value();
  }
  uint32_t raw_space(const char* name, uint32_t dim) { return add_space(name, TestCodecParams::raw(dim), dim); }
  // Calibrates QAM parameters for dim, amp and phase on 40 normal rows from seed 7; upq_space does
  // the same for UPQ from seed 8.
  uint32_t qam_space(const char* name, uint32_t dim, uint8_t amp, uint8_t phase) {
    const auto params = calibrate_qam_params(dim, amp, phase, normal_rows(7, 40, dim)).value();
    return add_space(name, CodecParamsDefinition(CodecParams(params)), dim);
  }
  uint32_t upq_space(const char* name, uint32_t dim) {
    const auto params = calibrate_upq_params(dim, 512, 1, normal_rows(8, 40, dim)).value();
    return add_space(name, CodecParamsDefinition(CodecParams(params)), dim);
  }

  // A collection of 0 selects the store's own collection, and a frame of 0 in put selects the
  // store's frame.
  uint64_t new_frame(uint32_t collection = 0) {
    const Bytes payload = {1, 2, 3};
    FrameSpec spec;
    spec.collection_id = collection == 0 ? collection_ : collection;
    spec.payload = payload;
    return put_frame(engine(), spec).value();
  }
  // On a failed put this records a non-fatal failure and returns 0, so the test goes on to fail on
  // its own checks.
  uint64_t put(uint32_t space, const std::vector<float>& v, uint64_t frame = 0) {
    auto id = put_vector(engine(), v, frame == 0 ? frame_ : frame, space);
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    return id.ok() ? *id : 0;
  }
  // Vectors whose signs vary with i, so that every sketch differs.
  std::vector<uint64_t> put_many(uint32_t space, uint32_t dim, size_t n, uint64_t seed) {
    std::vector<uint64_t> ids;
    for (const auto& r : normal_rows(seed, n, dim)) ids.push_back(put(space, r));
    return ids;
  }
  Status commit() { return status_of(store_.commit()); }

  // Reopens the file through a private registry; engine() is then the new one.
  void reopen() { store_.reopen(); }

  FileEngine& engine() { return store_.engine(); }
  // The state installed in the engine's search slot, loaded or not.
  const VectorSearchState& state() { return engine().vector_search.state(); }
  // Drops the built state so the next ensure_vector_index_loaded must build again.
  void clear_state() { clear_vector_base_cache(engine().vector_search.state()); }
  // Builds a state from the engine's current inputs, serially or in parallel, while holding the
  // segment registry's lock shared, and hands the result back to the caller.
  Result<VectorSearchState> build(bool parallel) {
    std::shared_lock<SharedMutex> registry(engine().segment_registry.mutex());
    VectorStateBuildOptions options;
    options.parallel = parallel;
    return build_vector_base_ptrs(vector_state_inputs(engine()), options);
  }

  uint32_t collection_ = 0;
  uint64_t frame_ = 0;

 private:
  test::TestCodecDecoders decoders_;
  test::ReopenableStore store_;
};

// The stored record of a committed vector, read through the engine.
Bytes stored(FileEngine& e, uint64_t id) { return *read_vector(e, id, false).value().bytes(); }

// Every candidate's record and sketch agree with what the engine reads back.
void expect_consistent(FileEngine& e, const SpaceVectors& space) {
  ASSERT_EQ(space.records.size(), space.size());
  ASSERT_EQ(space.collection_ids.size(), space.size());
  std::vector<uint32_t> present = space.collection_ids;
  std::sort(present.begin(), present.end());
  present.erase(std::unique(present.begin(), present.end()), present.end());
  EXPECT_EQ(space.collections_present, present);
  ASSERT_EQ(space.sketches.size(), space.size() * space.words_per_vector);
  for (uint32_t i = 0; i < space.size(); ++i) {
    const Bytes want = stored(e, space.vector_ids[i]);
    const ByteSpan got = space.record(i);
    ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin(), got.end())) << i;
    const auto sketch = space.codec->sign_sketch(got).value();
    EXPECT_TRUE(std::equal(sketch.begin(), sketch.end(), space.sketch(i).begin(), space.sketch(i).end())) << i;
  }
}

TEST(VectorSearchState, Lifecycle) {
  // No vectors: loaded and empty after the first search.
  {
    StateStore s;
    EXPECT_FALSE(s.state().loaded());
    ASSERT_TRUE(ensure_vector_index_loaded(s.engine()).ok());
    EXPECT_TRUE(s.state().loaded());
    EXPECT_TRUE(s.state().spaces().empty());
    EXPECT_EQ(s.state().live_vectors(), 0u);
  }
  // Only tombstoned rows: loaded, no space.
  {
    StateStore s;
    const uint32_t a = s.raw_space("a", 4);
    const auto ids = s.put_many(a, 4, 3, 1);
    ASSERT_TRUE(s.commit().ok());
    // Once every vector is deleted and committed, the commit's refresh leaves the state loaded but
    // with no entry for the empty space, and a lazy build after the reopen agrees.
    for (uint64_t id : ids) ASSERT_TRUE(delete_vector(s.engine(), id).ok());
    ASSERT_TRUE(s.commit().ok());
    EXPECT_TRUE(s.state().loaded());
    EXPECT_TRUE(s.state().spaces().empty());
    s.reopen();
    ASSERT_TRUE(ensure_vector_index_loaded(s.engine()).ok());
    EXPECT_TRUE(s.state().spaces().empty());
  }
  // Two commits: the refresh rebuilds at once; the first commit's records
  // come first. A commit of frames only clears the state; the next search
  // builds the same one again.
  {
    StateStore s;
    const uint32_t a = s.raw_space("a", 70);
    std::vector<uint64_t> ids = s.put_many(a, 70, 3, 2);
    ASSERT_TRUE(s.commit().ok());
    EXPECT_TRUE(s.state().loaded());
    for (uint64_t id : s.put_many(a, 70, 2, 3)) ids.push_back(id);
    ASSERT_TRUE(s.commit().ok());
    ASSERT_TRUE(s.state().loaded());
    const SpaceVectors* space = s.state().space(a);
    ASSERT_NE(space, nullptr);
    EXPECT_EQ(space->vector_ids, ids);
    EXPECT_LT(space->records[2], space->records[3]);
    // Dimension 70 gives two sketch words per vector; a raw codec adds neither inverse norms nor
    // UPQ rows.
    EXPECT_EQ(space->words_per_vector, 2u);
    EXPECT_FALSE(space->has_inv_norms());
    EXPECT_FALSE(space->has_upq_rows());
    expect_consistent(s.engine(), *space);
    for (uint32_t i = 0; i < ids.size(); ++i) {
      // locate gives the space and the candidate position, and positions follow commit order.
      EXPECT_EQ(s.state().locate(ids[i]), (VectorLocation{a, i}));
      EXPECT_EQ(space->collection_ids[i], s.collection_);
    }
    EXPECT_EQ(s.state().locate(ids.back() + 1), std::nullopt);

    // The commit below adds a frame but no vector. It leaves the state unloaded, the next search
    // builds once and gets the same ids, and a further search reuses that build.
    const uint64_t builds = s.engine().vector_search.builds();
    s.new_frame();
    ASSERT_TRUE(s.commit().ok());
    EXPECT_FALSE(s.state().loaded());
    ASSERT_TRUE(ensure_vector_index_loaded(s.engine()).ok());
    EXPECT_EQ(s.engine().vector_search.builds(), builds + 1);
    ASSERT_NE(s.state().space(a), nullptr);
    EXPECT_EQ(s.state().space(a)->vector_ids, ids);
    // Loaded: a second search builds nothing.
    ASSERT_TRUE(ensure_vector_index_loaded(s.engine()).ok());
    EXPECT_EQ(s.engine().vector_search.builds(), builds + 1);
  }
}

TEST(VectorSearchState, EachCodecFamilyAddsItsCaches) {
  constexpr uint32_t kDim = 64;
  StateStore s;
  const uint32_t qam56 = s.qam_space("q56", kDim, 5, 6);
  const uint32_t qam46 = s.qam_space("q46", kDim, 4, 6);
  const uint32_t upq = s.upq_space("u", kDim);
  // Each space is filled from a seed equal to its own id, so the three spaces hold different rows.
  for (uint32_t space : {qam56, qam46, upq}) s.put_many(space, kDim, 5, space);
  ASSERT_TRUE(s.commit().ok());
  const VectorSearchState& st = s.state();
  ASSERT_EQ(st.spaces().size(), 3u);

  const SpaceVectors& q56 = *st.space(qam56);
  expect_consistent(s.engine(), q56);
  ASSERT_EQ(q56.inv_norms.size(), 5u);
  EXPECT_FALSE(q56.has_upq_rows());
  const QamSlidingEngine* sliding = codec_as<QamLloydMaxCodec>(*q56.codec)->sliding_engine().value();
  // Only the 5/6 QAM space stores inverse norms, each being 1 divided by the sliding engine's base
  // norm of that record; the 4/6 space has none.
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(q56.inv_norms[i], 1.0f / sliding->base_norm(q56.record(i))) << i;

  const SpaceVectors& q46 = *st.space(qam46);
  expect_consistent(s.engine(), q46);
  EXPECT_EQ(q46.size(), 5u);
  EXPECT_FALSE(q46.has_inv_norms());
  EXPECT_FALSE(q46.has_upq_rows());

  const SpaceVectors& u = *st.space(upq);
  expect_consistent(s.engine(), u);
  EXPECT_FALSE(u.has_inv_norms());
  // UPQ adds one int8 row of width dim and one scale per vector, each equal to what upq_int8_row
  // gives for the record.
  ASSERT_EQ(u.upq_row_width, kDim);
  ASSERT_EQ(u.upq_rows.size(), 5 * kDim);
  const UpqCodec* codec = codec_as<UpqCodec>(*u.codec);
  for (uint32_t i = 0; i < 5; ++i) {
    std::vector<int8_t> row(kDim);
    const float scale = upq_int8_row(codec->row_tables(), u.records[i], row.data()).value();
    EXPECT_EQ(u.upq_scales[i], scale) << i;
    EXPECT_TRUE(std::equal(row.begin(), row.end(), u.upq_row(i).begin())) << i;
  }
}

TEST(VectorSearchState, ParallelBuildEqualsSerial) {
  constexpr uint32_t kDim = 32;
  StateStore s;
  const uint32_t upq = s.upq_space("u", kDim);
  const uint32_t raw = s.raw_space("r", kDim);
  const uint32_t qam = s.qam_space("q", kDim, 5, 6);
  // One commit puts 2500 vectors in each space and a second adds 1700 UPQ vectors, so the UPQ
  // space spans two commits: 2500 + 1700 = 4200.
  for (uint32_t space : {upq, raw, qam}) s.put_many(space, kDim, 2500, space);
  ASSERT_TRUE(s.commit().ok());
  s.put_many(upq, kDim, 1700, 99);
  ASSERT_TRUE(s.commit().ok());
  // Both builds read the same committed inputs; every per-space array and the id lookup must
  // match.
  auto serial = s.build(false);
  auto parallel = s.build(true);
  ASSERT_TRUE(serial.ok() && parallel.ok());
  ASSERT_EQ(serial->spaces().size(), parallel->spaces().size());
  for (const auto& [id, a] : serial->spaces()) {
    const SpaceVectors& b = parallel->spaces().at(id);
    EXPECT_EQ(a.vector_ids, b.vector_ids);
    EXPECT_EQ(a.records, b.records);
    EXPECT_EQ(a.collection_ids, b.collection_ids);
    EXPECT_EQ(a.sketches, b.sketches);
    EXPECT_EQ(a.inv_norms, b.inv_norms);
    EXPECT_EQ(a.upq_rows, b.upq_rows);
    EXPECT_EQ(a.upq_scales, b.upq_scales);
  }
  EXPECT_EQ(serial->space(upq)->size(), 4200u);
  // Ids sampled across the range the two commits assigned, compared through locate.
  for (uint64_t id : {1ull, 2600ull, 7000ull, 9000ull}) EXPECT_EQ(serial->locate(id), parallel->locate(id)) << id;
}

// Staged vectors never enter the state: neither at a lazy build after an
// open nor when staged during a commit's sync (between its two halves).
TEST(VectorSearchState, StagedVectorsStayOutUntilTheirCommit) {
  StateStore s;
  const uint32_t a = s.raw_space("a", 4);
  const std::vector<uint64_t> committed = s.put_many(a, 4, 3, 5);
  ASSERT_TRUE(s.commit().ok());
  s.reopen();
  // The two puts and the delete below are only staged, so the lazy build must show the three
  // committed ids alone.
  const std::vector<uint64_t> staged = s.put_many(a, 4, 2, 6);
  ASSERT_TRUE(delete_vector(s.engine(), committed[0]).ok());  // counts from its commit on
  ASSERT_TRUE(ensure_vector_index_loaded(s.engine()).ok());
  ASSERT_NE(s.state().space(a), nullptr);
  EXPECT_EQ(s.state().space(a)->vector_ids, committed);

  CommitReport report;
  // The commit runs in its separate steps: commit, a put while the sync is pending, group_sync,
  // then the refresh. The refresh installs the committed set with the delete applied and both
  // staged vectors added. The vector put during the sync is in neither the state nor the live map
  // until the next commit appends it.
  auto outcome = s.engine().commit(report);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  const uint64_t during_sync = s.put(a, {1, 2, 3, 4});
  ASSERT_TRUE(group_sync(s.engine()).ok());
  ASSERT_TRUE(refresh_after_commit(s.engine(), std::move(outcome).value(), report).ok());
  const std::vector<uint64_t> now = {committed[1], committed[2], staged[0], staged[1]};
  ASSERT_TRUE(s.state().loaded());
  EXPECT_EQ(s.state().space(a)->vector_ids, now);
  EXPECT_EQ(s.engine().caches.vector_by_id.count(during_sync), 0u);
  ASSERT_TRUE(s.commit().ok());
  EXPECT_EQ(s.state().space(a)->vector_ids.back(), during_sync);
}

// A refresh told to defer the state clears it after a commit that changed
// vectors; the first search builds what a rebuilding refresh installs.
TEST(VectorSearchState, ADeferredRefreshLeavesTheBuildToTheFirstSearch) {
  StateStore s;
  const uint32_t a = s.qam_space("a", 64, 5, 6);
  std::vector<uint64_t> ids = s.put_many(a, 64, 3, 11);
  ASSERT_TRUE(s.commit().ok());
  ASSERT_TRUE(s.state().loaded());
  for (uint64_t id : s.put_many(a, 64, 4, 12)) ids.push_back(id);
  // A deferred refresh commits and clears the state instead of rebuilding it.
  auto committed = commit_and_refresh(s.engine(), VectorStateAfterCommit::Deferred);
  ASSERT_TRUE(committed.ok()) << committed.error().to_string();
  EXPECT_TRUE(committed->committed);
  EXPECT_FALSE(s.state().loaded());
  const uint64_t builds = s.engine().vector_search.builds();
  // The first search runs exactly one build, which holds all seven ids in order and, for this 5/6
  // QAM space, inverse norms.
  ASSERT_TRUE(ensure_vector_index_loaded(s.engine()).ok());
  EXPECT_EQ(s.engine().vector_search.builds(), builds + 1);
  const SpaceVectors* space = s.state().space(a);
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(space->vector_ids, ids);
  EXPECT_TRUE(space->has_inv_norms());
  expect_consistent(s.engine(), *space);
}

// Damaged rows refuse the build with their message, install nothing, and
// the next search fails the same way.
TEST(VectorSearchState, DamagedRowsAreRefused) {
  // Each case holds how to damage the catalog row or the engine caches, and the expected error
  // kind and message fragment.
  struct Case {
    std::string name;
    std::function<void(StateStore&, VectorCatalogEntry&)> damage;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing segment", [](StateStore&, VectorCatalogEntry& r) { r.segment_id = 42; }, ErrorKind::Integrity,
       "build_vector_base_ptrs: segment 42 not in registry"},
      {"ordinal past the segment", [](StateStore&, VectorCatalogEntry& r) { r.ordinal = 9; }, ErrorKind::Format,
       "VectorDataSegment ordinal 9 out of range (item_count = 2)"},
      {"unknown space", [](StateStore&, VectorCatalogEntry& r) { r.embedding_space_id = 77; }, ErrorKind::Integrity,
       "build_vector_base_ptrs: embedding_space 77 missing"},
      {"codec not cached",
       [](StateStore& s, VectorCatalogEntry& r) {
         // Removes the codec of the row's space from the codec cache while the space stays
         // registered.
         s.engine().caches.codec_cache.erase(
             *s.engine().catalog.tables.embedding_spaces.find(r.embedding_space_id)->primary_codec_id);
       },
       ErrorKind::Integrity, "build_vector_base_ptrs: codec 1 missing from cache"},
      // One segment named by rows of two spaces whose records differ in
      // length: each group is parsed with its own space's codec, and the
      // wider one does not fit the payload.
      {"segment shared by two spaces",
       [](StateStore& s, VectorCatalogEntry& r) {
         // Points the row at the segment of whichever row the live map yields first, and at space
         // b, whose wider records do not fit that payload.
         const VectorCatalogEntry& other = s.engine().caches.vector_by_id.begin()->second;
         r.segment_id = other.segment_id;
         r.embedding_space_id = 2;  // dimension 8
       },
       ErrorKind::Format, "VectorDataSegment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateStore s;
    const uint32_t a = s.raw_space("a", 4);
    // Space b must get id 2, the id the shared-segment case writes into the row.
    ASSERT_EQ(s.raw_space("b", 8), 2u);
    s.put_many(a, 4, 2, 1);
    ASSERT_TRUE(s.commit().ok());
    // Damage the row of the last vector, as a damaged catalog would load it.
    VectorCatalogEntry& row = s.engine().caches.vector_by_id.at(2);
    c.damage(s, row);
    // Makes the next search build from the damaged row.
    s.clear_state();
    // A failed build installs nothing, so the second search finds the state unloaded again and
    // must fail with the same error.
    for (int attempt = 0; attempt < 2; ++attempt) {
      Status st = ensure_vector_index_loaded(s.engine());
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().kind(), c.kind);
      EXPECT_NE(st.error().message().find(c.message), std::string::npos) << st.error().to_string();
      EXPECT_FALSE(s.state().loaded());
      EXPECT_TRUE(s.state().spaces().empty());
    }
  }
}

TEST(VectorSearchState, ASpaceBeyondThePositionLimitIsRefused) {
  StateStore s;
  const uint32_t a = s.raw_space("a", 4);
  s.put_many(a, 4, 3, 1);
  ASSERT_TRUE(s.commit().ok());
  std::shared_lock<SharedMutex> registry(s.engine().segment_registry.mutex());
  VectorStateBuildOptions options;
  // A limit of 2 refuses the 3-vector space as unsupported, and a limit of 3 passes, so a space
  // may hold exactly the limit.
  options.max_space_candidates = 2;
  auto built = build_vector_base_ptrs(vector_state_inputs(s.engine()), options);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(built.error().message(), "build_vector_base_ptrs: embedding_space 1 has 3 vectors; at most 2 fit");
  options.max_space_candidates = 3;
  EXPECT_TRUE(build_vector_base_ptrs(vector_state_inputs(s.engine()), options).ok());
}

TEST(VectorSearchState, TwoFirstSearchesRunOneBuild) {
  StateStore s;
  const uint32_t a = s.raw_space("a", 4);
  s.put_many(a, 4, 3, 1);
  ASSERT_TRUE(s.commit().ok());
  s.clear_state();
  const uint64_t builds = s.engine().vector_search.builds();
  // Both searches find the state not loaded before either builds.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // The hook runs when a search finds the state unloaded and holds each thread until both have
  // arrived, so both pass that check before either builds.
  s.engine().vector_search.set_unloaded_hook_for_testing([&] {
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return arrived == 2; });
  });
  Status results[2];
  std::thread t1([&] { results[0] = ensure_vector_index_loaded(s.engine()); });
  std::thread t2([&] { results[1] = ensure_vector_index_loaded(s.engine()); });
  t1.join();
  t2.join();
  s.engine().vector_search.set_unloaded_hook_for_testing(nullptr);
  EXPECT_TRUE(results[0].ok() && results[1].ok());
  EXPECT_EQ(arrived, 2);
  // Two searches, yet the builds counter rose by one and both saw the three vectors.
  EXPECT_EQ(s.engine().vector_search.builds(), builds + 1);
  EXPECT_EQ(s.state().space(a)->size(), 3u);
}

// A UPQ space of 10 vectors in a file whose vector counter stands past
// 1,000,000 holds what a space of 10 vectors at ids 1..10 holds.
TEST(VectorSearchState, MemoryFollowsTheLiveVectorsNotTheLargestId) {
  constexpr uint32_t kDim = 64;
  // Builds a fresh store, optionally moves the vector id counter to counter before the puts, and
  // returns the bytes the state holds for ten UPQ vectors.
  auto bytes_with_counter = [](uint64_t counter, uint64_t* first_id) -> size_t {
    StateStore s;
    const uint32_t u = s.upq_space("u", kDim);
    if (counter != 0) {
      EXPECT_TRUE(s.engine().catalog.ids.observe(IdSpace::Vector, counter).ok());
    }
    const auto ids = s.put_many(u, kDim, 10, 4);
    *first_id = ids.front();
    EXPECT_TRUE(s.commit().ok());
    EXPECT_EQ(s.state().space(u)->size(), 10u);
    EXPECT_EQ(s.state().locate(ids.back()), (VectorLocation{u, 9}));
    return s.state().bytes_held();
  };
  uint64_t low_id = 0, high_id = 0;
  const size_t low = bytes_with_counter(0, &low_id);
  const size_t high = bytes_with_counter(1'000'000, &high_id);
  EXPECT_LT(low_id, 100u);
  EXPECT_GE(high_id, 1'000'000u);
  // The byte counts match whether ids start near 1 or past 1,000,000, so nothing in the state
  // grows with the largest id; the bound below works out to 10 * 164 + 1024 = 2664 bytes.
  EXPECT_EQ(high, low);
  // int8 rows, scales, sketches, ids, addresses, collections and the id
  // lookup: well under 10 * (dim + 100) bytes plus the space's own record.
  EXPECT_LT(high, 10 * (kDim + 100) + 1024);
}

TEST(VectorSearchState, FirstAllowedCandidate) {
  StateStore s;
  const uint32_t a = s.raw_space("a", 4);
  const uint32_t other_collection = create_collection(s.engine(), "d").value();
  // A second collection with its own frame: v2 goes there, v1 and v3 into the store's collection.
  const uint64_t other_frame = s.new_frame(other_collection);
  const uint64_t v1 = s.put(a, {1, 1, 1, 1});
  const uint64_t v2 = s.put(a, {2, 1, 1, 1}, other_frame);
  const uint64_t v3 = s.put(a, {3, 1, 1, 1});
  ASSERT_TRUE(s.commit().ok());
  const SpaceVectors* space = s.state().space(a);
  ASSERT_NE(space, nullptr);
  // Drains a cursor over the space, checking each returned candidate against the one at its
  // position; afterwards the cursor must report done.
  auto collect = [&](const LiveVectorMap& live, const CollectionIdSet* filter) {
    std::vector<uint64_t> out;
    CandidateCursor cursor(space);
    while (auto c = first_allowed_candidate(cursor, live, filter)) {
      EXPECT_EQ(*c, space->candidate(c->position));
      out.push_back(c->vector_id);
    }
    EXPECT_TRUE(cursor.done());
    return out;
  };
  const LiveVectorMap& live = s.engine().caches.vector_by_id;
  const CollectionIdSet none;
  const CollectionIdSet first = {s.collection_};
  const CollectionIdSet both = {s.collection_, other_collection};
  // A null filter lets every collection through, an empty set none, and a set keeps candidates
  // from its collections in position order.
  EXPECT_EQ(collect(live, nullptr), (std::vector<uint64_t>{v1, v2, v3}));
  EXPECT_EQ(collect(live, &none), std::vector<uint64_t>{});
  EXPECT_EQ(collect(live, &first), (std::vector<uint64_t>{v1, v3}));
  EXPECT_EQ(collect(live, &both), (std::vector<uint64_t>{v1, v2, v3}));
  // Ids missing from the live map are passed over; an empty map gives none.
  LiveVectorMap fewer = live;
  fewer.erase(v1);
  EXPECT_EQ(collect(fewer, nullptr), (std::vector<uint64_t>{v2, v3}));
  EXPECT_EQ(collect(LiveVectorMap{}, nullptr), std::vector<uint64_t>{});
  // A cursor over no space yields nothing at once.
  CandidateCursor empty(nullptr);
  EXPECT_EQ(first_allowed_candidate(empty, live, nullptr), std::nullopt);
}

}  // namespace
}  // namespace zorbet
