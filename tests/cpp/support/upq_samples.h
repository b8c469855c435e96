// Seeded radius samples for the UPQ design tests, and the reader of the
// design fixture that the Python tests check an independent fit against.
//
// The generators use only SplitMix64, IEEE double arithmetic and libm's log
// and sqrt, so the Python tests reproduce them bit for bit. Plain values.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zorbet::test {

class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1) from the top 53 bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  uint64_t state_;
};

// Radii of a unit Rayleigh law drawn by inversion.
inline std::vector<float> rayleigh_like_radii(size_t n, uint64_t seed) {
  SplitMix64 rng(seed);
  std::vector<float> out(n);
  for (auto& r : out) r = static_cast<float>(std::sqrt(-2.0 * std::log(1.0 - rng.uniform())));
  return out;
}

// Two Rayleigh populations, of scale 0.6 and 1.7, mixed by a coin per value.
inline std::vector<float> mixture_radii(size_t n, uint64_t seed) {
  SplitMix64 rng(seed);
  std::vector<float> out(n);
  for (auto& r : out) {
    const double u = rng.uniform();
    const double scale = (rng.next() >> 63) != 0 ? 1.7 : 0.6;
    r = static_cast<float>(scale * std::sqrt(-2.0 * std::log(1.0 - u)));
  }
  return out;
}

// One case of tests/data/upq_designs.txt: the sample (its generator, size and
// seed), the budget and the design the fit gives.
struct UpqDesignCase {
  std::string sample;  // "rayleigh", "rayleigh_like" or "mixture"
  size_t n = 0;
  uint64_t seed = 0;
  uint32_t cells = 0;
  std::vector<uint32_t> phases;
  std::vector<float> radii;
};

inline std::vector<float> design_case_sample(const UpqDesignCase& c, const std::vector<float>& rayleigh) {
  if (c.sample == "rayleigh_like") return rayleigh_like_radii(c.n, c.seed);
  if (c.sample == "mixture") return mixture_radii(c.n, c.seed);
  return rayleigh;
}

// Lines: "case <sample> <n> <seed> <cells>", then "phases ..." and
// "radii ..." for it; '#' starts a comment line.
inline std::vector<UpqDesignCase> read_design_cases(const std::string& path) {
  std::vector<UpqDesignCase> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string tag;
    ss >> tag;
    if (tag == "case") {
      out.emplace_back();
      ss >> out.back().sample >> out.back().n >> out.back().seed >> out.back().cells;
    } else if (tag == "phases" && !out.empty()) {
      for (uint32_t p; ss >> p;) out.back().phases.push_back(p);
    } else if (tag == "radii" && !out.empty()) {
      for (float r; ss >> r;) out.back().radii.push_back(r);
    }
  }
  return out;
}

}  // namespace zorbet::test
