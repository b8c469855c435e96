#include "codec/upq/upq_design.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <string>

#include "codec/upq/upq_geometry.h"

namespace zorbet {

namespace {

constexpr size_t kHistogramBins = 2048;
constexpr double kHistogramFloor = 8.0;
constexpr int kPasses = 30;
constexpr uint32_t kMinPhases = 4;
constexpr double kEmptyRingSpread = 0.013;
constexpr double kGainFloor = 1e-12;
constexpr double kFourPiSquared = 39.47841760435743;

// Orders doubles by the IEEE-754 total order (-NaN < -inf < ... < -0 < +0 <
// ... < +inf < +NaN) as unsigned integers.
uint64_t total_order_key(double v) {
  const uint64_t u = std::bit_cast<uint64_t>(v);
  return (u >> 63) != 0 ? ~u : u | (uint64_t{1} << 63);
}

bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

// The thinned sample, sorted, with its prefix sums; the same for every
// candidate ring count, so it is built once.
struct SortedSample {
  std::vector<double> x;
  std::vector<double> s1;  // s1[i] = sum of x[t] for t < i
  std::vector<double> s2;  // s2[i] = sum of x[t]^2 for t < i
};

SortedSample sorted_sample(std::span<const float> radii) {
  const size_t stride = std::max<size_t>(1, radii.size() / kUpqDesignSampleTarget);
  SortedSample s;
  s.x.reserve((radii.size() + stride - 1) / stride);
  for (size_t i = 0; i < radii.size(); i += stride) s.x.push_back(static_cast<double>(radii[i]));
  std::sort(s.x.begin(), s.x.end(), total_less);
  s.s1.assign(s.x.size() + 1, 0.0);
  s.s2.assign(s.x.size() + 1, 0.0);
  for (size_t i = 0; i < s.x.size(); ++i) {
    s.s1[i + 1] = s.s1[i] + s.x[i];
    s.s2[i + 1] = s.s2[i] + s.x[i] * s.x[i];
  }
  return s;
}

// Initial radii at the quantiles of the cube root of the radius histogram.
std::vector<double> initial_radii(const std::vector<double>& x, uint32_t rings) {
  const double top = std::fmax(x.back(), kHistogramFloor);
  std::vector<double> count(kHistogramBins, 0.0);
  for (const double v : x) {
    const double b = std::floor(v / top * static_cast<double>(kHistogramBins));
    size_t bin = 0;
    if (b >= static_cast<double>(kHistogramBins - 1)) {
      bin = kHistogramBins - 1;
    } else if (b > 0.0) {
      bin = static_cast<size_t>(b);
    }
    count[bin] += 1.0;
  }
  std::vector<double> cum(kHistogramBins);
  double run = 0.0;
  for (size_t i = 0; i < kHistogramBins; ++i) {
    run += std::cbrt(count[i]);
    cum[i] = run;
  }
  std::vector<double> r(rings);
  for (uint32_t j = 0; j < rings; ++j) {
    const double target = cum[kHistogramBins - 1] * ((static_cast<double>(j) + 0.5) / static_cast<double>(rings));
    size_t idx = kHistogramBins - 1;
    for (size_t i = 0; i < kHistogramBins; ++i) {
      if (cum[i] >= target) {
        idx = i;
        break;
      }
    }
    r[j] = top * (static_cast<double>(idx) + 0.5) * (1.0 / static_cast<double>(kHistogramBins));
  }
  return r;
}

// Whether the codec can store this split: powers of two of at least 4 that
// fit the budget.
bool storable_split(const std::vector<uint32_t>& phases, uint32_t cells) {
  uint64_t sum = 0;
  for (const uint32_t p : phases) {
    if (p < kMinPhases || !std::has_single_bit(p)) return false;
    sum += p;
  }
  return sum <= cells;
}

uint64_t phase_sum(const std::vector<uint32_t>& phases) {
  return std::accumulate(phases.begin(), phases.end(), uint64_t{0});
}

struct Pass {
  std::vector<double> radii;
  std::vector<uint32_t> phases;
  double distortion = 0.0;
};

// Greedy power-of-two split: start every ring at 4 cells and keep doubling
// the ring whose doubling removes the most modelled error while it fits.
void allocate_phases(const std::vector<double>& gains, uint32_t cells, std::vector<uint32_t>& phases) {
  std::fill(phases.begin(), phases.end(), kMinPhases);
  for (;;) {
    const int64_t remaining = static_cast<int64_t>(cells) - static_cast<int64_t>(phase_sum(phases));
    if (remaining <= 0) return;
    size_t pick = phases.size();
    double best_gain = 0.0;
    for (size_t j = 0; j < phases.size(); ++j) {
      if (static_cast<int64_t>(phases[j]) > remaining) continue;
      const double p = static_cast<double>(phases[j]);
      const double gain = std::fmax(gains[j], kGainFloor) * 0.75 / (p * p);
      if (pick == phases.size() || gain > best_gain) {
        pick = j;
        best_gain = gain;
      }
    }
    if (pick == phases.size()) return;
    phases[pick] *= 2;
  }
}

UpqDesign fit_rings(const SortedSample& s, uint32_t rings, uint32_t cells) {
  const size_t m = s.x.size();
  std::vector<double> r = initial_radii(s.x, rings);
  std::vector<uint32_t> phases(rings, cells >= rings ? cells / rings : 0);
  std::vector<double> w(rings), a(rings), c(rings), g(rings);
  std::vector<size_t> bounds(rings + 1);
  std::vector<size_t> order(rings);

  // The Part-faithful best, and the best among storable splits; the latter
  // wins whenever one was seen.
  Pass best_any, best_storable;
  bool have_any = false, have_storable = false;

  for (int pass = 0; pass < kPasses; ++pass) {
    for (uint32_t j = 0; j < rings; ++j) w[j] = upq_ring_weight(phases[j]);
    const std::vector<double> t = upq_ring_thresholds(r, w);
    bounds[0] = 0;
    bounds[rings] = m;
    for (uint32_t j = 0; j + 1 < rings; ++j) {
      // Samples equal to a threshold belong to the lower ring, as in encode.
      const size_t at = static_cast<size_t>(std::upper_bound(s.x.begin(), s.x.end(), t[j]) - s.x.begin());
      bounds[j + 1] = std::max(at, bounds[j]);
    }
    double sum = 0.0;
    for (uint32_t j = 0; j < rings; ++j) {
      c[j] = static_cast<double>(bounds[j + 1] - bounds[j]);
      a[j] = s.s1[bounds[j + 1]] - s.s1[bounds[j]];
      const double b2 = s.s2[bounds[j + 1]] - s.s2[bounds[j]];
      sum += (b2 - a[j] * (2.0 * r[j])) + r[j] * (r[j] * c[j]) + a[j] * (r[j] * w[j]);
    }
    const double d = sum / static_cast<double>(m);

    if (!have_any || best_any.distortion > d) {
      best_any = {r, phases, d};
      have_any = true;
    }
    if (storable_split(phases, cells) && (!have_storable || best_storable.distortion > d)) {
      best_storable = {r, phases, d};
      have_storable = true;
    }

    uint32_t k = 0;
    for (uint32_t j = 0; j < rings; ++j) {
      if (c[j] >= c[k]) k = j;
    }
    for (uint32_t j = 0; j < rings; ++j) {
      if (c[j] > 0.0) {
        r[j] = (a[j] / c[j]) * (1.0 - 0.5 * w[j]);
      } else {
        r[j] = (1.0 + kEmptyRingSpread * static_cast<double>(j + 1)) * r[k];
      }
    }

    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return total_less(r[x], r[y]); });
    std::vector<double> rs(rings), as(rings), cs(rings);
    for (uint32_t j = 0; j < rings; ++j) {
      rs[j] = r[order[j]];
      as[j] = a[order[j]];
      cs[j] = c[order[j]];
    }
    r.swap(rs);
    a.swap(as);
    c.swap(cs);

    for (uint32_t j = 0; j < rings; ++j) {
      const double mean = c[j] > 0.0 ? a[j] / c[j] : 0.0;
      g[j] = mean * c[j] * r[j] * kFourPiSquared / 12.0;
    }
    allocate_phases(g, cells, phases);
  }

  const Pass& best = have_storable ? best_storable : best_any;
  UpqDesign design;
  design.cells = cells;
  design.distortion = best.distortion;
  design.ring_phases = best.phases;
  design.ring_radii.reserve(rings);
  for (const double v : best.radii) design.ring_radii.push_back(static_cast<float>(v));
  design.ring_bases.reserve(rings);
  uint32_t base = 0;
  std::vector<double> weights(rings);
  for (uint32_t j = 0; j < rings; ++j) {
    design.ring_bases.push_back(base);
    base += best.phases[j];
    weights[j] = upq_ring_weight(best.phases[j]);
  }
  for (const double v : upq_ring_thresholds(best.radii, weights))
    design.ring_thresholds.push_back(static_cast<float>(v));
  return design;
}

}  // namespace

std::vector<uint32_t> upq_candidate_rings(uint32_t cells) {
  std::vector<uint32_t> out;
  for (const uint32_t rings : kUpqCandidateRings) {
    if (uint64_t{rings} * kMinPhases <= cells) out.push_back(rings);
  }
  if (!out.empty()) return out;
  // A budget below every usual count: fewer rings, each with room to grow
  // (a sixteenth and an eighth of the budget) or with its 4 cells alone.
  for (const uint32_t divisor : {16u, 8u, 4u}) {
    if (cells / divisor >= 2) out.push_back(cells / divisor);
  }
  return out;
}

Result<UpqDesign> UpqDesign::fit(std::span<const float> radii, uint32_t cells) {
  if (cells < kUpqMinDesignCells) {
    return Error::format("UpqDesign::fit: cells " + std::to_string(cells) + " below the smallest budget " +
                         std::to_string(kUpqMinDesignCells) + " (two rings of 4 cells)");
  }
  if (radii.empty()) return Error::format("UpqDesign::fit: need a non-empty sample and ≥2 rings");
  const SortedSample sample = sorted_sample(radii);
  UpqDesign kept;
  bool have = false;
  for (const uint32_t rings : upq_candidate_rings(cells)) {
    UpqDesign d = fit_rings(sample, rings, cells);
    // Every candidate starts its split at 4 cells a ring within the budget
    // and only doubles what fits, so its kept pass is storable.
    if (!storable_split(d.ring_phases, cells)) {
      return Error::bug("UpqDesign::fit: " + std::to_string(rings) + " rings kept a split the codec cannot store (" +
                        std::to_string(phase_sum(d.ring_phases)) + " of " + std::to_string(cells) + " cells)");
    }
    if (!have || d.distortion < kept.distortion) {
      kept = std::move(d);
      have = true;
    }
  }
  return kept;
}

std::vector<float> upq_rayleigh_sample() {
  std::vector<float> out(kUpqDesignSampleTarget);
  for (size_t i = 0; i < out.size(); ++i) {
    const double u = (static_cast<double>(i) + 0.5) / static_cast<double>(kUpqDesignSampleTarget);
    out[i] = static_cast<float>(std::sqrt(-2.0 * std::log(1.0 - u)));
  }
  return out;
}

}  // namespace zorbet
