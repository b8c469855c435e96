// The seed of the rotation signs of every calibrated codec, of both
// families. Any fixed value would do: each codec stores its seed in its
// parameters and is rebuilt from the stored value, so this constant only
// decides what new calibrations write.
#pragma once

#include <cstdint>

namespace zorbet {

inline constexpr uint64_t kCalibrationSeed = 0x9C3A5E17D2B04F61ull;

}  // namespace zorbet
