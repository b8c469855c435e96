// The sixteen-lane UPQ prepared distance: lane l carries record l's sums
// through every pair in order, with the operations of the scalar twin (one
// fused multiply-add per term), so each lane's bits are the scalar ones.
//
// The codes never go through memory: for each group of eight pairs (11
// bytes of every record), the groups of sixteen records are loaded four to
// a register, and two byte permutations per eight records put each
// record's group into two 64-bit lanes; a shift and a mask leave each code. The cell points are
// then gathered for the sixteen lanes at once. A Dot distance is -dot alone,
// so its records' squared norms are not summed.
#include "codec/upq/upq_batch_distance.h"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

#include <algorithm>
#include <limits>

// GCC 12's AVX-512 headers fill the unused source of their shifts, extracts
// and gathers with an undefined vector, which -Wmaybe-uninitialized reports
// once inlined here; nothing of ours is uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "codec/upq/upq_geometry.h"

namespace zorbet::upq_batch_internal {

namespace {

constexpr size_t kLanes = 16;
constexpr size_t kGroupPairs = 8;   // pairs whose codes fill whole bytes
constexpr size_t kGroupBytes = 11;  // 8 codes of 11 bits

// A group's codes lie in its bytes 0-7 (pairs 0-4, from bit 0) and 3-10
// (pairs 5-7, from bit 31): the byte permutations that put those eight bytes
// of record l of the two registers permuted, taken as one table in which
// record l's 16 bytes sit at byte 16 l, into 64-bit lane l.
struct GroupIndex {
  __m512i head, tail;
  GroupIndex() : head(lane_bytes(0)), tail(lane_bytes(3)) {}
  static __m512i lane_bytes(size_t first) {
    alignas(64) uint8_t t[64];
    for (size_t l = 0; l < 8; ++l) {
      for (size_t b = 0; b < 8; ++b) t[8 * l + b] = static_cast<uint8_t>(16 * l + first + b);
    }
    return _mm512_load_si512(t);
  }
};
constexpr size_t kHeadPairs = 5;
constexpr unsigned kTailBit = 24;

// The 16 bytes of one record's group g; only its first 11 are used. Past
// the record's length (a record need not hold 5 bytes beyond its last
// group) they are not read.
inline __m128i group_bytes(const uint8_t* record, size_t offset, bool tight) {
  if (tight) return _mm_maskz_loadu_epi8(static_cast<__mmask16>(0x7FF), record + offset);
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(record + offset));
}

// The group's bytes of records 4h .. 4h + 3, one record a 128-bit lane.
inline __m512i four_records(const uint8_t* const* r, size_t offset, bool tight) {
  __m512i z = _mm512_zextsi128_si512(group_bytes(r[0], offset, tight));
  z = _mm512_inserti32x4(z, group_bytes(r[1], offset, tight), 1);
  z = _mm512_inserti32x4(z, group_bytes(r[2], offset, tight), 2);
  return _mm512_inserti32x4(z, group_bytes(r[3], offset, tight), 3);
}

// The sums of sixteen records. kSq: the squared norms are summed too (every
// metric but Dot). kCheck: codes may lie past the cells (fewer than 2048).
template <bool kSq, bool kCheck>
struct Lanes {
  const BatchTables& t;
  const double* cell_pairs = reinterpret_cast<const double*>(t.points);
  const __m512i last_cell = _mm512_set1_epi64(static_cast<long long>(t.cells) - 1);
  // The x and the y of eight gathered (x, y) cells in each of two registers.
  const __m512i even = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i odd = _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
  __m512 sq = _mm512_setzero_ps();
  __m512 dot = _mm512_setzero_ps();
  __mmask16 bad = 0;

  // Pair i's codes of records 0-7 and 8-15, one 64-bit lane each.
  inline void add(size_t i, __m512i low, __m512i high) {
    if constexpr (kCheck) {
      // A code past the cells reads cell 0 instead; its lane is dropped.
      const __mmask8 past_low = _mm512_cmpgt_epu64_mask(low, last_cell);
      const __mmask8 past_high = _mm512_cmpgt_epu64_mask(high, last_cell);
      bad = static_cast<__mmask16>(bad | past_low | (past_high << 8));
      low = _mm512_maskz_mov_epi64(static_cast<__mmask8>(~past_low), low);
      high = _mm512_maskz_mov_epi64(static_cast<__mmask8>(~past_high), high);
    }
    const __m512 g0 = _mm512_castpd_ps(_mm512_i64gather_pd(low, cell_pairs, 8));
    const __m512 g1 = _mm512_castpd_ps(_mm512_i64gather_pd(high, cell_pairs, 8));
    const __m512 x = _mm512_permutex2var_ps(g0, even, g1);
    const __m512 y = _mm512_permutex2var_ps(g0, odd, g1);
    const __m512 s = _mm512_set1_ps(t.sigma[i]);
    const __m512 px = _mm512_mul_ps(s, x), py = _mm512_mul_ps(s, y);
    if constexpr (kSq) sq = _mm512_add_ps(sq, _mm512_fmadd_ps(px, px, _mm512_mul_ps(py, py)));
    dot = _mm512_add_ps(
        dot, _mm512_fmadd_ps(px, _mm512_set1_ps(t.q[2 * i]), _mm512_mul_ps(py, _mm512_set1_ps(t.q[2 * i + 1]))));
  }
};

template <bool kSq, bool kCheck>
void sixteen(const BatchTables& t, const ByteSpan* records, float* out) {
  static const GroupIndex index;
  const uint8_t* r[kLanes];
  for (size_t l = 0; l < kLanes; ++l) r[l] = records[l].data();
  const __m512i low11 = _mm512_set1_epi64(static_cast<long long>(kUpqMaxCells - 1));
  Lanes<kSq, kCheck> lanes{t};
  const size_t groups = t.pairs / kGroupPairs;
  for (size_t g = 0; g < groups; ++g) {
    const size_t offset = kGroupBytes * g;
    const bool tight = offset + 16 > t.record_len;
    const __m512i z0 = four_records(r, offset, tight), z1 = four_records(r + 4, offset, tight);
    const __m512i z2 = four_records(r + 8, offset, tight), z3 = four_records(r + 12, offset, tight);
    const __m512i low_head = _mm512_permutex2var_epi8(z0, index.head, z1);
    const __m512i high_head = _mm512_permutex2var_epi8(z2, index.head, z3);
    for (size_t k = 0; k < kHeadPairs; ++k) {
      const unsigned shift = static_cast<unsigned>(kUpqCodeBits * k);
      lanes.add(kGroupPairs * g + k, _mm512_and_si512(_mm512_srli_epi64(low_head, shift), low11),
                _mm512_and_si512(_mm512_srli_epi64(high_head, shift), low11));
    }
    const __m512i low_tail = _mm512_permutex2var_epi8(z0, index.tail, z1);
    const __m512i high_tail = _mm512_permutex2var_epi8(z2, index.tail, z3);
    for (size_t k = kHeadPairs; k < kGroupPairs; ++k) {
      const unsigned shift = static_cast<unsigned>(kUpqCodeBits * k) - kTailBit;
      lanes.add(kGroupPairs * g + k, _mm512_and_si512(_mm512_srli_epi64(low_tail, shift), low11),
                _mm512_and_si512(_mm512_srli_epi64(high_tail, shift), low11));
    }
  }
  for (size_t i = groups * kGroupPairs; i < t.pairs; ++i) {
    alignas(64) uint64_t codes[kLanes];
    for (size_t l = 0; l < kLanes; ++l) codes[l] = upq_load_code(r[l], i);
    lanes.add(i, _mm512_load_si512(codes), _mm512_load_si512(codes + 8));
  }
  alignas(64) float sq[kLanes], dot[kLanes];
  _mm512_store_ps(sq, lanes.sq);
  _mm512_store_ps(dot, lanes.dot);
  for (size_t l = 0; l < kLanes; ++l) {
    out[l] = (lanes.bad >> l) & 1 ? std::numeric_limits<float>::infinity() : finish_distance(t, sq[l], dot[l]);
  }
}

template <bool kSq>
void sixteen_of(const BatchTables& t, const ByteSpan* records, float* out) {
  // With every 11-bit code a cell, no code needs checking.
  if (t.cells >= kUpqMaxCells) {
    sixteen<kSq, false>(t, records, out);
  } else {
    sixteen<kSq, true>(t, records, out);
  }
}

}  // namespace

void distances_avx512(const BatchTables& t, const ByteSpan* records, size_t n, float* out) {
  for (size_t j = 0; j < n; j += kLanes) {
    const size_t m = std::min(kLanes, n - j);
    bool short_record = false;
    for (size_t l = 0; l < m; ++l) short_record = short_record || records[j + l].size() < t.record_len;
    if (short_record) {
      distances_scalar(t, records + j, m, out + j);
      continue;
    }
    // A last run of fewer than sixteen fills the free lanes with its last
    // record; lanes never mix, so its own lanes keep their bits.
    ByteSpan run[kLanes];
    float got[kLanes];
    const ByteSpan* lanes = records + j;
    float* to = out + j;
    if (m < kLanes) {
      for (size_t l = 0; l < kLanes; ++l) run[l] = records[j + std::min(l, m - 1)];
      lanes = run;
      to = got;
    }
    if (t.metric == Metric::Dot) {
      sixteen_of<false>(t, lanes, to);
    } else {
      sixteen_of<true>(t, lanes, to);
    }
    if (m < kLanes) std::copy(got, got + m, out + j);
  }
}

}  // namespace zorbet::upq_batch_internal

#else

namespace zorbet::upq_batch_internal {

void distances_avx512(const BatchTables& t, const ByteSpan* records, size_t n, float* out) {
  distances_avx2(t, records, n, out);
}

}  // namespace zorbet::upq_batch_internal

#endif
