// The scoring cores over hand-made records: the exact f32 distance, the
// first-stage distance of each codec (the 5 + 6 sliding engine following
// the metric on Dot and L2), the rotated rerank that sends a failing
// candidate last, and the UPQ int8 scan and exact rerank (scale-free in the
// query, failing on the first corrupt record).
#include "retrieval/vector/vector_scoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "codec/qam_calibration.h"
#include "codec/qam_lloyd_max.h"
#include "codec/upq/upq_calibration.h"
#include "codec/upq/upq_codec.h"
#include "codec/upq/upq_int8.h"
#include "retrieval/vector/upq_search.h"
#include "retrieval/vector/vector_distance.h"
#include "support/seeded_vectors.h"

namespace zorbet {
namespace {

// A candidate whose distance cannot be computed is scored as this value in the rotated rerank, so
// keep_nearest ranks it after every real distance.
constexpr float kInf = std::numeric_limits<float>::infinity();
// Every codec here is calibrated at this dimension, and prepare rejects a query of another length
// (kDim - 1 below).
constexpr uint32_t kDim = 64;

TEST(VectorDistance, F32DistanceByMetric) {
  struct Case {
    std::vector<float> a, b;
    Metric metric;
    float want;
  };
  // Dot is the negated dot product: 1*4 + 2*5 + 3*6 = 32, giving -32. Cosine is 1 minus the
  // cosine, so orthogonal gives 1, parallel 0 and opposite 2, and a zero or empty vector counts as
  // orthogonal. L2 is squared: 3² + 4² = 25.
  const std::vector<Case> cases = {
      {{1, 2, 3}, {4, 5, 6}, Metric::Dot, -32.0f},
      {{1, 0}, {0, 1}, Metric::Cosine, 1.0f},
      {{1, 1}, {2, 2}, Metric::Cosine, 0.0f},
      {{1, 0}, {-3, 0}, Metric::Cosine, 2.0f},
      {{1, 2}, {4, 6}, Metric::L2, 25.0f},
      {{1, 2, 9}, {4, 6}, Metric::L2, 25.0f},  // the shorter length counts
      {{}, {}, Metric::Cosine, 1.0f},
      {{0, 0}, {1, 1}, Metric::Cosine, 1.0f},
      {{}, {}, Metric::L2, 0.0f},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_NEAR(f32_distance(c.a, c.b, c.metric), c.want, 1e-6f) << i;
  }
  // EXPECT_EQ treats -0 and +0 as equal, so the sign bit of the empty Dot result is checked on its
  // own: it must be negative zero.
  const float empty_dot = f32_distance({}, {}, Metric::Dot);
  EXPECT_EQ(empty_dot, 0.0f);
  EXPECT_TRUE(std::signbit(empty_dot));
}

// Vectors with lengths spread over [0.5, 2], so Dot and L2 differ from
// Cosine.
std::vector<std::vector<float>> spread_vectors(uint64_t seed, size_t count) {
  // uniform() of -1 gives length 1.25 - 0.75 = 0.5, and of 1 gives 2. The scale stream uses seed +
  // 1 so that it does not repeat the vectors' own draws.
  auto rows = test::seeded_vectors(seed, count, kDim);
  test::SeededFloats rng(seed + 1);
  for (auto& r : rows) {
    const float scale = (1.25f + 0.75f * rng.uniform()) / l2_norm(r);
    for (float& v : r) v *= scale;
  }
  return rows;
}

// Returns the indices of the k smallest distances, with ties kept in index order by stable_sort. k
// must not exceed d.size(), or resize pads with index 0.
std::vector<size_t> top_of(const std::vector<float>& d, size_t k) {
  std::vector<size_t> idx(d.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return d[a] < d[b]; });
  idx.resize(k);
  return idx;
}

// Counts the entries of b that are also in a; with two top_of lists there are no duplicates, so
// the result lies between 0 and k.
size_t overlap(const std::vector<size_t>& a, const std::vector<size_t>& b) {
  const std::set<size_t> s(a.begin(), a.end());
  size_t n = 0;
  for (size_t x : b) n += s.count(x);
  return n;
}

// Here amp_bits 5 yields a sliding first-stage scorer and 4 does not, as the tests below assert.
std::shared_ptr<const QamLloydMaxCodec> qam_codec(uint8_t amp_bits, const std::vector<std::vector<float>>& sample,
                                                  bool renormalize) {
  auto params = calibrate_qam_params(kDim, amp_bits, 6, sample, renormalize);
  EXPECT_TRUE(params.ok()) << params.error().to_string();
  return QamLloydMaxCodec::from_params(*params).value();
}

// vector_id and position both equal the record index, so cands[i] pairs with rows[i] until
// keep_nearest reorders the list.
std::vector<ScoredCandidate> candidates_of(const std::vector<Bytes>& records) {
  std::vector<ScoredCandidate> out(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    out[i].vector_id = i;
    out[i].position = static_cast<uint32_t>(i);
    out[i].record = records[i];
  }
  return out;
}

TEST(VectorScoring, SlidingFirstStageFollowsDotAndL2OnLongAndShortVectors) {
  const auto rows = spread_vectors(11, 300);
  const auto queries = spread_vectors(12, 8);
  const auto codec = qam_codec(5, rows, /*renormalize=*/false);
  std::vector<Bytes> records;
  for (const auto& r : rows) records.push_back(codec->encode(r).value());

  // Each metric gets its own pass. With 8 queries the total is 80, so at least 64 of the exact
  // top-10 hits must be found.
  for (Metric metric : {Metric::Dot, Metric::L2, Metric::Cosine}) {
    size_t agree = 0, total = 0;
    for (const auto& q : queries) {
      const FirstStageScorer scorer = FirstStageScorer::prepare(*codec, q, metric).value();
      // The 5-bit codec without renormalizing must use the sliding engine for every metric,
      // including Dot and L2, whose lengths it keeps.
      ASSERT_TRUE(scorer.sliding());
      std::vector<ScoredCandidate> cands = candidates_of(records);
      score_first_stage(scorer, cands, /*parallel=*/true);
      std::vector<float> ours, exact, cosine;
      for (size_t i = 0; i < rows.size(); ++i) {
        ours.push_back(cands[i].distance);
        exact.push_back(f32_distance(q, rows[i], metric));
      }
      agree += overlap(top_of(ours, 10), top_of(exact, 10));
      total += 10;
    }
    // The integer engine and 5 + 6 bits lose a little; the metric must not
    // be lost (ranking Dot by cosine keeps about half of these).
    EXPECT_GE(agree, total * 8 / 10) << metric_name(metric);
  }
}

TEST(VectorScoring, PreparedFirstStageIsTheCodecsDistance) {
  const auto rows = spread_vectors(21, 40);
  const auto codec = qam_codec(4, rows, /*renormalize=*/false);
  for (Metric metric : {Metric::Dot, Metric::L2, Metric::Cosine}) {
    const FirstStageScorer scorer = FirstStageScorer::prepare(*codec, rows[0], metric).value();
    EXPECT_FALSE(scorer.sliding());
    for (size_t i = 0; i < rows.size(); ++i) {
      const Bytes rec = codec->encode(rows[i]).value();
      // In the non-sliding path the scorer must match asymmetric_distance bit for bit, not merely
      // to within a tolerance.
      EXPECT_EQ(scorer.distance(rec, 0.0f), codec->asymmetric_distance(rows[0], rec, metric).value());
    }
  }
  // A NaN in the query and a query one element short must each be refused at prepare, on both the
  // plain and the sliding codec.
  std::vector<float> bad = rows[0];
  bad[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(FirstStageScorer::prepare(*codec, bad, Metric::Cosine).ok());
  const auto sliding = qam_codec(5, rows, true);
  EXPECT_FALSE(FirstStageScorer::prepare(*sliding, bad, Metric::Dot).ok());
  EXPECT_FALSE(FirstStageScorer::prepare(*sliding, std::vector<float>(kDim - 1), Metric::Dot).ok());
}

TEST(VectorScoring, RotatedRerankSendsAFailingCandidateLast) {
  const auto rows = spread_vectors(31, 20);
  const auto codec = qam_codec(5, rows, true);
  std::vector<Bytes> records;
  for (const auto& r : rows) records.push_back(codec->encode(r).value());
  records[4].pop_back();  // one byte short: its distance fails
  const QamPreparedQuery q = codec->prepare_query_rotated(rows[4]).value();
  // Serial and parallel runs must give the same values. The candidates are rebuilt on each pass
  // because keep_nearest reorders them.
  for (bool parallel : {false, true}) {
    std::vector<ScoredCandidate> cands = candidates_of(records);
    qam_rotated_rerank(*codec, q, Metric::Cosine, cands, parallel);
    for (size_t i = 0; i < cands.size(); ++i) {
      if (i == 4) continue;
      EXPECT_EQ(cands[i].distance,
                codec->asymmetric_distance_with_rotated(q.rotated, q.norm, records[i], Metric::Cosine).value());
    }
    EXPECT_EQ(cands[4].distance, kInf);
    // Keeping all candidates sorts the whole list, so the infinite distance lands last.
    keep_nearest(cands, cands.size());
    EXPECT_EQ(cands.back().vector_id, 4u);
  }
  const Bytes whole = codec->encode(rows[2]).value();
  // decoded_distance must equal the f32 distance to the lossy decode exactly, and it must fail on
  // the truncated record.
  EXPECT_EQ(decoded_distance(*codec, whole, rows[1], Metric::L2).value(),
            f32_distance(rows[1], codec->decode_lossy(whole).value(), Metric::L2));
  EXPECT_FALSE(decoded_distance(*codec, records[4], rows[1], Metric::L2).ok());
}

// Each record is also expanded into an int8 row of kDim values, stored contiguously with row i at
// offset i * kDim and its scale at scales_[i]. Later damage to records_ leaves these rows
// untouched.
class UpqCores : public ::testing::Test {
 protected:
  void SetUp() override {
    rows_ = spread_vectors(41, 60);
    auto params = calibrate_upq_params(kDim, 512, 1, rows_);
    ASSERT_TRUE(params.ok()) << params.error().to_string();
    codec_ = UpqCodec::from_params(*params).value();
    for (const auto& r : rows_) records_.push_back(codec_->encode(r).value());
    int8_rows_.resize(records_.size() * kDim);
    for (size_t i = 0; i < records_.size(); ++i) {
      scales_.push_back(upq_int8_row(codec_->row_tables(), records_[i].data(), int8_rows_.data() + i * kDim).value());
    }
  }

  // The query is rotated, quantized to int8 and scanned against every stored row in parallel. The
  // candidates come back in record order.
  std::vector<ScoredCandidate> i8_scores(const std::vector<float>& query) {
    const UpqPreparedQuery q = codec_->prepare_query_rotated(query).value();
    std::vector<int8_t> q8(kDim);
    quantize_query_i8(q.rotated(), q8);
    std::vector<ScoredCandidate> cands = candidates_of(records_);
    upq_i8_score(q8, int8_rows_.data(), kDim, scales_.data(), cands, true);
    return cands;
  }

  std::vector<std::vector<float>> rows_;
  std::shared_ptr<const UpqCodec> codec_;
  std::vector<Bytes> records_;
  std::vector<int8_t> int8_rows_;
  std::vector<float> scales_;
};

TEST_F(UpqCores, DoublingTheQueryChangesNoDistance) {
  std::vector<float> twice = rows_[7];
  for (float& v : twice) v *= 2.0f;
  const auto once = i8_scores(rows_[7]), doubled = i8_scores(twice);
  for (size_t i = 0; i < once.size(); ++i) EXPECT_EQ(once[i].distance, doubled[i].distance) << i;
  // The query's own record comes first and points its way.
  std::vector<ScoredCandidate> ranked = once;
  keep_nearest(ranked, 1);
  EXPECT_EQ(ranked[0].vector_id, 7u);
  EXPECT_LT(ranked[0].distance, 0.0f);

  // Run a is parallel on the query, while run b is serial on its double, so one comparison covers
  // both scale and threading. Exact distances must stay within the Cosine range of 0 to 2.
  std::vector<ScoredCandidate> a = candidates_of(records_), b = candidates_of(records_);
  ASSERT_TRUE(upq_exact_rerank(*codec_, codec_->prepare_query_rotated(rows_[7]).value(), a, true).ok());
  ASSERT_TRUE(upq_exact_rerank(*codec_, codec_->prepare_query_rotated(twice).value(), b, false).ok());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].distance, b[i].distance) << i;
    EXPECT_GE(a[i].distance, -1e-5f);
    EXPECT_LE(a[i].distance, 2.0f + 1e-5f);
  }
}

TEST_F(UpqCores, ACorruptRecordFailsTheExactRerankNotTheScan) {
  // Every 11-bit code 2047: past the 512 cells.
  std::fill(records_[9].begin(), records_[9].end(), uint8_t{0xFF});
  std::fill(records_[30].begin(), records_[30].end(), uint8_t{0xFF});
  const auto scanned = i8_scores(rows_[1]);  // the rows were made before the damage
  // The int8 scan reads only the rows built in SetUp, so it still scores all 60 candidates.
  EXPECT_EQ(scanned.size(), records_.size());
  for (bool parallel : {false, true}) {
    std::vector<ScoredCandidate> cands = candidates_of(records_);
    // Records 9 and 30 are both damaged in the same way, so the message check holds whichever one
    // a serial or parallel run reports.
    const Status s = upq_exact_rerank(*codec_, codec_->prepare_query_rotated(rows_[1]).value(), cands, parallel);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::Integrity);
    EXPECT_NE(s.error().message().find("pair 0 decodes to cell 2047"), std::string::npos) << s.error().message();
  }
}

}  // namespace
}  // namespace zorbet
