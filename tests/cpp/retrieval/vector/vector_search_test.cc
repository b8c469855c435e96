// Vector search over committed stores: the entry's checks in order, the
// dispatch, the edge cases of each path (k = 0, an empty collection set, the
// Accurate width, a damaged segment or record), the fan-out gate, and the
// faults this search must not have: Dot and L2 ranked as Cosine, collections
// filtered after the budget, staged vectors blocking a search, equal
// distances in no order.
#include "retrieval/vector/vector_search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/env_switches.h"
#include "file/store/segment_io.h"
#include "format/segment_type.h"
#include "format/vector_data_segment.h"
#include "support/vector_search_store.h"

namespace zorbet {
namespace {

using test::hit_ids;
using test::kSearchDim;
using test::SearchStore;
using test::spread_length_vectors;

constexpr size_t kVectors = 600;

// One store, three codecs, five spaces over the same vectors in two
// collections (even vector index: A, odd: B).
class VectorSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    rows_ = spread_length_vectors(7, kVectors);
    queries_ = spread_length_vectors(8, 6);
    a_ = s_.collection("a");
    b_ = s_.collection("b");
    const uint32_t qam = s_.qam_codec(rows_, true);
    const uint32_t qam_raw = s_.qam_codec(rows_, false);
    const uint32_t upq = s_.upq_codec(rows_, true);
    const uint32_t upq_raw = s_.upq_codec(rows_, false);
    qam_cos_ = s_.space("qam_cos", qam, Metric::Cosine);
    qam_dot_ = s_.space("qam_dot", qam_raw, Metric::Dot);
    qam_l2_ = s_.space("qam_l2", qam_raw, Metric::L2);
    upq_cos_ = s_.space("upq_cos", upq, Metric::Cosine);
    upq_dot_ = s_.space("upq_dot", upq_raw, Metric::Dot);
    for (uint32_t space : all_spaces()) {
      for (size_t i = 0; i < rows_.size(); ++i) ids_[space].push_back(s_.put(space, i % 2 ? b_ : a_, rows_[i]));
    }
    s_.commit();
  }

  std::vector<uint32_t> all_spaces() const { return {qam_cos_, qam_dot_, qam_l2_, upq_cos_, upq_dot_}; }

  // The exact top-k of a metric over the floats as put, as vector ids.
  std::vector<uint64_t> exact_top(uint32_t space, const std::vector<float>& q, Metric metric, size_t k,
                                  uint32_t only_collection = 0) {
    std::vector<size_t> idx;
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (only_collection == 0 || (i % 2 ? b_ : a_) == only_collection) idx.push_back(i);
    }
    std::stable_sort(idx.begin(), idx.end(), [&](size_t x, size_t y) {
      return f32_distance(q, rows_[x], metric) < f32_distance(q, rows_[y], metric);
    });
    std::vector<uint64_t> out;
    for (size_t i = 0; i < std::min(k, idx.size()); ++i) out.push_back(ids_[space][idx[i]]);
    return out;
  }

  SearchStore s_;
  std::vector<std::vector<float>> rows_, queries_;
  uint32_t a_ = 0, b_ = 0;
  uint32_t qam_cos_ = 0, qam_dot_ = 0, qam_l2_ = 0, upq_cos_ = 0, upq_dot_ = 0;
  std::map<uint32_t, std::vector<uint64_t>> ids_;
};

size_t recall(const std::vector<uint64_t>& truth, const std::vector<uint64_t>& got) {
  const std::set<uint64_t> t(truth.begin(), truth.end());
  size_t n = 0;
  for (uint64_t id : got) n += t.count(id);
  return n;
}

TEST_F(VectorSearch, EntryChecksComeInOrder) {
  const uint32_t f8 = [&] {
    EmbeddingSpaceDesc desc;
    desc.name = "f8";
    desc.dim = kSearchDim;
    desc.dtype = Dtype::F8E4M3;
    return register_embedding_space(s_.engine(), desc).value();
  }();
  std::vector<float> nan_query = queries_[0];
  nan_query[5] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> inf_query = queries_[0];
  inf_query[0] = -std::numeric_limits<float>::infinity();
  struct Case {
    uint32_t space;
    std::vector<float> query;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {999, {1.0f}, ErrorKind::Format, "vector_search: unknown embedding_space_id 999"},
      {qam_cos_,
       {1.0f},
       ErrorKind::Format,
       "vector_search: query has 1 dims but embedding space " + std::to_string(qam_cos_) + " expects 64"},
      {f8, std::vector<float>(3), ErrorKind::Format,
       "vector_search: query has 3 dims but embedding space " + std::to_string(f8) + " expects 64"},
      {f8, nan_query, ErrorKind::Format, "vector_search: query value 5 is not finite"},
      {f8, queries_[0], ErrorKind::Unsupported, "vector_search: f8 distance kernels land in a follow-up"},
  };
  for (const Case& c : cases) {
    auto r = s_.search(c.space, c.query, 10);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Non-finite queries are refused on every path and in both modes.
  for (uint32_t space : all_spaces()) {
    for (Rerank mode : {Rerank::Fast, Rerank::Accurate}) {
      for (const auto& q : {nan_query, inf_query}) {
        auto r = s_.search(space, q, 10, mode);
        ASSERT_FALSE(r.ok()) << space;
        EXPECT_EQ(r.error().kind(), ErrorKind::Format);
        EXPECT_NE(r.error().message().find("is not finite"), std::string::npos) << r.error().message();
      }
    }
  }
}

// A finite query whose single-precision norm overflows ranks as its
// direction on every path and codec: the hits, distances included, of the
// same query scaled down by a power of two, every distance finite. (Such
// queries used to give every record distance 1, NaN distances, or a refused
// query.)
TEST_F(VectorSearch, QueriesWhoseNormOverflowsRankAsTheirDirection) {
  std::vector<float> mixed = queries_[1];
  for (float& v : mixed) v *= 1e25f;
  mixed[7] = -std::numeric_limits<float>::max();
  struct Case {
    const char* name;
    std::vector<float> query;
  };
  const std::vector<Case> cases = {
      {"all 1e30", std::vector<float>(kSearchDim, 1e30f)},
      {"all FLT_MAX", std::vector<float>(kSearchDim, std::numeric_limits<float>::max())},
      {"one -FLT_MAX among values near 1e25", mixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float largest = 0;
    for (float v : c.query) largest = std::max(largest, std::fabs(v));
    std::vector<float> direction;
    for (float v : c.query) direction.push_back(std::ldexp(v, -std::ilogb(largest)));
    for (uint32_t space : all_spaces()) {
      for (Rerank mode : {Rerank::Fast, Rerank::Accurate}) {
        SCOPED_TRACE(testing::Message() << "space " << space << " mode " << static_cast<int>(mode));
        auto got = s_.search(space, c.query, 10, mode);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        auto want = s_.search(space, direction, 10, mode);
        ASSERT_TRUE(want.ok()) << want.error().to_string();
        ASSERT_EQ(got->size(), 10u);
        EXPECT_EQ(*got, *want);
        for (const VectorHit& h : *got) EXPECT_TRUE(std::isfinite(h.distance)) << h.distance;
      }
    }
  }
}

// A child made by fork() inherits the pool's bookkeeping but none of its
// threads: its searches run on its own thread and give the parent's hits.
TEST_F(VectorSearch, AForkedChildSearchesOnItsOwnThreadWithTheSameHits) {
  std::vector<std::vector<VectorHit>> want;
  for (uint32_t space : all_spaces()) {
    for (Rerank mode : {Rerank::Fast, Rerank::Accurate}) {
      VectorSearchTrace trace;
      VectorSearchOptions options;
      options.trace = &trace;
      auto r = s_.search(space, queries_[2], 10, mode, options);
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_TRUE(trace.pooled) << trace.path;
      want.push_back(*r);
    }
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(120);  // a search waiting on a pool without threads ends the child
    size_t n = 0;
    bool same = true;
    for (uint32_t space : all_spaces()) {
      for (Rerank mode : {Rerank::Fast, Rerank::Accurate}) {
        VectorSearchTrace trace;
        VectorSearchOptions options;
        options.trace = &trace;
        auto r = s_.search(space, queries_[2], 10, mode, options);
        same = same && r.ok() && *r == want[n++] && !trace.pooled;
      }
    }
    _exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not finish";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's hits differ, or it scored on the pool";
}

TEST_F(VectorSearch, DispatchTakesTheSketchPathsForCosineOnly) {
  struct Case {
    uint32_t space;
    std::string path;
  };
  const std::vector<Case> cases = {{qam_cos_, "qam_sketch"},
                                   {upq_cos_, "upq_sketch"},
                                   {qam_dot_, "brute_force"},
                                   {qam_l2_, "brute_force"},
                                   {upq_dot_, "brute_force"}};
  for (const Case& c : cases) {
    VectorSearchTrace trace;
    VectorSearchOptions options;
    options.trace = &trace;
    ASSERT_TRUE(s_.search(c.space, queries_[0], 10, Rerank::Fast, options).ok());
    EXPECT_EQ(std::string(trace.path), c.path) << c.space;
  }
}

TEST_F(VectorSearch, KZeroAndEmptyCollectionSets) {
  struct Case {
    uint32_t space;
    size_t hits_at_k0;
  };
  // Brute force takes k as at least 1; the sketch paths keep nothing.
  for (const Case& c : std::vector<Case>{{qam_cos_, 0}, {upq_cos_, 0}, {qam_dot_, 1}, {upq_dot_, 1}}) {
    for (Rerank mode : {Rerank::Fast, Rerank::Accurate}) {
      EXPECT_EQ(s_.search(c.space, queries_[1], 0, mode).value().size(), c.hits_at_k0) << c.space;
      VectorQuery q;
      q.embedding_space_id = c.space;
      q.query = queries_[1];
      q.k = 10;
      q.rerank = mode;
      q.collections = std::set<uint32_t>{};
      EXPECT_TRUE(s_.search(q).value().empty()) << c.space;
      q.collections = std::set<uint32_t>{a_};
      const auto hits = s_.search(q).value();
      EXPECT_EQ(hits.size(), 10u);
      for (const VectorHit& h : hits) EXPECT_EQ(h.collection_id, a_);
      // Admitting every collection the space holds, with one it does not,
      // gives the hits of no filter.
      q.collections = std::set<uint32_t>{a_, b_, b_ + 100};
      const auto admitted = s_.search(q).value();
      q.collections.reset();
      const auto unfiltered = s_.search(q).value();
      ASSERT_EQ(admitted.size(), unfiltered.size()) << c.space;
      for (size_t i = 0; i < admitted.size(); ++i) {
        EXPECT_EQ(admitted[i].vector_id, unfiltered[i].vector_id) << c.space << " hit " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>(admitted[i].distance), std::bit_cast<uint32_t>(unfiltered[i].distance));
      }
    }
  }
  VectorQuery q;
  q.embedding_space_id = qam_cos_;
  q.query = queries_[1];
  q.k = 10;
  q.candidate_budget = 0;
  EXPECT_TRUE(s_.search(q).value().empty());
}

TEST_F(VectorSearch, AccurateKeepsThreeKAndReturnsAtMostK) {
  for (uint32_t space : all_spaces()) {
    VectorSearchTrace trace;
    VectorSearchOptions options;
    options.trace = &trace;
    const auto hits = s_.search(space, queries_[2], 7, Rerank::Accurate, options).value();
    EXPECT_EQ(trace.first_stage.size(), 21u) << space;
    EXPECT_EQ(hits.size(), 7u) << space;
    for (size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].distance, hits[i].distance);
  }
  // A k near the largest word neither overflows nor allocates by k.
  for (uint32_t space : all_spaces()) {
    for (Rerank mode : {Rerank::Fast, Rerank::Accurate}) {
      const auto hits = s_.search(space, queries_[2], std::numeric_limits<size_t>::max(), mode);
      ASSERT_TRUE(hits.ok()) << hits.error().to_string();
      EXPECT_EQ(hits->size(), kVectors) << space;
    }
  }
}

TEST_F(VectorSearch, DotAndL2RankByTheirMetricOnVectorsOfManyLengths) {
  struct Case {
    uint32_t space;
    Metric metric;
    Rerank mode;
    size_t floor;  // of the 60 true neighbours of six queries
  };
  // Floors a little under what these codecs reach (57 of 60 for QAM, 52 for
  // UPQ at 512 cells); ranking Dot or L2 by the cosine finds about half.
  const std::vector<Case> cases = {
      {qam_dot_, Metric::Dot, Rerank::Fast, 54},        {qam_dot_, Metric::Dot, Rerank::Accurate, 54},
      {qam_l2_, Metric::L2, Rerank::Fast, 54},          {qam_l2_, Metric::L2, Rerank::Accurate, 54},
      {upq_dot_, Metric::Dot, Rerank::Fast, 49},        {upq_dot_, Metric::Dot, Rerank::Accurate, 49},
      {qam_cos_, Metric::Cosine, Rerank::Accurate, 55}, {upq_cos_, Metric::Cosine, Rerank::Accurate, 49},
  };
  for (const Case& c : cases) {
    size_t found = 0;
    for (const auto& q : queries_) {
      const auto hits = s_.search(c.space, q, 10, c.mode).value();
      found += recall(exact_top(c.space, q, c.metric, 10), hit_ids(hits));
    }
    EXPECT_GE(found, c.floor) << metric_name(c.metric) << " space " << c.space << " mode " << static_cast<int>(c.mode);
  }
}

TEST_F(VectorSearch, EqualDistancesComeInIdOrderOnEveryPath) {
  // Five copies of one vector per space, committed after the rest: equal
  // records, equal distances, ids ascending.
  std::map<uint32_t, std::vector<uint64_t>> copies;
  for (uint32_t space : all_spaces()) {
    for (int i = 0; i < 5; ++i) copies[space].push_back(s_.put(space, a_, queries_[3]));
  }
  s_.commit();
  for (uint32_t space : all_spaces()) {
    for (Rerank mode : {Rerank::Fast, Rerank::Accurate}) {
      const auto hits = s_.search(space, queries_[3], 3, mode).value();
      ASSERT_EQ(hits.size(), 3u);
      EXPECT_EQ(hit_ids(hits), std::vector<uint64_t>(copies[space].begin(), copies[space].begin() + 3))
          << space << " " << static_cast<int>(mode);
    }
  }
}

TEST_F(VectorSearch, SearchesDuringStagingReadTheLastCommit) {
  const auto before = s_.search(qam_cos_, queries_[4], 10).value();
  // A staged copy of the query would be the nearest of all once committed.
  const uint64_t staged = s_.put(qam_cos_, a_, queries_[4]);
  for (uint32_t space : all_spaces()) {
    const auto hits = s_.search(space, queries_[4], 10);
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    for (const VectorHit& h : *hits) EXPECT_NE(h.vector_id, staged);
  }
  EXPECT_EQ(s_.search(qam_cos_, queries_[4], 10).value(), before);
  s_.commit();
  EXPECT_EQ(s_.search(qam_cos_, queries_[4], 10).value()[0].vector_id, staged);
}

TEST_F(VectorSearch, FanoutGateDecidesThePoolNeverTheHits) {
  EXPECT_EQ(parse_query_fanout("1"), 1u);
  EXPECT_EQ(parse_query_fanout("0"), kFanoutUnlimited);
  EXPECT_EQ(parse_query_fanout("abc"), 2u);
  EXPECT_EQ(parse_query_fanout(nullptr), 2u);
  for (uint32_t space : {qam_cos_, upq_cos_}) {
    for (Rerank mode : {Rerank::Fast, Rerank::Accurate}) {
      QueryFanoutGate one(1);
      VectorSearchTrace trace;
      VectorSearchOptions options;
      options.gate = &one;
      options.trace = &trace;
      const auto alone = s_.search(space, queries_[5], 10, mode, options).value();
      EXPECT_TRUE(trace.pooled);
      EXPECT_EQ(one.in_use(), 0u);
      {
        FanoutSlot overlapping(one);  // another query holds the only slot
        const auto second = s_.search(space, queries_[5], 10, mode, options).value();
        EXPECT_FALSE(trace.pooled);  // on its own thread, without waiting
        EXPECT_EQ(second, alone);
        EXPECT_EQ(one.in_use(), 1u);
      }
      QueryFanoutGate unlimited(kFanoutUnlimited);
      options.gate = &unlimited;
      FanoutSlot a(unlimited), b(unlimited), c(unlimited);
      EXPECT_EQ(s_.search(space, queries_[5], 10, mode, options).value(), alone);
      EXPECT_TRUE(trace.pooled);
      EXPECT_EQ(unlimited.in_use(), 0u);
    }
  }
}

TEST_F(VectorSearch, DoublingAUpqQueryChangesNothing) {
  for (const auto& q : queries_) {
    std::vector<float> twice = q;
    for (float& v : twice) v *= 2.0f;
    for (Rerank mode : {Rerank::Fast, Rerank::Accurate}) {
      EXPECT_EQ(s_.search(upq_cos_, twice, 10, mode).value(), s_.search(upq_cos_, q, 10, mode).value());
    }
  }
}

// The file offset of a committed vector's record, and of its segment.
struct StoredPlace {
  uint64_t segment_offset = 0;
  uint64_t record_offset = 0;
  size_t record_len = 0;
};

StoredPlace stored_place(FileEngine& e, uint64_t vector_id) {
  const VectorCatalogEntry& row = e.caches.vector_by_id.at(vector_id);
  const SegmentRef ref = e.segment_registry.find(row.segment_id).value();
  const EmbeddingSpaceDesc* space = e.catalog.tables.embedding_spaces.find(row.embedding_space_id);
  const size_t record_len = e.caches.codec_cache.at(*space->primary_codec_id)->record_len();
  const ByteSpan map = e.io.mapping->bytes();
  const ByteSpan payload = mmap_segment_payload(map, ref, SegmentType::VectorData).value();
  const VectorDataSegment segment = VectorDataSegment::parse(payload, static_cast<uint32_t>(record_len)).value();
  const ByteSpan record = segment.record(row.ordinal).value();
  return {ref.offset, static_cast<uint64_t>(record.data() - map.data()), record_len};
}

// Overwrites bytes of the store file behind the engine's back; its shared
// mapping sees them at once.
void damage(const std::string& path, uint64_t offset, size_t len, uint8_t byte) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> bytes(len, byte);
  ASSERT_EQ(::pwrite(fd, bytes.data(), len, static_cast<off_t>(offset)), static_cast<ssize_t>(len));
  ::close(fd);
}

TEST_F(VectorSearch, UnreadableSegmentFailsTheFullDecodeRerankOnly) {
  const auto before = s_.search(qam_cos_, queries_[0], 10, Rerank::Accurate).value();  // the state is built
  const StoredPlace place = stored_place(s_.engine(), before[0].vector_id);
  damage(s_.path(), place.segment_offset, 4, 0x00);  // the segment header no longer reads
  VectorSearchOptions full;
  full.full_decode_rerank = true;
  EXPECT_FALSE(s_.search(qam_cos_, queries_[0], 10, Rerank::Accurate, full).ok());
  VectorSearchOptions rotated;
  rotated.full_decode_rerank = false;
  EXPECT_EQ(s_.search(qam_cos_, queries_[0], 10, Rerank::Accurate, rotated).value(), before);
  EXPECT_EQ(s_.search(qam_cos_, queries_[0], 10, Rerank::Fast, full).value().size(), 10u);
}

TEST_F(VectorSearch, CorruptUpqRecordFailsAccurateNotFast) {
  const auto fast = s_.search(upq_cos_, queries_[1], 10, Rerank::Fast).value();  // the state is built
  const StoredPlace place = stored_place(s_.engine(), fast[0].vector_id);
  damage(s_.path(), place.record_offset, place.record_len, 0xFF);  // codes past the cells
  EXPECT_EQ(s_.search(upq_cos_, queries_[1], 10, Rerank::Fast).value(), fast);
  const auto accurate = s_.search(upq_cos_, queries_[1], 10, Rerank::Accurate);
  ASSERT_FALSE(accurate.ok());
  EXPECT_EQ(accurate.error().kind(), ErrorKind::Integrity);
  EXPECT_NE(accurate.error().message().find("decodes to cell"), std::string::npos) << accurate.error().message();
}

TEST(VectorSearchCollections, OneCollectionOfAHundredGetsItsOwnTopK) {
  SearchStore s;
  const auto rows = spread_length_vectors(17, 2000);
  std::vector<uint32_t> collections;
  for (int c = 0; c < 100; ++c) collections.push_back(s.collection("c" + std::to_string(c)));
  const uint32_t qam = s.space("qam", s.qam_codec(rows, true), Metric::Cosine);
  const uint32_t upq = s.space("upq", s.upq_codec(rows, true), Metric::Cosine);
  for (uint32_t space : {qam, upq}) {
    for (size_t i = 0; i < rows.size(); ++i) s.put(space, collections[i % 100], rows[i]);
  }
  s.commit();
  for (uint32_t space : {qam, upq}) {
    for (Rerank mode : {Rerank::Fast, Rerank::Accurate}) {
      VectorQuery q;
      q.embedding_space_id = space;
      q.query = rows[37];
      q.k = 10;
      q.rerank = mode;
      q.candidate_budget = 64;  // of 2000 vectors; 20 of them are allowed
      q.collections = std::set<uint32_t>{collections[37]};
      const auto hits = s.search(q).value();
      ASSERT_EQ(hits.size(), 10u) << space;
      for (const VectorHit& h : hits) EXPECT_EQ(h.collection_id, collections[37]);
    }
  }
}

}  // namespace
}  // namespace zorbet
