// The fixed tables of a QAM Lloyd-Max codec: the amplitude quantizer fitted
// to the unit Rayleigh law and the uniform phase tables. They depend only on
// the bit widths, so every construction recomputes them and gets the same
// bits, provided libm's exp, pow, cos and sin give the same results.
//
// Plain values; the codec owns its copy.
#pragma once

#include <cstdint>
#include <vector>

namespace zorbet::qam {

// L = 2^amp_bits reconstruction radii, ascending, and L + 1 thresholds with
// t[0] = 0 and t[L] = 8; t[j] lies between level j-1 and level j.
struct AmplitudeQuantizer {
  std::vector<float> levels;
  std::vector<float> thresholds;
};

// The Lloyd-Max fit in double precision: an 8192-point grid on [0, 8], cube
// root companding for the starting levels, then up to 200 Lloyd sweeps
// stopping once no level moves by 1e-10. amp_bits is 1..8.
AmplitudeQuantizer fit_rayleigh_quantizer(uint8_t amp_bits);

// The Abramowitz-Stegun 7.1.26 error function the fit uses (absolute error
// below 1.5e-7); kept here rather than std::erf so that every build fits the
// same levels.
double erf_as(double x);

// P = 2^phase_bits cosines and sines of the angles k * (2pi / P), single
// precision.
struct PhaseTables {
  std::vector<float> cosines;
  std::vector<float> sines;
};

PhaseTables make_phase_tables(uint8_t phase_bits);

}  // namespace zorbet::qam
