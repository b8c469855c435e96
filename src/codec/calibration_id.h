// The fingerprint of a calibration sample, stored in the parameters of every
// calibrated codec: the unkeyed BLAKE3 of the dimension (u64 LE), the number
// of samples (u64 LE), then each value's f32 bit pattern (4 bytes LE), sample
// by sample. Order and sign bits count (0.0 and -0.0 differ). Pure.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/blake3/blake3.h"

namespace zorbet {

Digest32 calibration_id_digest(uint32_t dimension, std::span<const std::vector<float>> samples);

}  // namespace zorbet
