/*
 * Builds the in-memory vector search state from the live vector map and the mapped store file, and
 * answers lookups on it. The build keeps Active rows, groups them by segment and embedding space,
 * verifies and parses each VectorData segment once per group, and records pointers to each record
 * inside the mapping. For each space, records are ordered by address and laid out in parallel
 * arrays of ids, record pointers and collections. fill_space then derives sign sketches and,
 * depending on the codec, inverse norms or int8 UPQ rows. An index of vector ids sorted across all
 * spaces backs locate, and allocation failures during the build become out_of_memory errors.
 */
#include "file/vector/vector_search_state.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "base/pool_process.h"
#include "base/worker_pool.h"
#include "codec/qam_lloyd_max.h"
#include "codec/qam_sliding.h"
#include "codec/sketch/sketch.h"
#include "codec/upq/upq_codec.h"
#include "codec/upq/upq_int8.h"
#include "file/store/segment_io.h"
#include "format/vector_data_segment.h"

namespace zorbet {
namespace {

std::string num(uint64_t v) { return std::to_string(v); }

template <class T>
size_t array_bytes(const std::vector<T>& v) {
  // Uses capacity rather than size, so the count reflects the memory reserved.
  return v.capacity() * sizeof(T);
}

// Every search scans the state's arrays or gathers from them at scattered
// positions: their storage is offered for huge pages before it is first
// touched, so that the scan and the gathers miss the TLB far less. A hint:
// refused, or for memory already touched, the array keeps ordinary pages.
template <class T>
void reserve_in_huge_pages(std::vector<T>& v, size_t n) {
  v.reserve(n);
#ifdef MADV_HUGEPAGE
  // This is 2 MiB. Only whole aligned pages inside the buffer are advised; for example, a buffer
  // starting at 3 MiB with 5 MiB of capacity gives first 4 MiB and end 8 MiB, so one 4 MiB range
  // is advised. A buffer spanning no whole aligned page advises nothing.
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const auto start = reinterpret_cast<uintptr_t>(v.data());
  const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (start + v.capacity() * sizeof(T)) & ~(kHugePage - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
}

// The distinct ids, ascending. Rows of one collection mostly come in runs,
// so only a change from the row before is looked up.
std::vector<uint32_t> distinct_ids(const std::vector<uint32_t>& ids) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    // For example, ids [5, 5, 3, 5] skip the repeated 5, insert 3 before 5, and then find 5
    // already present, giving [3, 5].
    if (i > 0 && ids[i] == ids[i - 1]) continue;
    const auto at = std::lower_bound(out.begin(), out.end(), ids[i]);
    if (at == out.end() || *at != ids[i]) out.insert(at, ids[i]);
  }
  return out;
}

// One live row, as the grouping needs it.
struct LiveRow {
  uint64_t segment_id;
  uint64_t vector_id;
  uint32_t embedding_space_id;
  uint32_t ordinal;
  uint32_t collection_id;
};

// A located record of one space, before the space's list is ordered.
struct Located {
  const uint8_t* record;
  uint64_t vector_id;
  uint32_t collection_id;
};

struct SpaceCodec {
  uint32_t codec_id = 0;
  std::shared_ptr<const VectorCodec> codec;
};

Result<SpaceCodec> space_codec(const VectorStateInputs& in, uint32_t space_id) {
  const EmbeddingSpaceDesc* desc = in.embedding_spaces.find(space_id);
  if (desc == nullptr) return Error::integrity("build_vector_base_ptrs: embedding_space " + num(space_id) + " missing");
  // Without a primary codec the space's records cannot be read, so the whole build fails rather
  // than skipping its vectors.
  if (!desc->primary_codec_id) {
    return Error::integrity("build_vector_base_ptrs: embedding_space " + num(space_id) + " has no primary_codec_id");
  }
  const uint32_t codec_id = *desc->primary_codec_id;
  auto it = in.codecs.find(codec_id);
  // A cache entry that exists but holds null counts as missing.
  if (it == in.codecs.end() || !it->second) {
    return Error::integrity("build_vector_base_ptrs: codec " + num(codec_id) + " missing from cache");
  }
  return SpaceCodec{codec_id, it->second};
}

template <class It, class Less>
void sort_range(It first, It last, Less less, bool parallel) {
  if (parallel) {
    pool::parallel_sort(first, last, less);
  } else {
    std::sort(first, last, less);
  }
}

// Runs fill(i) for every i below n and returns the error of the lowest i
// that failed, so that the parallel run reports what the serial one does.
template <class Fill>
Status for_each_position(size_t n, bool parallel, const Fill& fill) {
  if (!parallel) {
    for (size_t i = 0; i < n; ++i) ZORBET_TRY(fill(i));
    return ok_status();
  }
  // Holds the lowest failing position seen so far; n means none has failed.
  std::atomic<size_t> failed_at{n};
  std::mutex mu;
  std::optional<Error> failure;  // guarded by mu
  pool::parallel_for(0, n, 1024, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i != hi; ++i) {
      // Positions past an earlier failure are skipped, since their errors could never be the one
      // reported.
      if (failed_at.load(std::memory_order_relaxed) < i) return;  // a lower position already failed
      Status done = fill(i);
      if (!done.ok()) {
        std::lock_guard<std::mutex> lock(mu);
        // Rechecked under the lock so that, of two racing failures, the lower position is kept.
        if (i < failed_at.load(std::memory_order_relaxed)) {
          failed_at.store(i, std::memory_order_relaxed);
          failure = std::move(done).error();
        }
        return;
      }
    }
  });
  if (failure) return *std::move(failure);
  return ok_status();
}

// Fills the per-candidate arrays of a space whose candidate list is set.
Status fill_space(SpaceVectors& space, bool parallel) {
  const size_t n = space.size();
  const VectorCodec& codec = *space.codec;
  space.words_per_vector = sketch_words(space.dim);
  reserve_in_huge_pages(space.sketches, n * space.words_per_vector);
  // Every array is sized before the parallel fill, so each position writes only its own slice and
  // nothing reallocates while workers run.
  space.sketches.assign(n * space.words_per_vector, 0);

  const QamSlidingEngine* sliding = nullptr;
  if (const QamLloydMaxCodec* qam = codec_as<QamLloydMaxCodec>(codec);
      qam != nullptr && qam->amp_bits() == 5 && qam->phase_bits() == 6) {
    ZORBET_ASSIGN_OR_RETURN(sliding, qam->sliding_engine());
    reserve_in_huge_pages(space.inv_norms, n);
    space.inv_norms.assign(n, 0.0f);
  }
  const UpqCodec* upq = codec_as<UpqCodec>(codec);
  UpqRowTables tables;
  if (upq != nullptr) {
    tables = upq->row_tables();
    // Each UPQ row holds two int8 values per pair; for example, 64 pairs give rows of 128 bytes.
    space.upq_row_width = 2 * static_cast<size_t>(upq->num_pairs());
    reserve_in_huge_pages(space.upq_rows, n * space.upq_row_width);
    space.upq_rows.assign(n * space.upq_row_width, 0);
    reserve_in_huge_pages(space.upq_scales, n);
    space.upq_scales.assign(n, 0.0f);
    reserve_in_huge_pages(space.upq_norms, n);
    space.upq_norms.assign(n, 0.0f);
    reserve_in_huge_pages(space.upq_row_errors, n);
    space.upq_row_errors.assign(n, 0.0f);
  }

  return for_each_position(n, parallel, [&](size_t i) -> Status {
    const ByteSpan record(space.records[i], space.record_len);
    ZORBET_ASSIGN_OR_RETURN(const std::vector<uint64_t> words, codec.sign_sketch(record));
    // A sketch of the wrong length would overrun its slice or leave part of it unset, so it fails
    // the build.
    if (words.size() != space.words_per_vector) {
      return Error::integrity("build_vector_base_ptrs: codec " + num(space.codec_id) + " gave " + num(words.size()) +
                              " sketch words, expected " + num(space.words_per_vector));
    }
    std::copy(words.begin(), words.end(), space.sketches.begin() + static_cast<std::ptrdiff_t>(i * words.size()));
    if (sliding != nullptr) {
      const float norm = sliding->base_norm(record);
      space.inv_norms[i] = norm > 1e-12f ? 1.0f / norm : 0.0f;  // NaN compares false: 0
    }
    if (upq != nullptr) {
      int8_t* row = space.upq_rows.data() + i * space.upq_row_width;
      // The scale returned for the row is stored first, then the bound computed from that row and
      // scale supplies the norm and the error.
      ZORBET_ASSIGN_OR_RETURN(space.upq_scales[i], upq_int8_row(tables, space.records[i], row));
      const UpqRowBound bound = upq_int8_row_bound(tables, space.records[i], row, space.upq_scales[i]);
      space.upq_norms[i] = bound.norm;
      space.upq_row_errors[i] = bound.error;
    }
    return ok_status();
  });
}

}  // namespace

// Builds the state; a friend of VectorSearchState.
struct VectorStateBuilder {
  static Result<VectorSearchState> build(const VectorStateInputs& in, const VectorStateBuildOptions& options);
};

Result<VectorSearchState> VectorStateBuilder::build(const VectorStateInputs& in,
                                                    const VectorStateBuildOptions& options) {
  VectorSearchState state;
  // Set even when there is nothing to index, so an empty store still counts as loaded.
  state.loaded_ = true;
  state.mapping_ = in.mapping;
  // With no mapping or no live rows, the state is returned with no spaces.
  if (!in.mapping || in.live.empty()) return state;
  // A forked child builds on its own thread: it has no pool threads.
  const bool parallel = options.parallel && worker_pool_usable();
  const ByteSpan map = in.mapping->bytes();

  std::vector<LiveRow> rows;
  rows.reserve(in.live.size());
  for (const auto& [id, row] : in.live) {
    // Only Active rows are indexed; rows with any other status are left out.
    if (row.status != VectorStatus::Active) continue;
    rows.push_back({row.segment_id, row.vector_id, row.embedding_space_id, row.ordinal, row.collection_id});
  }
  // Grouped by (segment, space): a segment that rows of two spaces name is
  // read once per space, with that space's codec.
  sort_range(
      rows.begin(), rows.end(),
      [](const LiveRow& a, const LiveRow& b) {
        return std::tie(a.segment_id, a.embedding_space_id, a.vector_id) <
               std::tie(b.segment_id, b.embedding_space_id, b.vector_id);
      },
      parallel);

  std::map<uint32_t, SpaceCodec> codecs;
  std::map<uint32_t, std::vector<Located>> located;
  for (size_t begin = 0; begin < rows.size();) {
    const uint64_t segment_id = rows[begin].segment_id;
    const uint32_t space_id = rows[begin].embedding_space_id;
    size_t end = begin;
    while (end < rows.size() && rows[end].segment_id == segment_id && rows[end].embedding_space_id == space_id) ++end;

    auto ref = in.registry.by_id().find(segment_id);
    if (ref == in.registry.by_id().end()) {
      return Error::integrity("build_vector_base_ptrs: segment " + num(segment_id) + " not in registry");
    }
    // Hashed once per engine before its records are used: a damaged segment
    // fails the build rather than giving other vectors.
    ZORBET_ASSIGN_OR_RETURN(const ByteSpan payload,
                            mmap_verified_segment_payload(map, ref->second, SegmentType::VectorData, in.verified,
                                                          "build_vector_base_ptrs"));
    // A space's codec is looked up once and reused by its later segments.
    auto known = codecs.find(space_id);
    if (known == codecs.end()) {
      ZORBET_ASSIGN_OR_RETURN(SpaceCodec sc, space_codec(in, space_id));
      known = codecs.emplace(space_id, std::move(sc)).first;
    }
    const VectorCodec& codec = *known->second.codec;
    // The codec's record length tells the parser how to split the payload; record(ordinal) fails
    // for an ordinal the segment does not hold.
    ZORBET_ASSIGN_OR_RETURN(const VectorDataSegment segment,
                            VectorDataSegment::parse(payload, static_cast<uint32_t>(codec.record_len())));
    std::vector<Located>& out = located[space_id];
    for (size_t i = begin; i < end; ++i) {
      ZORBET_ASSIGN_OR_RETURN(const ByteSpan record, segment.record(rows[i].ordinal));
      out.push_back({record.data(), rows[i].vector_id, rows[i].collection_id});
    }
    begin = end;
  }
  // Releases the row list before the per-space arrays are allocated.
  rows = {};

  size_t total = 0;
  for (auto& [space_id, list] : located) {
    // Refused as Unsupported rather than Integrity, because the cap comes from the build options,
    // not from the file.
    if (list.size() > options.max_space_candidates) {
      return Error::unsupported("build_vector_base_ptrs: embedding_space " + num(space_id) + " has " +
                                num(list.size()) + " vectors; at most " + num(options.max_space_candidates) + " fit");
    }
    // File order: records of one mapping have distinct addresses.
    sort_range(
        list.begin(), list.end(), [](const Located& a, const Located& b) { return a.record < b.record; }, parallel);
    // located is ordered by space id, so spaces are created and filled in ascending id order.
    SpaceVectors& space = state.spaces_[space_id];
    const SpaceCodec& sc = codecs.at(space_id);
    space.embedding_space_id = space_id;
    space.codec_id = sc.codec_id;
    space.codec = sc.codec;
    space.dim = sc.codec->dim();
    space.record_len = sc.codec->record_len();
    reserve_in_huge_pages(space.vector_ids, list.size());
    space.vector_ids.resize(list.size());
    reserve_in_huge_pages(space.records, list.size());
    space.records.resize(list.size());
    space.collection_ids.resize(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      space.vector_ids[i] = list[i].vector_id;
      space.records[i] = list[i].record;
      space.collection_ids[i] = list[i].collection_id;
    }
    space.collections_present = distinct_ids(space.collection_ids);
    // Each list is freed once it is copied, so peak memory holds one space's list and its arrays,
    // not every list at once.
    list = {};
    total += space.size();
  }

  // Runs only after every space's arrays are set, and stops at the first space that fails.
  for (auto& [space_id, space] : state.spaces_) ZORBET_TRY(fill_space(space, parallel));

  // Holds one entry per candidate across all spaces, sorted by vector id so that locate can
  // binary-search it.
  state.by_id_.reserve(total);
  for (const auto& [space_id, space] : state.spaces_) {
    for (size_t i = 0; i < space.size(); ++i) {
      state.by_id_.push_back({space.vector_ids[i], space_id, static_cast<uint32_t>(i)});
    }
  }
  sort_range(
      state.by_id_.begin(), state.by_id_.end(),
      [](const VectorSearchState::IdEntry& a, const VectorSearchState::IdEntry& b) {
        return a.vector_id < b.vector_id;
      },
      parallel);
  return state;
}

// ------------------------------------------------------------------ the state

size_t SpaceVectors::bytes_held() const {
  return array_bytes(vector_ids) + array_bytes(records) + array_bytes(collection_ids) + array_bytes(sketches) +
         array_bytes(inv_norms) + array_bytes(upq_rows) + array_bytes(upq_scales) + array_bytes(upq_norms) +
         array_bytes(upq_row_errors);
}

const SpaceVectors* VectorSearchState::space(uint32_t embedding_space_id) const {
  auto it = spaces_.find(embedding_space_id);
  return it == spaces_.end() ? nullptr : &it->second;
}

std::optional<VectorLocation> VectorSearchState::locate(uint64_t vector_id) const {
  auto it = std::lower_bound(by_id_.begin(), by_id_.end(), vector_id,
                             [](const IdEntry& e, uint64_t id) { return e.vector_id < id; });
  // An absent id gives nullopt; if an id appears more than once, lower_bound returns the first
  // entry.
  if (it == by_id_.end() || it->vector_id != vector_id) return std::nullopt;
  return VectorLocation{it->embedding_space_id, it->position};
}

size_t VectorSearchState::bytes_held() const {
  // A map node: the value and about four words of tree links.
  size_t bytes = array_bytes(by_id_) + spaces_.size() * (sizeof(std::pair<const uint32_t, SpaceVectors>) + 32);
  for (const auto& [id, space] : spaces_) bytes += space.bytes_held();
  return bytes;
}

Result<VectorSearchState> build_vector_base_ptrs(const VectorStateInputs& inputs,
                                                 const VectorStateBuildOptions& options) {
  try {
    return VectorStateBuilder::build(inputs, options);
  } catch (const std::bad_alloc&) {
    // A failed allocation anywhere in the build yields this error instead of propagating the
    // exception.
    return Error::out_of_memory("vector state");
  } catch (const std::length_error&) {
    // An array longer than any allocation could be.
    return Error::out_of_memory("vector state");
  }
}

void clear_vector_base_cache(VectorSearchState& state) {
  // Returns the state to unloaded; assigning {} to by_id_ releases its capacity as well as its
  // entries.
  state.spaces_.clear();
  state.by_id_ = {};
  state.mapping_.reset();
  state.loaded_ = false;
}

// The whole state is replaced, and the arrays it held before are released with it.
void install_vector_state(VectorSearchState& state, VectorSearchState built) { state = std::move(built); }

std::optional<VectorCandidate> first_allowed_candidate(CandidateCursor& cursor, const LiveVectorMap& live,
                                                       const CollectionIdSet* filter) {
  if (cursor.space == nullptr) return std::nullopt;
  const uint32_t n = static_cast<uint32_t>(cursor.space->size());
  // Nothing can be allowed when no vector is live or the filter admits no collection, so the
  // cursor moves to the end at once.
  if (live.empty() || (filter != nullptr && filter->empty())) {
    cursor.next = n;
    return std::nullopt;
  }
  while (cursor.next < n) {
    // next advances past each position examined, including the one returned, so the next call
    // resumes after it.
    const uint32_t position = cursor.next++;
    const uint64_t id = cursor.space->vector_ids[position];
    auto row = live.find(id);
    // Ids missing from live are skipped; a null filter admits every collection.
    if (row == live.end()) continue;
    if (filter != nullptr && filter->count(row->second.collection_id) == 0) continue;
    return cursor.space->candidate(position);
  }
  return std::nullopt;
}

}  // namespace zorbet
