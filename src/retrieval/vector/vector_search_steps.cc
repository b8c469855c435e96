#include "retrieval/vector/vector_search_steps.h"

#include <algorithm>
#include <utility>

#include "base/prefetch.h"
#include "base/thread_scratch.h"
#include "codec/sketch/sketch.h"
#include "file/store/segment_io.h"
#include "format/segment_type.h"
#include "retrieval/vector/vector_scoring.h"

namespace zorbet {

Result<std::shared_ptr<const VectorCodec>> space_primary_codec(const FileEngine& engine,
                                                               const EmbeddingSpaceDesc& space,
                                                               const std::string& no_codec_message,
                                                               const std::string& missing_message) {
  if (!space.primary_codec_id) return Error::integrity(no_codec_message);
  const CodecCache& cache = engine.caches.codec_cache;
  auto it = cache.find(*space.primary_codec_id);
  if (it == cache.end() || it->second == nullptr) return Error::integrity(missing_message);
  return it->second;
}

AllowedCollections::AllowedCollections(const std::optional<std::set<uint32_t>>& collections) {
  if (!collections) return;
  all_ = false;
  ids_.assign(collections->begin(), collections->end());
}

bool AllowedCollections::allows(uint32_t collection_id) const {
  return all_ || std::binary_search(ids_.begin(), ids_.end(), collection_id);
}

bool AllowedCollections::admits_all(std::span<const uint32_t> collection_ids) const {
  return std::all_of(collection_ids.begin(), collection_ids.end(), [this](uint32_t id) { return allows(id); });
}

namespace {

struct RowFilterContext {
  const SpaceVectors* space;
  const AllowedCollections* allowed;
};

bool row_allowed(const void* context, uint32_t row) {
  const auto* c = static_cast<const RowFilterContext*>(context);
  return c->allowed->allows(c->space->collection_ids[row]);
}

// Candidates [at, at + n) from their rows, then the caller's step on them,
// then (with `keys`) their order keys.
void gather_candidates(const SpaceVectors& space, std::span<const uint32_t> rows, size_t at, size_t n,
                       ScoredCandidate* out, const CandidateStep& then, int32_t* keys) {
  const bool norms = space.has_inv_norms();
  // The rows are spread over the columns: each is asked for a few rows
  // before it is read.
  constexpr size_t kAhead = 16;
  auto ask = [&](uint32_t row) {
    prefetch_bytes(&space.vector_ids[row], 1);
    prefetch_bytes(&space.records[row], 1);
    if (norms) prefetch_bytes(&space.inv_norms[row], 1);
  };
  // The first few together, before the first is read.
  for (size_t i = at; i < std::min(at + kAhead, at + n); ++i) ask(rows[i]);
  for (size_t i = at; i < at + n; ++i) {
    if (i + kAhead < at + n) ask(rows[i + kAhead]);
    // Whole, so that nothing of the thread's last query stays.
    const uint32_t p = rows[i];
    ScoredCandidate s;
    s.position = p;
    s.vector_id = space.vector_ids[p];
    s.record = space.record(p);
    s.inv_norm = norms ? space.inv_norms[p] : 0.0f;
    out[i] = s;
  }
  if (then.run != nullptr) then.run(then.context, std::span<ScoredCandidate>(out + at, n));
  if (keys != nullptr) {
    for (size_t i = at; i < at + n; ++i) keys[i] = distance_order_key(out[i].distance);
  }
}

}  // namespace

Status scan_sketches(const SpaceVectors& space, std::span<const uint64_t> query_sketch, uint64_t budget,
                     const AllowedCollections& allowed, bool parallel, std::vector<ScoredCandidate>& out,
                     CandidateStep then, std::vector<int32_t>* keys) {
  if (allowed.none() || budget == 0 || space.size() == 0) {
    out.clear();
    return ok_status();
  }
  const RowFilterContext context{&space, &allowed};
  SketchScan scan;
  scan.matrix = space.sketches;
  scan.stride = space.words_per_vector;
  scan.row_ids = space.vector_ids;
  scan.query = query_sketch.subspan(0, std::min(query_sketch.size(), space.words_per_vector));
  scan.budget = budget;
  scan.max_distance = space.dim;
  scan.parallel = parallel;
  // A space whose rows all lie in admitted collections scans unfiltered:
  // the same rows, without a call per row.
  if (!allowed.admits_all(space.collections_present)) scan.filter = SketchRowFilter{&row_allowed, &context};
  // The distance buffer and the rows, reused by the thread's queries.
  struct Buffers {
    std::vector<uint16_t> distances;
    std::vector<uint32_t> rows;
  };
  ThreadScratch<Buffers> buffers;
  const std::vector<uint32_t>& rows = buffers->rows;
  // Room for every candidate the scan may list: on the pool, each run is
  // gathered and stepped by the thread that listed it, as soon as it has.
  const size_t most = static_cast<size_t>(std::min<uint64_t>(budget, space.size()));
  out.resize(most);
  if (keys != nullptr) keys->resize(most);
  int32_t* const key_out = keys != nullptr ? keys->data() : nullptr;
  struct Gather {
    const SpaceVectors* space;
    const std::vector<uint32_t>* rows;
    ScoredCandidate* out;
    const CandidateStep* then;
    int32_t* keys;
  };
  const Gather gather{&space, &rows, out.data(), &then, key_out};
  const SketchRowsStep step{[](const void* gather_context, size_t first, size_t count) {
                              const auto* g = static_cast<const Gather*>(gather_context);
                              gather_candidates(*g->space, *g->rows, first, count, g->out, *g->then, g->keys);
                            },
                            &gather};
  Result<bool> stepped = sketch_rows_into(scan, buffers->distances, buffers->rows, step);
  if (!stepped.ok()) {
    out.clear();
    if (keys != nullptr) keys->clear();
    return std::move(stepped).error();
  }
  out.resize(rows.size());
  if (keys != nullptr) keys->resize(rows.size());
  if (*stepped) return ok_status();
  // Listed on this thread: gathered and stepped in even runs, however the
  // rows lie over the space.
  for_each_range(rows.size(), parallel, [&](size_t begin, size_t end) {
    gather_candidates(space, rows, begin, end - begin, out.data(), then, key_out);
  });
  return ok_status();
}

CommittedRecords::CommittedRecords(const FileEngine& engine, size_t record_len, std::string who)
    : engine_(engine), record_len_(record_len), who_(std::move(who)), lock_(engine.segment_registry.mutex()) {}

Result<ByteSpan> CommittedRecords::record(uint64_t vector_id) {
  engine_.engine_lock.assert_held_shared();  // the class's contract; its holder cannot name engine_
  const VectorByIdMap& live = engine_.caches.vector_by_id;
  auto row = live.find(vector_id);
  if (row == live.end()) return Error::bug("hit must be in active set");
  const uint64_t segment_id = row->second.segment_id;
  auto it = segments_.find(segment_id);
  if (it == segments_.end()) {
    if (!engine_.io.mapping) return Error::integrity(who_ + ": file mmap is not initialized");
    const std::optional<SegmentRef> ref = std::as_const(engine_.segment_registry).registry().find(segment_id);
    if (!ref) return Error::integrity(who_ + " rerank: segment " + std::to_string(segment_id) + " not in registry");
    // The state these hits came from hashed the segment already; a lookup
    // in the engine's set, not a hash, on every later query.
    ZORBET_ASSIGN_OR_RETURN(const ByteSpan payload,
                            mmap_verified_segment_payload(engine_.io.mapping->bytes(), *ref, SegmentType::VectorData,
                                                          *engine_.verified_segments, who_ + " rerank"));
    ZORBET_ASSIGN_OR_RETURN(VectorDataSegment segment,
                            VectorDataSegment::parse(payload, static_cast<uint32_t>(record_len_)));
    it = segments_.emplace(segment_id, segment).first;
  }
  return it->second.record(row->second.ordinal);
}

}  // namespace zorbet
