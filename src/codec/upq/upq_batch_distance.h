// The UPQ prepared distance of many records at once, for brute-force search:
// for each record exactly what UpqCodec::asymmetric_distance_prepared gives
// (sq and dot summed in pair order, each term one fused multiply-add, then
// the metric's formula), and +inf where that fails (a record shorter than
// the codec's record length, a code past its cells).
//
// One record's sums are a chain of dependent additions; the SIMD kernels run
// records side by side, one per lane, so each lane performs exactly the
// scalar chain of its record. The AVX2 kernel unpacks eight records' codes
// into a pair-major block, then gathers each pair's cell points for the
// eight lanes; the AVX-512 kernel (which also needs AVX-512BW and VBMI, else
// the AVX2 one runs) takes sixteen records' codes out of their bytes by byte
// permutations, in registers. The scalar twin is the per-record loop; all
// give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "codec/kernel_choice.h"
#include "codec/upq/upq_codec.h"
#include "format/vector_records.h"

namespace zorbet {

KernelSwitch& upq_batch_distance_kernel_switch();

// out[j] = the prepared distance of records[j] (or +inf). The query must be
// one this codec prepared.
void upq_prepared_distances(const UpqCodec& codec, const UpqPreparedQuery& query, Metric metric,
                            std::span<const ByteSpan> records, float* out);

namespace upq_batch_internal {

// What the kernels read of the codec and the query.
struct BatchTables {
  const float* points;  // x, y per cell
  uint32_t cells;
  const float* sigma;
  const float* q;  // rotated query, 2 * pairs values
  float q_norm;
  size_t pairs;
  size_t record_len;
  Metric metric;
};

// The distance from one record's two sums, as the codec computes it.
float finish_distance(const BatchTables& t, float sq, float dot);

void distances_scalar(const BatchTables& t, const ByteSpan* records, size_t n, float* out);
// Eight records at a time; the rest by the scalar twin. Needs AVX2 and FMA.
void distances_avx2(const BatchTables& t, const ByteSpan* records, size_t n, float* out);
// Sixteen records at a time, a last shorter run too. Needs AVX-512F, VL, BW
// and VBMI besides.
void distances_avx512(const BatchTables& t, const ByteSpan* records, size_t n, float* out);

}  // namespace upq_batch_internal

}  // namespace zorbet
