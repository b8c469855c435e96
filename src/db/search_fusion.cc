/*
 * Turns the per-channel rankings of a search into one score per frame and puts them in final
 * order. fuse sums reciprocal-rank or min-max-normalised terms into a FusedScores table.
 * add_recency_channel and half_life_factor then adjust those scores by creation time, and
 * sort_by_score orders the rows. FusedScores keeps its rows in first-appearance order, with a map
 * from frame to row, so any step that pairs rows by position with another list relies on that
 * order holding until the sort.
 */
#include "db/search_fusion.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <variant>

namespace zorbet::db {
namespace {

// Maps a float's bits to a signed integer whose order is the total order.
int32_t total_order_key(float f) {
  const int32_t bits = std::bit_cast<int32_t>(f);
  // For a negative float, bits >> 31 is -1; shifted as unsigned it becomes 0x7FFFFFFF, so the XOR
  // flips every bit but the sign and larger negative magnitudes compare lower. Non-negative floats
  // are left as they are. For example, -0.0 (0x80000000) maps to -1 and +0.0 maps to 0, so +0
  // ranks above -0.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  // An overflow with b < 0 can only have gone past the top, so it gives the maximum. Otherwise it
  // went past the bottom and gives 0, which callers clamp to as an age anyway.
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<int64_t>::max() : 0;
  return out;
}

}  // namespace

float& FusedScores::at(uint64_t frame) {
  // A new frame's index is the current row count, and the row is pushed right after, so the index
  // always points at that frame's own row.
  auto [it, fresh] = index_.try_emplace(frame, rows_.size());
  if (fresh) rows_.emplace_back(frame, 0.0f);
  return rows_[it->second].second;
}

float rrf_term(uint64_t rank, float kf, float weight) {
  // With rank 0 and k = 60 this is 1 / 61.
  const float denominator = (static_cast<float>(rank) + kf) + 1.0f;
  return weight / denominator;
}

FusedScores fuse(std::span<const ChannelRanking> channels, const Fusion& fusion) {
  FusedScores fused;
  if (const auto* rrf = std::get_if<Fusion::Rrf>(&fusion.choice)) {
    const float kf = static_cast<float>(rrf->k);
    for (const ChannelRanking& channel : channels) {
      // Rank r counts positions, not distinct frames, so a frame listed twice in one ranking adds
      // two terms.
      for (size_t r = 0; r < channel.frames.size(); ++r) fused.at(channel.frames[r]) += rrf_term(r, kf);
    }
    return fused;
  }
  const auto& weighted = std::get<Fusion::Weighted>(fusion.choice);
  for (const ChannelRanking& channel : channels) {
    if (channel.scores.empty()) continue;
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (const auto& [frame, s] : channel.scores) {
      // If every score is NaN, lo stays +inf and hi stays -inf. The range is then not positive,
      // and each frame gets 0.5.
      if (std::isnan(s)) continue;
      lo = std::min(lo, s);
      hi = std::max(hi, s);
    }
    const float range = hi - lo;
    const float weight = channel.text ? weighted.text : weighted.vector;
    // The ranking's order, each frame once, so that the fused table's order
    // does not depend on the hash map's.
    std::unordered_set<uint64_t> done;
    done.reserve(channel.scores.size());
    // Scores 2, 4 and 6 give a range of 4, so 4 normalises to 0.5. The done set makes a repeated
    // frame add once, and the score used is the last one given.
    for (uint64_t frame : channel.frames) {
      auto found = channel.scores.find(frame);
      if (found == channel.scores.end() || !done.insert(frame).second) continue;
      const float s = found->second;
      const float norm = range > 0.0f ? (s - lo) / range : 0.5f;
      fused.at(frame) += norm * weight;
    }
  }
  return fused;
}

float half_life_factor(double days, int64_t now, int64_t created) {
  double half = days * 86400.0;
  // A half-life of 0 days gives 0 seconds, which is raised to 1.
  if (std::isnan(half) || half < 1.0) half = 1.0;
  const int64_t age = std::max<int64_t>(saturating_sub(now, created), 0);
  // An age equal to half gives exp2(-1) = 0.5; twice half gives 0.25.
  return static_cast<float>(std::exp2(-static_cast<double>(age) / half));
}

void add_recency_channel(FusedScores& fused, std::span<const std::pair<uint64_t, int64_t>> created, float kf,
                         float weight) {
  std::vector<std::pair<uint64_t, int64_t>> order(created.begin(), created.end());
  // The sort is stable, so frames created at the same time keep the fused table's order, and the
  // earlier one gets the smaller rank.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (size_t r = 0; r < order.size(); ++r) fused.at(order[r].first) += rrf_term(r, kf, weight);
}

bool total_order_above(float a, float b) { return total_order_key(a) > total_order_key(b); }

void sort_by_score(std::vector<std::pair<uint64_t, float>>& rows) {
  // Stability keeps equal scores in first-appearance order, so the final order is reproducible.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return total_order_above(a.second, b.second); });
}

}  // namespace zorbet::db
