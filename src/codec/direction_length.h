// The length at which a codec codes a vector's direction.
//
// A codec that renormalizes at decode stands for directions only: its
// reconstructions and distances drop a record's length. Its pair scales,
// though, were fitted to the lengths of its calibration sample, so a vector
// much longer or shorter than those meets amplitude levels placed for
// another scale and is coded coarsely. Such a codec therefore codes each
// vector at the length its scales describe, sqrt(2 * sum of sigma^2) (the
// mean squared length of a vector whose pairs follow the fitted Rayleigh
// laws): about 1 for a codec fitted to unit vectors or to directions,
// whatever length the vector was given. The length comes from the stored
// scales alone, so a codec of any existing file codes new vectors at the
// scale its older records were coded at.
//
// A codec that keeps lengths (Dot and L2 spaces) codes vectors as given.
#pragma once

#include <optional>
#include <span>

#include "base/result.h"
#include "codec/vector_codec.h"

namespace zorbet {

// The length `codec` codes directions at, or nothing when it keeps lengths
// (or is of a family this does not know).
std::optional<double> direction_length(const VectorCodec& codec);

// The squared length of `x` in single precision, summed in eight lanes that
// the compiler vectorises: what encoding scales a vector by, and so what the
// put's checks of a vector's length use too.
float squared_length_f32(std::span<const float> x);

// Scales `x` in place to `length` (its own length taken in double precision)
// and returns true; leaves it as it is and returns false when it has no
// length (all zeros) or a value that is not finite.
bool scale_to_length(std::span<float> x, double length);

// codec.encode of `vector` scaled to `length` (from direction_length) when
// given, in single precision; a vector whose squares vanish or overflow
// there is first brought into range by a power of two, so it keeps its
// direction. A vector with no length (all zeros) is encoded as given.
// Errors are the codec's.
Result<Bytes> encode_direction(const VectorCodec& codec, std::optional<double> length, std::span<const float> vector);

}  // namespace zorbet
