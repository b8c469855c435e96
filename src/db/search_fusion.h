// The arithmetic of a search after its channels ran: reciprocal-rank and
// weighted fusion of the channel rankings, the half-life decay, the recency
// channel's ranks, and the final order. All scores are f32, summed in the
// order stated at each function so that a result is reproducible bit for
// bit; the decay alone is worked out in f64 and applied in f32.
//
// Plain functions over per-call values; no engine, no locks.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/search.h"

namespace zorbet::db {

// One channel's ranking: frame ids in the order the channel gave them (a
// frame may appear twice when it has two vectors in one space) and the
// frame's score (text score, or minus the vector distance; larger is
// better), the last one given winning.
struct ChannelRanking {
  bool text = false;
  std::vector<uint64_t> frames;
  std::unordered_map<uint64_t, float> scores;

  // Appends the frame and sets its score.
  void add(uint64_t frame, float score) {
    frames.push_back(frame);
    scores[frame] = score;
  }
};

// The fused score of every frame that appears in any ranking, in the order
// frames first appear (channel by channel, rank by rank).
class FusedScores {
 public:
  // The frame's score, added at 0 when new.
  float& at(uint64_t frame);
  std::vector<std::pair<uint64_t, float>>& rows() { return rows_; }
  const std::vector<std::pair<uint64_t, float>>& rows() const { return rows_; }

 private:
  std::vector<std::pair<uint64_t, float>> rows_;
  std::unordered_map<uint64_t, size_t> index_;
};

// 1 / ((r + kf) + 1) in f32, in exactly that order; times `weight` first
// when given (weight / (...)).
float rrf_term(uint64_t rank, float kf, float weight = 1.0f);

// Fuses the channels in order. Rrf {k}: each position r of each ranking adds
// rrf_term(r, float(k)) to its frame. Weighted {text, vector}: each channel
// with scores adds, per scored frame, weight x (s - min) / (max - min), or
// weight x 0.5 when the range is not positive (one frame, equal scores, or
// NaN), min and max passing over NaN scores.
FusedScores fuse(std::span<const ChannelRanking> channels, const Fusion& fusion);

// The half-life decay of a score: exp2(-age / half) rounded to f32, where
// half = max(days x 86400, 1) seconds (a NaN product gives 1) and age =
// max(now - created, 0), the difference saturating at the i64 limits. A
// frame created after `now` keeps its score (factor 1).
float half_life_factor(double days, int64_t now, int64_t created);

// Recency channel: `created` holds (frame, creation time) in the fused
// table's order; adds weight / ((r + kf) + 1) to each frame by its rank r
// among them, newest first, ties kept in the given order.
void add_recency_channel(FusedScores& fused, std::span<const std::pair<uint64_t, int64_t>> created, float kf,
                         float weight);

// True when a ranks above b under the IEEE 754 total order: +NaN above
// every number, -NaN below, +0 above -0.
bool total_order_above(float a, float b);

// Sorts stably by score, highest first, under the total order.
void sort_by_score(std::vector<std::pair<uint64_t, float>>& rows);

}  // namespace zorbet::db
