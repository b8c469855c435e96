/*
 * Checks search execution against a reference built outside the code under test. search_depths is
 * tested on a table of cases that shows the coverage rule, the recency-range rule and saturation.
 * reference() recomputes the expected hits from raw query_text and vector_search calls: it re-runs
 * each channel deeper until enough hits survive the collection and time filters, then fuses the
 * channels, applies recency, sorts and reads back the keys. expect_same_hits compares positions
 * bit for bit but lets tied scores come in any order. SearchCorpus builds a fixed seeded corpus of
 * 600 frames, and the last test runs each mix of collection list, channels, fusion, recency and k
 * through both paths.
 */
#include "db/search_exec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/store_search.h"
#include "retrieval/text/text_query.h"
#include "retrieval/vector/vector_search.h"
#include "support/db_search_store.h"
#include "support/seeded_vectors.h"

namespace zorbet::db {
namespace {

using test::DbSearchStore;
using test::text_field;
using test::vector_field;

// The ceiling that every depth product saturates at.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The expected depths follow the formulas in reference(). The text depth is max(4k, 100) when the
// search covers every user collection, and otherwise 64k clamped to between 1000 and 50000. The
// vector depth is max(8k, 100) with a time range and max(2k, 50) without. For example, k=20 over 1
// of 2 collections gives a text depth of 1280, and with a range k=20 gives a vector depth of 160.
TEST(SearchDepths, FollowTheCoverageAndRecencyRules) {
  struct Case {
    uint64_t k, searched, users;
    bool range;
    SearchDepths want;
  };
  const Case cases[] = {
      {10, 1, 1, false, {100, 50}},
      {30, 1, 1, false, {120, 60}},
      {10, 1, 2, false, {1000, 50}},
      {20, 1, 2, false, {1280, 50}},
      {1000, 1, 2, false, {50000, 2000}},
      {10, 2, 2, false, {100, 50}},
      {10, 3, 2, false, {100, 50}},
      {10, 1, 1, true, {100, 100}},
      {20, 1, 1, true, {100, 160}},
      {1, 0, 0, false, {100, 50}},
      // Saturating: nothing wraps, whatever k is.
      {kMax, 1, 1, false, {kMax, kMax}},
      {kMax / 3, 1, 2, true, {50000, kMax}},
      {(kMax >> 2) + 1, 1, 1, false, {kMax, uint64_t{1} << 63}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.k << " " << c.searched << "/" << c.users << " " << c.range);
    EXPECT_EQ(search_depths(c.k, c.searched, c.users, c.range), c.want);
  }
  // Each deeper pass multiplies the depth by 4, saturating: 100 becomes 400, and kMax/2 becomes
  // kMax.
  EXPECT_EQ(deeper_depth(100), 400u);
  EXPECT_EQ(deeper_depth(kMax / 2), kMax);
}

TEST(SearchDepths, UserCollectionsLeaveOutInternalNamesOnly) {
  DbSearchStore store;  // holds "~zorbet.schema"
  store.collection("a", std::nullopt);
  store.collection("~internal", std::nullopt);
  store.collection("", std::nullopt);
  store.collection("b~", std::nullopt);
  auto guard = store.shared().read().value();
  const FileEngine& e = *guard;
  e.engine_lock.assert_held_shared();
  // Only names that begin with '~' are left out. "a", the empty name and "b~" make 3, and both
  // "~internal" and "~zorbet.schema" are excluded.
  EXPECT_EQ(count_user_collections(e), 3u);
}

// ---------------------------------------------------------------- reference
//
// What a search must return, worked out apart from the code under test from
// the engine's own channel outputs: the same query_text and vector_search
// calls at the same depths and re-runs, then membership by walking the
// committed lists, the range, fusion, recency, order and read-back.

struct RefHit {
  // The frame's metadata bytes as stored, which are compared with the encoded key of each hit.
  Bytes key;
  std::string collection;
  // The final score after fusion and recency.
  float score;
};

// Orders floats by their bit patterns, for use as a sort key. When the signs differ, the
// non-negative value ranks above, so +0 ranks above -0. Among negatives, fewer magnitude bits
// means a larger value. Among positives, more bits ranks higher, which puts a positive NaN above
// +inf.
bool ranks_above(float a, float b) {
  // Negative floats order by descending magnitude bits; positive ascending.
  const uint32_t ua = std::bit_cast<uint32_t>(a), ub = std::bit_cast<uint32_t>(b);
  const bool na = ua >> 31, nb = ub >> 31;
  if (na != nb) return nb;
  return na ? ua < ub : ua > ub;
}

// One channel's output: frames in the engine's rank order and each frame's score. The text flag
// picks the weight used by weighted fusion.
struct Ranking {
  bool text = false;
  std::vector<uint64_t> frames;
  std::map<uint64_t, float> score;
};

std::vector<RefHit> reference(const FileEngine& e, const std::vector<SearchedCollection>& searched,
                              const SearchPlan& plan, const Search& search) REQUIRES_SHARED(e.engine_lock) {
  const uint64_t k = search.top_k;
  uint64_t users = 0;
  // Counts user collections by the same rule as count_user_collections: the empty name or a first
  // character other than '~'.
  for (const CollectionDesc& c : collection_rows(e)) users += (c.name.empty() || c.name[0] != '~') ? 1 : 0;
  // Saturating multiply. Every call passes a nonzero constant as b, so the division is defined.
  auto times = [](uint64_t a, uint64_t b) { return a > kMax / b ? kMax : a * b; };
  const Recency::Range* range = search.recency ? std::get_if<Recency::Range>(&search.recency->choice) : nullptr;
  const uint64_t text_depth = searched.size() >= users
                                  ? std::max<uint64_t>(times(k, 4), 100)
                                  : std::min<uint64_t>(std::max<uint64_t>(times(k, 64), 1000), 50000);
  const uint64_t vector_depth = range ? std::max<uint64_t>(times(k, 8), 100) : std::max<uint64_t>(times(k, 2), 50);
  // Without a range this set stays empty and is never consulted.
  std::set<uint64_t> allowed;
  if (range) {
    for (const SearchedCollection& c : searched) {
      for (uint64_t f : frames_in_time_range(e, {c.id, range->from, range->to})) allowed.insert(f);
    }
  }
  std::map<uint64_t, std::string> named;
  std::vector<Ranking> channels;
  if (plan.text) {
    // Re-runs the text query four times deeper each pass. It stops once k hits survive the
    // filters, once the engine returns fewer hits than asked (so nothing more exists), or once the
    // depth has saturated.
    for (uint64_t depth = text_depth;; depth = times(depth, 4)) {
      TextQuery q;
      q.top_k = depth;
      q.query = plan.text->query;
      q.scorer = plan.text->scorer;
      q.text_space_id = plan.text->text_space_id;
      auto hits = query_text(e, q);
      EXPECT_TRUE(hits.ok());
      Ranking r;
      r.text = true;
      std::map<uint64_t, std::string> names;
      for (const TextHit& h : *hits) {
        const std::string* owner = nullptr;
        // Ownership comes from the committed member lists, and the first listed collection that
        // holds the frame wins. Hits from collections that were not searched, or outside the
        // range, are dropped.
        for (const SearchedCollection& c : searched) {
          const auto& ids = committed_members(e, c.id).frame_ids;
          if (std::find(ids.begin(), ids.end(), h.ordinal) != ids.end()) {
            owner = &c.name;
            break;
          }
        }
        if (owner == nullptr || (range && !allowed.count(h.ordinal))) continue;
        names.emplace(h.ordinal, *owner);
        r.frames.push_back(h.ordinal);
        r.score[h.ordinal] = h.score;
      }
      // Only the final pass's names and ranking are kept; emplace and insert keep the first name
      // recorded for a frame.
      if (r.score.size() >= k || hits->size() < depth || depth == kMax) {
        for (auto& n : names) named.insert(n);
        channels.push_back(r);
        break;
      }
    }
  }
  for (const VectorPlan& v : plan.vectors) {
    std::set<uint32_t> ids;
    // The set removes repeated collections, such as "b" listed twice.
    for (const SearchedCollection& c : searched) ids.insert(c.id);
    for (uint64_t depth = vector_depth;; depth = times(depth, 4)) {
      VectorQuery q;
      q.embedding_space_id = v.embedding_space_id;
      q.query = v.query;
      q.k = depth;
      q.collections = ids;
      q.rerank = v.rerank;
      auto hits = vector_search(e, q);
      EXPECT_TRUE(hits.ok());
      Ranking r;
      std::map<uint64_t, std::string> names;
      for (const VectorHit& h : *hits) {
        if (range && !allowed.count(h.frame_id)) continue;
        for (const SearchedCollection& c : searched) {
          if (c.id == h.collection_id) {
            names.emplace(h.frame_id, c.name);
            break;
          }
        }
        r.frames.push_back(h.frame_id);
        // The distance is negated so that, as with text scores, higher ranks better.
        r.score[h.frame_id] = -h.distance;
      }
      if (r.score.size() >= k || hits->size() < depth || depth == kMax) {
        for (auto& n : names) named.insert(n);
        channels.push_back(r);
        break;
      }
    }
  }
  std::map<uint64_t, float> fused;
  if (const auto* rrf = std::get_if<Fusion::Rrf>(&search.fusion.choice)) {
    for (const Ranking& r : channels) {
      for (size_t i = 0; i < r.frames.size(); ++i) {
        // The RRF term for rank i, counted from 0, is 1/((i + k) + 1) in float. With k=60 the top
        // hit adds 1/61, and with k=0 it adds 1. Terms from every channel add up per frame.
        fused[r.frames[i]] += 1.0f / ((static_cast<float>(i) + static_cast<float>(rrf->k)) + 1.0f);
      }
    }
  } else {
    const auto& w = std::get<Fusion::Weighted>(search.fusion.choice);
    for (const Ranking& r : channels) {
      // Min-max normalises each channel, leaving NaN scores out of the bounds. When all the scores
      // are equal, including a single hit, each score becomes 0.5. For example, scores 2, 4 and 6
      // become 0, 0.5 and 1, and are then multiplied by the text or vector weight.
      float lo = INFINITY, hi = -INFINITY;
      for (const auto& [f, s] : r.score) {
        if (s != s) continue;
        lo = s < lo ? s : lo;
        hi = s > hi ? s : hi;
      }
      for (const auto& [f, s] : r.score) {
        const float norm = (hi - lo) > 0.0f ? (s - lo) / (hi - lo) : 0.5f;
        fused[f] += norm * (r.text ? w.text : w.vector);
      }
    }
  }
  if (search.recency) {
    if (const auto* rc = std::get_if<Recency::RrfChannel>(&search.recency->choice)) {
      // std::get here requires the fusion to be RRF and takes its k.
      const float kf = static_cast<float>(std::get<Fusion::Rrf>(search.fusion.choice).k);
      std::vector<std::pair<int64_t, uint64_t>> by_time;
      for (const auto& [f, s] : fused) by_time.emplace_back(frame_full(e, f)->created_at, f);
      // Frames are ranked newest first, and the weighted RRF term for that rank is added to each
      // fused score.
      std::sort(by_time.begin(), by_time.end(), [](auto& a, auto& b) { return a.first > b.first; });
      // Equal times may take any order: only times that are all distinct
      // are compared exactly (the corpus gives each frame its own time).
      for (size_t i = 0; i < by_time.size(); ++i) {
        fused[by_time[i].second] += rc->weight / ((static_cast<float>(i) + kf) + 1.0f);
      }
    } else if (const auto* hl = std::get_if<Recency::HalfLife>(&search.recency->choice)) {
      // The half-life is converted to seconds, with a floor of 1 second and NaN treated as 1. A
      // frame exactly one half-life older than now keeps half its score; for example, 3 days gives
      // 259200 s. Frames newer than now keep their full score.
      const double half = std::isnan(hl->days * 86400.0) ? 1.0 : std::max(hl->days * 86400.0, 1.0);
      for (auto& [f, s] : fused) {
        const int64_t age = std::max<int64_t>(*search.now - frame_full(e, f)->created_at, 0);
        s *= static_cast<float>(std::exp2(-static_cast<double>(age) / half));
      }
    }
  }
  std::vector<std::pair<uint64_t, float>> rows(fused.begin(), fused.end());
  // The map gives frame-id order, and the stable sort keeps that order among equal scores.
  std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return ranks_above(a.second, b.second); });
  std::vector<RefHit> out;
  for (const auto& [f, s] : rows) {
    auto meta = read_metadata_ref(e, f);
    EXPECT_TRUE(meta.ok());
    // Frames without metadata, or whose metadata does not decode as a key, produce no hit.
    if (!*meta || !Key::decode(**meta)) continue;
    auto n = named.find(f);
    // A frame with no recorded owner is attributed to the first searched collection.
    out.push_back(RefHit{**meta, n == named.end() ? searched[0].name : n->second, s});
  }
  return out;
}

// `want` is every hit the reference read back, past k. Scores must agree
// bit for bit position by position; hits of equal score may come in any
// order, so each group of them is compared as a set, and the group that k
// cuts may hold any of the tied hits.
void expect_same_hits(const std::vector<SearchHit>& got, const std::vector<RefHit>& want, uint64_t k) {
  // Exactly min(k, number of reference hits) results are expected.
  ASSERT_EQ(got.size(), std::min<uint64_t>(k, want.size()));
  size_t start = 0;
  while (start < got.size()) {
    const uint32_t bits = std::bit_cast<uint32_t>(want[start].score);
    size_t end = start;
    while (end < want.size() && std::bit_cast<uint32_t>(want[end].score) == bits) ++end;
    std::multiset<std::pair<Bytes, std::string>> tied;
    for (size_t i = start; i < end; ++i) tied.emplace(want[i].key, want[i].collection);
    for (size_t i = start; i < std::min(end, got.size()); ++i) {
      EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), bits) << "position " << i;
      auto found = tied.find({got[i].key.encode(), got[i].collection});
      if (found == tied.end()) {
        ADD_FAILURE() << "position " << i << " is not among the hits tied there";
      } else {
        tied.erase(found);
      }
    }
    start = end;
  }
}

// Three collections sharing one text space and three vector spaces; every
// frame has its own creation time, spread over 60 days.
class SearchCorpus : public ::testing::Test {
 protected:
  static constexpr int64_t kDay = 86400;
  static constexpr int64_t kStart = 1'600'000'000;

  void SetUp() override {
    // The three vector spaces are all built from the same 256 seeded sample vectors.
    const uint32_t dim = store_.dim();
    const auto sample = test::seeded_vectors(7, 256, dim);
    words_ = store_.text_space("words");
    for (const char* name : {"v1", "v2", "v3"}) spaces_.push_back(store_.vector_space(name, sample));
    const std::vector<FieldBinding> fields = {text_field("body", "words"), vector_field("e1", "v1", dim),
                                              vector_field("e2", "v2", dim), vector_field("e3", "v3", dim)};
    for (const char* name : {"a", "b", "c"}) ids_.push_back(store_.collection(name, fields));
    const char* vocab[] = {"apple", "river", "stone", "cloud", "ember", "frost", "grove", "harbor",
                           "iris",  "jade",  "kite",  "lumen", "maple", "north", "ocean", "pine"};
    test::SeededFloats rng(99);
    const auto vectors = test::seeded_vectors(11, 3 * kPer * 3, dim);
    size_t v = 0;
    for (size_t c = 0; c < ids_.size(); ++c) {
      for (int i = 0; i < kPer; ++i) {
        std::string text;
        // Each frame's text is 1 to 6 words drawn from the 16-word vocabulary by the seeded
        // generator.
        const uint64_t words = 1 + rng.next_u64() % 6;
        for (uint64_t w = 0; w < words; ++w) {
          text += vocab[rng.next_u64() % 16];
          text += ' ';
        }
        DbSearchStore::Put put;
        put.text = text;
        // The frame index runs over all 600 frames, 8640 s apart, plus the collection index. For
        // example, b's first frame is kStart + 1728000 + 1, which is 20 days and 1 s after kStart.
        put.created_at =
            kStart + static_cast<int64_t>((c * kPer + i) * 60 * kDay / (3 * kPer)) + static_cast<int64_t>(c);
        // Each frame takes the next three seeded vectors, one per space, so 1800 are used in all.
        for (uint32_t space : spaces_) put.vectors.emplace_back(space, vectors[v++]);
        store_.put(ids_[c], Key::str(std::string(1, "abc"[c]) + std::to_string(i)), put, words_);
      }
    }
    store_.commit();
  }

  static constexpr int kPer = 200;
  DbSearchStore store_;
  uint32_t words_ = 0;
  std::vector<uint32_t> spaces_;
  std::vector<uint32_t> ids_;
};

TEST_F(SearchCorpus, MatchesTheReferenceForEveryFusionRecencyAndChannelMix) {
  const uint32_t dim = store_.dim();
  const auto queries = test::seeded_vectors(1234, 3, dim);
  const std::vector<Fusion> fusions = {Fusion{Fusion::Rrf{60}}, Fusion{Fusion::Rrf{0}},
                                       Fusion{Fusion::Weighted{1.0f, 0.5f}}};
  // The range covers days 20 to 30, and now is day 25.
  const int64_t mid = kStart + 20 * kDay;
  const std::vector<std::optional<Recency>> recencies = {std::nullopt, Recency{Recency::Range{mid, mid + 10 * kDay}},
                                                         Recency{Recency::HalfLife{3.0}},
                                                         Recency{Recency::RrfChannel{9.0, 0.7f}}};
  // Collection b is listed twice, to check that repeats neither double the hits nor change which
  // collection a hit is attributed to.
  const std::vector<std::vector<SearchedCollection>> lists = {
      {{ids_[0], "a"}},
      {{ids_[2], "c"}, {ids_[0], "a"}},
      {{ids_[1], "b"}, {ids_[1], "b"}, {ids_[2], "c"}, {ids_[0], "a"}}};
  int checked = 0;
  for (const auto& searched : lists) {
    for (int mix = 0; mix < 5; ++mix) {
      Search s;
      if (mix != 1) s.text("body", mix == 4 ? "apple stone" : "river kite ocean", {});
      // mix 0 is text only, mix 1 is one vector without text, and mixes 2 to 4 add 1 to 3 vectors
      // to the text. The second vector uses Fast reranking.
      const int vectors = mix == 0 ? 0 : mix == 1 ? 1 : mix - 1;
      for (int i = 0; i < vectors; ++i)
        s.vector("e" + std::to_string(i + 1), queries[i], i == 1 ? Rerank::Fast : Rerank::Accurate);
      // The plan is resolved against a's fields. All three collections share those fields, so the
      // same plan serves every list.
      auto plan = resolve_search_channels(store_.catalog(), *store_.catalog().collections.at("a").fields, "x", s);
      ASSERT_TRUE(plan.ok()) << plan.error().to_string();
      for (const Fusion& fusion : fusions) {
        for (const auto& recency : recencies) {
          if (recency && recency->tag() == 2 && fusion.tag() == 1) continue;
          for (uint64_t k : {1u, 10u, 40u}) {
            s.fusion = fusion;
            s.recency = recency;
            s.top_k = k;
            s.now = mid + 5 * kDay;
            SCOPED_TRACE(::testing::Message()
                         << "collections " << searched.size() << " mix " << mix << " fusion " << int(fusion.tag())
                         << " recency " << (recency ? int(recency->tag()) : -1) << " k " << k);
            // execute_search takes the locks itself, and the reference is then computed under a
            // read guard on the same committed state.
            auto got = execute_search(store_.shared(), searched, *plan, s);
            ASSERT_TRUE(got.ok()) << got.error().to_string();
            auto guard = store_.shared().read().value();
            const FileEngine& e = *guard;
            e.engine_lock.assert_held_shared();
            expect_same_hits(*got, reference(e, searched, *plan, s), k);
            ++checked;
          }
        }
      }
    }
  }
  // Checks that the nested loops actually ran their combinations.
  EXPECT_GT(checked, 400);
}

}  // namespace
}  // namespace zorbet::db
