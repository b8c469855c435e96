// The vectors a codec that keeps lengths (a Dot or L2 space's) coded more
// than a tenth shorter than they were put (codec/kept_length.h), per
// embedding space: counted where they are encoded, and taken by whoever
// reports them (the database layer warns once a call).
//
// Plain values; the engine's copy is guarded by its engine lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace zorbet {

struct ShortenedVectors {
  uint32_t embedding_space_id = 0;
  std::string space_name;
  uint64_t count = 0;
  // The least read-back length over put length among them.
  float least_ratio = 1.0f;
};

// One entry a space, in the order spaces first appeared.
class ShortenedVectorTally {
 public:
  // Counts `count` vectors of the space, the least ratio among them `least`.
  void add(uint32_t embedding_space_id, const std::string& space_name, uint64_t count, float least) {
    if (count == 0) return;
    auto it = std::find_if(spaces_.begin(), spaces_.end(),
                           [&](const ShortenedVectors& s) { return s.embedding_space_id == embedding_space_id; });
    if (it == spaces_.end()) {
      spaces_.push_back(ShortenedVectors{embedding_space_id, space_name, count, least});
      return;
    }
    it->count += count;
    it->least_ratio = std::min(it->least_ratio, least);
  }
  void add(const ShortenedVectorTally& other) {
    for (const ShortenedVectors& s : other.spaces_) add(s.embedding_space_id, s.space_name, s.count, s.least_ratio);
  }
  bool empty() const { return spaces_.empty(); }
  const std::vector<ShortenedVectors>& spaces() const { return spaces_; }
  // The entries, leaving this empty.
  ShortenedVectorTally take() {
    ShortenedVectorTally out;
    out.spaces_.swap(spaces_);
    return out;
  }

 private:
  std::vector<ShortenedVectors> spaces_;
};

}  // namespace zorbet
