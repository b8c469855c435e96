// The persisted parameters of a UPQ codec, from which the codec is rebuilt
// exactly, and their "ZBUP" body (little-endian; r rings, n pairs; 70 + 6r +
// 4n bytes):
//
//   0  magic "ZBUP"          26  u32 cells
//   4  u16 version 1         30  u16 num_rings (r)
//   6  u32 dimension         32  u8 design_source (0 or 1)
//  10  u32 num_pairs         33  u8 renormalize_at_decode (0 or 1)
//  14  u32 block_size        34  f32 ring_radii[r], then u16 ring_phases[r]
//  18  u64 seed              34 + 6r  u32 sigma_count (= num_pairs), then
//                            f32 sigma_per_pair[n], then 32 bytes of
//                            calibration id; nothing after.
//
// A plain value; no locking.
#pragma once

#include <cstdint>
#include <vector>

#include "base/blake3/blake3.h"
#include "base/bytes.h"
#include "base/result.h"

namespace zorbet {

struct UpqParams {
  uint32_t dimension = 0;
  uint32_t num_pairs = 0;
  uint32_t block_size = 0;
  uint64_t seed = 0;  // seed of the rotation signs
  uint32_t cells = 0;
  uint8_t design_source = 0;  // 0 or 1
  bool renormalize_at_decode = false;
  std::vector<float> ring_radii;      // one per ring, strictly ascending
  std::vector<uint32_t> ring_phases;  // one per ring; stored as u16
  std::vector<float> sigma_per_pair;  // one radius scale per pair
  Digest32 calibration_id{};          // never all zero

  static constexpr uint32_t kMinCells = 8;
  static constexpr uint32_t kMaxCells = 65536;
  static constexpr uint32_t kMinPhases = 4;

  // Format "UpqParams: cells {} must be a power of two in [8, 65536]".
  static Status check_cells(uint32_t cells);

  // Format errors, first failure wins: dimension, num_pairs, block_size,
  // cells, the number of rings (2..=65535), the phase list length, each
  // radius (finite, positive, ascending), each phase count (a power of two in
  // [4, cells]) and their sum, the sigma list, an all-zero calibration id.
  Status validate() const;

  // Reads and validates a "ZBUP" body. Format errors in reading order: a
  // header shorter than 34 bytes, the magic, the version, design_source,
  // renormalize_at_decode, then "UpqParams: truncated body (need {n} bytes
  // at offset {p}, have {h})" for the radii, phases, sigma_count, sigmas and
  // calibration id, sigma_count unequal to num_pairs, trailing bytes; then
  // validate().
  static Result<UpqParams> decode(ByteSpan body);

  // validate(), then the body; decoding it gives an equal value.
  Result<Bytes> encode() const;

  bool operator==(const UpqParams&) const = default;
};

}  // namespace zorbet
