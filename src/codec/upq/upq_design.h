// The ring design of a UPQ codec: how many rings, their radii and how many
// phase cells each gets within a budget of `cells` codes, fitted to a sample
// of pair radii in units of their pair's scale.
//
// The fit minimises the modelled mean squared error of coding a radius x on
// ring j, (x - r_j)^2 + x r_j w_j with w_j the ring's angular weight. It tries
// 24, 32, 40 and 48 rings, those whose 4 cells a ring fit the budget (all of
// them from 192 cells on; 24 and 32 at 128); a budget below 96 holds none of
// them and tries a sixteenth, an eighth and a quarter of the budget instead
// (at least 2), so that every budget from 8 cells gets a design the codec can
// store. For each ring count it alternates thirty times between the
// radii that minimise the model over each ring's samples and a greedy
// power-of-two split of the budget, and keeps the pass of lowest error. Only a
// pass whose split the codec can store (every count a power of two of at
// least 4, summing to at most `cells`) may be kept while such a pass exists,
// so that a small sample cannot pick the equal split the first pass tries.
//
// Pure and deterministic: double precision throughout, every sort and tie
// broken the same way, libm's cbrt the only transcendental function.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace zorbet {

struct UpqDesign {
  std::vector<float> ring_radii;       // ascending
  std::vector<uint32_t> ring_phases;   // phase cells per ring
  std::vector<uint32_t> ring_bases;    // first code of each ring
  std::vector<float> ring_thresholds;  // one fewer than the rings
  double distortion = 0.0;             // modelled mean squared error
  uint32_t cells = 0;                  // the budget fitted for

  // Format "UpqDesign::fit: cells {} below the smallest budget 8 (two rings
  // of 4 cells)" before any work, then Format "UpqDesign::fit: need a
  // non-empty sample and ≥2 rings" for an empty sample. The design returned
  // is always storable: every phase count a power of two of at least 4,
  // their sum at most `cells`.
  static Result<UpqDesign> fit(std::span<const float> radii, uint32_t cells);
};

// The usual ring counts, in order; the smallest budget a design can hold (2
// rings of 4 cells); the size above which a sample is thinned by an integer
// stride.
inline constexpr uint32_t kUpqCandidateRings[] = {24, 32, 40, 48};
inline constexpr uint32_t kUpqMinDesignCells = 8;
inline constexpr size_t kUpqDesignSampleTarget = 400000;

// The ring counts the fit tries for a budget of `cells` (see above).
std::vector<uint32_t> upq_candidate_rings(uint32_t cells);

// The 400,000 quantiles of the unit Rayleigh law that the Rayleigh design
// fits: sqrt(-2 ln(1 - (i + 0.5) / 400000)) in double precision, as f32.
std::vector<float> upq_rayleigh_sample();

}  // namespace zorbet
