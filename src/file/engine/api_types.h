// Small value types of the engine's interface: VectorId, the id of a vector
// as messages name it, and ReadVectorResult, what a read of one stored vector
// returns (the codec's lossy decode, or the stored record's bytes).
//
// Both have a plain and a pretty text form, which the layers above embed in
// their messages:
//   VectorId(7)                      VectorId(\n    7,\n)
//   F32Vector([0.5, 1.0])            F32Vector(\n    [\n        0.5,\n        1.0,\n    ],\n)
//   StoredBytes([3, 7])              StoredBytes(\n    [\n        3,\n        7,\n    ],\n)
// Floats are written in the shortest form that reads back to the same value,
// with ".0" on whole numbers and an exponent ("1e20", "1e-7") outside
// 1e-4 <= |x| < 1e16; NaN and infinities as "NaN", "inf" and "-inf".
//
// Plain values; no state or locking.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace zorbet {

struct VectorId {
  uint64_t value = 0;

  bool operator==(const VectorId&) const = default;
  std::string to_string() const;
  std::string to_pretty_string() const;
};

class ReadVectorResult {
 public:
  static ReadVectorResult f32_vector(std::vector<float> values) { return ReadVectorResult(std::move(values)); }
  static ReadVectorResult stored_bytes(Bytes bytes) { return ReadVectorResult(std::move(bytes)); }

  bool is_f32() const { return std::holds_alternative<std::vector<float>>(value_); }
  // The values of an F32Vector; a "BUG: " stop on StoredBytes, since the
  // caller asked for a decode and a decode always gives floats.
  Result<std::vector<float>> expect_f32() &&;
  // The bytes of a StoredBytes, or none.
  const Bytes* bytes() const { return std::get_if<Bytes>(&value_); }
  const std::vector<float>* floats() const { return std::get_if<std::vector<float>>(&value_); }

  bool operator==(const ReadVectorResult&) const = default;
  std::string to_string() const;
  std::string to_pretty_string() const;

 private:
  explicit ReadVectorResult(std::vector<float> values) : value_(std::move(values)) {}
  explicit ReadVectorResult(Bytes bytes) : value_(std::move(bytes)) {}
  std::variant<std::vector<float>, Bytes> value_;
};

// A float in the text forms' notation (see above).
std::string float_text(float value);

}  // namespace zorbet
