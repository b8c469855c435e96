/*
 * Builds the codec's fixed tables from the bit widths alone. fit_rayleigh_quantizer tabulates the
 * unit Rayleigh density on a grid and places starting levels by cube-root companding. It then
 * alternates Lloyd steps until the levels settle: thresholds move to level midpoints, and levels
 * move to their cells' conditional means, computed in closed form with erf_as. make_phase_tables
 * fills the uniform cosine and sine tables. The fit works in double until the final cast to float,
 * and calls share no state.
 */
#include "codec/qam_lloyd_max/rayleigh_quantizer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace zorbet::qam {

namespace {

// The grid only shapes the starting levels, since the sweeps use closed-form cell masses and
// means; kGridMax also becomes the top threshold t[L].
constexpr size_t kGridPoints = 8192;
constexpr double kGridMax = 8.0;
constexpr int kMaxSweeps = 200;
constexpr double kSqrtHalf = 0.7071067811865476;
constexpr double kSqrtHalfPi = 1.2533141373155001;

}  // namespace

double erf_as(double x) {
  const double ax = std::fabs(x);
  const double t = 1.0 / (1.0 + 0.3275911 * ax);
  const double poly = 0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)));
  const double y = 1.0 - t * poly * std::exp(ax * -ax);
  return x < 0 ? -y : y;
}

AmplitudeQuantizer fit_rayleigh_quantizer(uint8_t amp_bits) {
  const size_t levels_n = size_t{1} << amp_bits;
  const double step = kGridMax / static_cast<double>(kGridPoints - 1);

  std::vector<double> x(kGridPoints), f(kGridPoints);
  for (size_t i = 0; i < kGridPoints; ++i) {
    x[i] = static_cast<double>(i) * step;
    f[i] = x[i] * std::exp((x[i] * -x[i]) * 0.5);
  }
  // Trapezoid-rule normalisation of f to unit area.
  double z = 0.0;
  for (size_t i = 1; i < kGridPoints; ++i) z += ((f[i - 1] + f[i]) * 0.5) * step;
  for (double& v : f) v /= z;

  // Starting levels at equal steps of the cumulative companded density: the
  // high-resolution optimum, which the sweeps then refine.
  std::vector<double> g(kGridPoints);
  for (size_t i = 0; i < kGridPoints; ++i) {
    g[i] = std::pow(std::max(f[i], 1e-30), 0.3333333333333333);
    if (i > 0) g[i] += g[i - 1];
  }
  const double total = g[kGridPoints - 1];
  for (double& v : g) v /= total;

  std::vector<double> level(levels_n);
  // Level k sits where the normalised cumulative g reaches (k + 0.5) / L; with amp_bits = 1 that
  // is g = 0.25 and g = 0.75. The search keeps g[lo] <= w < g[hi] and then interpolates linearly
  // between the two grid points.
  for (size_t k = 0; k < levels_n; ++k) {
    const double w = (static_cast<double>(k) + 0.5) / static_cast<double>(levels_n);
    if (w <= g[0]) {
      level[k] = x[0];
    } else if (w >= g[kGridPoints - 1]) {
      level[k] = x[kGridPoints - 1];
    } else {
      size_t lo = 0, hi = kGridPoints - 1;
      while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        if (w >= g[mid]) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      const double span = g[hi] - g[lo];
      level[k] = span <= 0 ? x[lo] : x[lo] + (x[hi] - x[lo]) * ((w - g[lo]) / span);
    }
  }

  // t[0] and t[L] stay fixed at 0 and 8. Each sweep first sets the inner thresholds to level
  // midpoints, then sets each level to its cell's mean, so the returned thresholds are the
  // midpoints taken at the start of the final sweep.
  std::vector<double> t(levels_n + 1);
  t[0] = 0.0;
  t[levels_n] = kGridMax;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    for (size_t j = 1; j < levels_n; ++j) t[j] = (level[j - 1] + level[j]) * 0.5;
    double largest_move = 0.0;
    for (size_t j = 0; j < levels_n; ++j) {
      const double a = t[j], b = t[j + 1];
      const double ea = std::exp((a * -a) * 0.5);
      const double eb = std::exp((b * -b) * 0.5);
      // Cell mass from the Rayleigh CDF 1 - exp(-x^2/2); a near-empty cell keeps its level.
      const double mass = ea - eb;
      if (mass <= 1e-15) continue;
      // The conditional mean of the Rayleigh law on [a, b].
      double next = ((erf_as(b * kSqrtHalf) - erf_as(a * kSqrtHalf)) * kSqrtHalfPi + a * ea - b * eb) / mass;
      // Clamping strictly inside (a, b) keeps the levels ascending, so the next midpoints stay
      // ordered.
      if (next < a + 1e-9) {
        next = a + 1e-9;
      } else {
        next = std::min(next, b - 1e-9);
      }
      largest_move = std::max(largest_move, std::fabs(next - level[j]));
      level[j] = next;
    }
    if (largest_move < 1e-10) break;
  }

  AmplitudeQuantizer out;
  out.levels.reserve(levels_n);
  for (double v : level) out.levels.push_back(static_cast<float>(v));
  out.thresholds.reserve(levels_n + 1);
  for (double v : t) out.thresholds.push_back(static_cast<float>(v));
  return out;
}

PhaseTables make_phase_tables(uint8_t phase_bits) {
  const size_t p = size_t{1} << phase_bits;
  // Each angle is k * step in single precision; with phase_bits = 6, step is 2pi/64, about 0.098.
  const float step = 6.2831855f / static_cast<float>(p);
  PhaseTables out;
  out.cosines.resize(p);
  out.sines.resize(p);
  for (size_t k = 0; k < p; ++k) {
    const float angle = static_cast<float>(k) * step;
    out.cosines[k] = std::cos(angle);
    out.sines[k] = std::sin(angle);
  }
  return out;
}

}  // namespace zorbet::qam
