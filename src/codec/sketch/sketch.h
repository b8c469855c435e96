// Sign sketches: one bit per vector component, set when the component is not
// negative, compared by Hamming distance. Vector search uses them as a cheap
// prefilter: it sketches the query, asks `sketch_candidates` for the rows of
// a space's sketch matrix closest to it (at most a budget of them) and
// reranks only those.
//
// `sketch_candidates` is a counting selection fused into the scan: one pass
// writes each row's distance into a caller-owned u16 buffer, counts it into
// a histogram and keeps the few rows that can still be chosen under a
// running threshold; the histogram then fixes the threshold, and a walk over
// the kept rows alone picks every row closer than it and, at it, the
// earliest rows. No sort, no second pass over the distances. A large space
// scanned without a filter on the calling thread first reads a sample of
// rows spread over it to fix a cut, then lists the rows at or below the cut
// from each stretch of distances just computed; the counts of the listed
// rows fix the threshold (with every distance counted instead when the
// sample misled it). The scan runs
// on the calling thread, or, when the caller allows it, as stretches of rows
// (four per pool thread, at least 2048 rows each) on the process-wide worker
// pool: each stretch counts its distances into a histogram of its own (or,
// unfiltered with a budget that is a small share of the rows, only the rows
// at or below a cut fixed from a sample of its own, listed as it goes), the
// calling thread fixes the threshold from their sum and each stretch's share
// of the rows at it and where its picks go, and pieces of each stretch's
// picks are listed there at once (each handed straight on to the caller's
// step, when it gives one). Both give the same distances and candidates.
//
// The Hamming kernels (scalar, AVX2 with a nibble table for rows of 20
// words or more, AVX-512 VPOPCNTQ; the AVX ones with their own unrolled
// kernels for 384- and 768-bit sketches) are chosen once per process from
// CPUID; all give the same distances. Tests may force one.
//
// Pure functions over caller-owned memory; safe from any thread as long as
// each call has its own distance buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace zorbet {

// (dim + 63) / 64 words; bit i is bit i % 64 of word i / 64. Bits past the
// dimension are 0.
using SignSketch = std::vector<uint64_t>;

inline size_t sketch_words(size_t dim) { return (dim + 63) / 64; }

// Bit i is set when values[i] >= 0.0: -0.0 sets it, NaN leaves it clear.
SignSketch sign_sketch(std::span<const float> values);

// The Hamming distance of two sketches of `words` words.
uint32_t hamming_distance(const uint64_t* a, const uint64_t* b, size_t words);

// Decides per row whether it may be a candidate. Called from worker threads
// when the scan is parallel, so it must be safe to call concurrently.
struct SketchRowFilter {
  bool (*allows)(const void* context, uint32_t row) = nullptr;
  const void* context = nullptr;

  explicit operator bool() const { return allows != nullptr; }
};

// Rows are positions in a u32 space; a space of 2^32 rows or more is refused.
inline constexpr uint64_t kSketchMaxRows = 0xFFFFFFFFull;
// Distances are stored as u16 and 0xFFFF marks a filtered row, so the
// histogram's last counter (max_distance + 1) must stay below it.
inline constexpr uint32_t kSketchMaxDistance = 0xFFFD;

struct SketchScan {
  // The matrix: row j is words [j * stride, (j + 1) * stride).
  std::span<const uint64_t> matrix;
  size_t stride = 0;
  // One vector id per row, in row order; their count is the number of rows
  // scanned.
  std::span<const uint64_t> row_ids;
  // The query sketch: at most `stride` words; only its words are compared.
  std::span<const uint64_t> query;
  uint64_t budget = 0;
  // The largest distance a row can have: the number of sketch bits.
  uint32_t max_distance = 0;
  // Whether the scan may run on the worker pool.
  bool parallel = false;
  // Rows it refuses are neither counted nor chosen. Absent: every row.
  SketchRowFilter filter;
  // Tests lower it to reach the refusal.
  uint64_t max_rows = kSketchMaxRows;
};

struct SketchCandidate {
  uint32_t position = 0;  // the row
  uint64_t vector_id = 0;
  uint32_t distance = 0;

  bool operator==(const SketchCandidate&) const = default;
};

// The candidates in row order: min(budget, allowed rows) of them, every
// allowed row closer than the threshold distance and, at the threshold, the
// earliest ones. `distances` is reused across calls; after the call it holds
// each row's distance (0xFFFF for a filtered row), and with no rows it is
// left as it was.
//
// Errors: Unsupported for more than `max_rows` rows; Format for a
// max_distance past kSketchMaxDistance; a bug for a matrix shorter than the
// rows, a query wider than the stride or a distance past max_distance + 1.
Result<std::vector<SketchCandidate>> sketch_candidates(const SketchScan& scan, std::vector<uint16_t>& distances);
// The candidates' rows alone into `rows`, cleared first and reused across
// calls (its capacity kept); their distances are in `distances`. `rows` is
// empty after an error.
Status sketch_rows_into(const SketchScan& scan, std::vector<uint16_t>& distances, std::vector<uint32_t>& rows);

// Work on each run of candidate rows as soon as the pool's scan lists it, on
// the thread that listed it: run(context, first, count) once rows[first,
// first + count) are written. The runs are disjoint and together cover every
// candidate; several run at once.
struct SketchRowsStep {
  void (*run)(const void* context, size_t first, size_t count) = nullptr;
  const void* context = nullptr;
};

// As above; when the scan lists its candidates on the pool, `then` runs on
// each run of them there, and the result is true. False when they were
// listed on the calling thread and `then` never ran (nor does after an
// error).
Result<bool> sketch_rows_into(const SketchScan& scan, std::vector<uint16_t>& distances, std::vector<uint32_t>& rows,
                              SketchRowsStep then);

// The fewest rows of a stretch of the parallel scan.
inline constexpr size_t kSketchScanChunkRows = 2048;

// Kernels, slowest first.
enum class HammingKernel : uint8_t { kScalar, kAvx2, kAvx512 };

HammingKernel hamming_kernel();
const char* hamming_kernel_name(HammingKernel kernel);
bool hamming_kernel_available(HammingKernel kernel);
// Forces a kernel for every thread; false, changing nothing, when the CPU
// lacks it.
bool hamming_force_kernel_for_testing(HammingKernel kernel);
void hamming_unforce_kernel_for_testing();

// The distances of `rows` consecutive rows to the query, with the current
// kernel: out[j] = distance of row j (clamped to 0xFFFE).
void hamming_rows(const uint64_t* matrix, size_t stride, const uint64_t* query, size_t words, size_t rows,
                  uint16_t* out);

}  // namespace zorbet
