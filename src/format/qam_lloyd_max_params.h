// The persisted parameters of a QAM Lloyd-Max codec, from which the codec is
// rebuilt exactly, and their "ZBQL" body (little-endian, 66 + 4 * num_pairs
// bytes):
//
//   0  magic "ZBQL"          26  u8 amp_bits
//   4  u16 version 1         27  u8 phase_bits
//   6  u32 dimension         28  u8 renormalize_at_decode (0 or 1)
//  10  u32 num_pairs         29  u8 reserved, 0
//  14  u32 block_size        30  u32 sigma_count (= num_pairs)
//  18  u64 seed              34  f32 sigma_per_pair[sigma_count]
//                            then 32 bytes of calibration id; nothing after.
//
// A plain value; no locking.
#pragma once

#include <cstdint>
#include <vector>

#include "base/blake3/blake3.h"
#include "base/bytes.h"
#include "base/result.h"

namespace zorbet {

struct QamLloydMaxParams {
  uint32_t dimension = 0;
  uint32_t num_pairs = 0;
  uint32_t block_size = 0;
  uint64_t seed = 0;  // seed of the rotation signs
  uint8_t amp_bits = 0;
  uint8_t phase_bits = 0;
  bool renormalize_at_decode = false;
  std::vector<float> sigma_per_pair;  // one radius scale per pair
  Digest32 calibration_id{};          // not constrained

  static constexpr uint8_t kMinBits = 1;
  static constexpr uint8_t kMaxBits = 8;

  // Format errors, first failure wins: dimension 0, odd; num_pairs not
  // dimension/2; block_size 0, not a power of two, not dividing dimension;
  // amp_bits then phase_bits outside [1, 8]; sigma list length; then per
  // sigma, not finite or not positive (positive subnormals pass).
  Status validate() const;

  // Reads and validates a "ZBQL" body. Format errors, in reading order:
  // "QamLloydMaxParams: truncated, need {k} bytes at offset {p}" for any
  // read past the end, the magic (bytes as a decimal list), the version,
  // renormalize_at_decode above 1, a non-zero reserved byte, sigma_count
  // unequal to num_pairs (before any sigma is read), trailing bytes; then
  // validate().
  static Result<QamLloydMaxParams> decode(ByteSpan body);

  // validate(), then the body; decoding it gives an equal value.
  Result<Bytes> encode() const;

  bool operator==(const QamLloydMaxParams&) const = default;
};

}  // namespace zorbet
