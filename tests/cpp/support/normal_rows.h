// Rows of standard normal floats from the standard library's Mersenne
// Twister (mt19937_64) and normal distribution, drawn row by row: sample data
// for codec calibration and vector tests whose expectations are not pinned
// to the values (seeded_vectors.h gives values that are).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace zorbet::test {

inline std::vector<std::vector<float>> normal_rows(uint64_t seed, size_t count, size_t dim) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> rows(count, std::vector<float>(dim));
  for (auto& r : rows) {
    for (auto& v : r) v = normal(rng);
  }
  return rows;
}

}  // namespace zorbet::test
