// What the values of a vector must be for the store to keep it or search by
// it, with the refusals that name where the vector came from.
//
// A stored vector must be finite, must not be all zeros (it has no
// direction, and a codec of directions would read it back as an arbitrary
// one) and its squared length, summed in single precision,
// must not overflow (every distance and norm the store computes from it
// would be infinite, and its direction is coded wrongly). A query must not
// be all zeros either: it would score every record alike. A finite query
// whose squared length overflows is searched by its direction (the engine
// scales it), since a query keeps nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/key.h"

namespace zorbet::db {

enum class VectorFault { None, NonFinite, Zero, Overflow };

// The first fault of `values` as a stored vector: a NaN or infinity, then
// all zeros, then a squared length that overflows single precision (its
// squares summed in single precision).
VectorFault stored_vector_fault(std::span<const float> values);

// True when every value is zero (either sign); true for no values.
bool all_zero(std::span<const float> values);

// How a key stands in a message: a str in single quotes, an int as its
// digits, bytes as b'...' with other than printable ASCII escaped; at most
// 64 characters of the value, then "...".
std::string key_in_message(const Key& key);

// Format "{op}: field '{field}' of key {key} in collection '{collection}' is
// all zeros; a zero vector has no direction to store" for Zero, and "...
// has a squared length that overflows float32; scale it down" for Overflow;
// nothing for the other faults (the caller's own message covers NaN and
// infinity).
std::optional<Error> stored_vector_error(std::string_view op, std::string_view collection, std::string_view field,
                                         const Key& key, VectorFault fault);

}  // namespace zorbet::db
