// The ring constellation of the UPQ codec and its record packing: plain
// functions over plain arrays, shared by the design fit, the codec and the
// int8 row kernels.
//
// A pair of rotated coordinates is coded as one cell of a constellation of
// concentric rings; ring k holds phases[k] equal phase cells and its cells
// take the codes base[k] .. base[k] + phases[k] - 1. Every code is 11 bits,
// packed little-endian bit by bit: the code of pair i is bits 11i .. 11i + 10
// of the record, bit b being bit b mod 8 of byte b / 8. A record carries four
// spare bytes after its codes so that four bytes are always readable from the
// byte of the last code.
//
// Everything here is pure; the results are owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorbet {

inline constexpr uint32_t kUpqCodeBits = 11;
inline constexpr uint32_t kUpqMaxCells = 1u << kUpqCodeBits;

// Bytes of one record of `num_pairs` codes: the packed codes plus four spare
// bytes, rounded up to a multiple of 16.
size_t upq_record_len(size_t num_pairs);

// Angular distortion weight of a ring of `phases` cells: (2 pi / phases)^2 / 12,
// the mean squared angle error of a uniform phase quantiser. +inf for 0 phases.
double upq_ring_weight(uint32_t phases);

// The radius boundaries between consecutive rings: threshold k is where the
// modelled error of ring k, (r - b)^2 + r b w, meets that of ring k + 1,
// raised to a running maximum so that the list never decreases. Empty for
// fewer than two rings. `weights` holds one weight per radius.
std::vector<double> upq_ring_thresholds(std::span<const double> radii, std::span<const double> weights);

// The point of every cell code and its sign bits (bit 0: x >= 0, bit 1:
// y >= 0). Both tables hold `cells` entries; codes past the last ring keep the
// point (0, 0) and sign bits 0.
struct UpqCellTables {
  std::vector<float> points;  // x, y interleaved: 2 * cells values
  std::vector<uint8_t> sign_bits;
};
UpqCellTables upq_ring_phase_tables(std::span<const float> radii, std::span<const uint32_t> phases,
                                    std::span<const uint32_t> bases, uint32_t cells);

// The 11-bit code of pair i, read with one three-byte load at byte 11i / 8.
// The caller guarantees that the record holds bytes up to 11i / 8 + 3.
inline uint32_t upq_load_code(const uint8_t* record, size_t i) {
  const size_t bit = kUpqCodeBits * i;
  const uint8_t* p = record + bit / 8;
  const uint32_t word = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
  return (word >> (bit % 8)) & (kUpqMaxCells - 1);
}

// ORs the low 11 bits of `code` into the record as pair i's field; the field
// must be zero before.
inline void upq_store_code(uint8_t* record, size_t i, uint32_t code) {
  const size_t bit = kUpqCodeBits * i;
  uint8_t* p = record + bit / 8;
  const uint32_t word = (code & (kUpqMaxCells - 1)) << (bit % 8);
  p[0] |= static_cast<uint8_t>(word);
  p[1] |= static_cast<uint8_t>(word >> 8);
  p[2] |= static_cast<uint8_t>(word >> 16);
}

}  // namespace zorbet
