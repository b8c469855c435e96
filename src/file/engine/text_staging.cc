/*
 * Stages one frame's text for one text space. It first checks that the engine is mutable, the
 * segment catalog is loaded, the frame is known, Active and within 32-bit range, and the space has
 * an analyzer. It then reads the payload, rejects bytes that are not UTF-8, tokenizes it, and
 * turns each raw token into an interned term through the space's memo, running the analyzer's
 * filter only for tokens the memo lacks. The kept terms are recorded under the frame between begin
 * and finish. With profiling on, the time of each phase is added to the engine's counters.
 */
#include "file/engine/text_staging.h"

#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "file/engine/file_engine.h"
#include "file/engine/frame_ops.h"
#include "file/engine/mutator_guard.h"
#include "file/text/pending_text.h"
#include "file/text/raw_token_memo.h"
#include "text/analyzer.h"

namespace zorbet {
namespace {

using Clock = std::chrono::steady_clock;

// Converts the signed nanosecond count to unsigned; callers pass an earlier `from` from the steady
// clock, so the difference is not negative.
uint64_t nanos_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// Adds the term the analyzer keeps to the staging's term table.
class InternSink final : public TermSink {
 public:
  explicit InternSink(PendingTextIndex& pending) : pending_(pending) {}
  // Each call overwrites `index`, so after filtering the sink holds the interned index of the last
  // term emitted.
  void term(std::string_view term) override { index = pending_.intern(term); }

  // Stays kDropped when the filter emits no term, which marks the token as one that yields
  // nothing.
  uint32_t index = PendingTextIndex::kDropped;

 private:
  PendingTextIndex& pending_;
};

}  // namespace

Status index_frame_text(FileEngine& engine, uint64_t frame_id, uint32_t text_space_id) {
  const bool profiling = engine.io.profiling;
  // A default time point when not profiling, so the clock is not read at all.
  const Clock::time_point start = profiling ? Clock::now() : Clock::time_point{};
  ZORBET_TRY(check_mutable(engine));
  ZORBET_TRY(ensure_segment_catalog_loaded(engine.segment_registry, engine.fd, engine.io.footer.body));

  // Each phase's end, read only when profiling.
  Clock::time_point marks[8];
  // Without profiling the marks stay unset; the `if (profiling)` block below is the only reader.
  auto mark = [&](int i) {
    if (profiling) marks[i] = Clock::now();
  };
  mark(0);
  const FrameRow* row = engine.catalog.tables.frames.find(frame_id);
  if (row == nullptr) return Error::format("index_frame_text: unknown frame_id " + std::to_string(frame_id));
  if (row->status != FrameStatus::Active) {
    return Error::format("index_frame_text: frame " + std::to_string(frame_id) + " is not Active");
  }
  // Checked after existence and status, so an unknown frame with a huge id is still reported as
  // unknown.
  if (frame_id > std::numeric_limits<uint32_t>::max()) {
    return Error::format("index_frame_text: frame " + std::to_string(frame_id) + " is past the 32-bit document range");
  }
  const uint32_t collection_id = row->collection_id;
  mark(1);
  auto analyzer = engine.caches.analyzer_cache.find(text_space_id);
  if (analyzer == engine.caches.analyzer_cache.end() || !analyzer->second) {
    return Error::format("index_frame_text: unknown text_space_id " + std::to_string(text_space_id));
  }
  mark(2);
  ZORBET_ASSIGN_OR_RETURN(const Bytes payload, frame_payload(engine, frame_id));
  mark(3);
  if (std::optional<Utf8Fault> fault = first_utf8_fault(payload)) {
    return Error::format("index_frame_text: frame " + std::to_string(frame_id) + " payload is not UTF-8 (" +
                         describe_utf8_fault(*fault) + ")");
  }
  mark(4);
  // Per raw token, the space's memo of the analyzer decides; a token it
  // does not know goes through the per-token stages and is remembered. The
  // buffers are reused from call to call.
  const Analyzer& analyzer_of_space = *analyzer->second;
  AnalyzeStats stats;
  stats.timed = profiling;
  thread_local std::string normalized, scratch;
  thread_local std::vector<std::string_view> raw;
  thread_local std::vector<uint32_t> terms;
  analyzer_of_space.tokenize(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), stats,
                             normalized, raw);
  const Clock::time_point filter_start = profiling ? Clock::now() : Clock::time_point{};
  // operator[] makes an empty pending index the first time a space is staged; the analyzer lookup
  // above already confirmed the space.
  PendingTextIndex& pending = engine.staging.pending_text_docs[text_space_id];
  terms.resize(raw.size());
  // Writes one entry per raw token, kUnknown where the memo has no answer; `terms` was sized to
  // `raw` just before.
  pending.memo().recall(raw, terms.data());
  size_t kept = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    uint32_t term = terms[i];
    if (term == RawTokenMemo::kUnknown) {
      InternSink sink(pending);
      // A rejected token is remembered as kDropped too, so later occurrences of it skip the
      // filter.
      term = analyzer_of_space.filter_token(raw[i], scratch, sink) ? sink.index : PendingTextIndex::kDropped;
      pending.memo().remember(raw[i], term);
    }
    // Compacts kept terms to the front in place: {5, kDropped, 7} becomes {5, 7} with kept = 2,
    // and the resize drops the tail.
    if (term != PendingTextIndex::kDropped) terms[kept++] = term;
  }
  terms.resize(kept);
  stats.kept_tokens += static_cast<uint32_t>(kept);
  if (profiling) stats.filter_ns += nanos_between(filter_start, Clock::now());
  mark(5);
  // begin, each add_index and finish must run in this order to record the frame's terms.
  pending.begin(frame_id, collection_id);
  for (const uint32_t term : terms) pending.add_index(term);
  mark(6);
  pending.finish();
  mark(7);

  if (profiling) {
    IngestTextCounters& c = engine.ingest_profile.index_text;
    // Relaxed adds suffice because each counter is a separate sum that orders no other data.
    constexpr auto relaxed = std::memory_order_relaxed;
    c.calls.fetch_add(1, relaxed);
    c.frame_lookup_ns.fetch_add(nanos_between(marks[0], marks[1]), relaxed);
    c.analyzer_lookup_ns.fetch_add(nanos_between(marks[1], marks[2]), relaxed);
    c.payload_read_ns.fetch_add(nanos_between(marks[2], marks[3]), relaxed);
    c.utf8_check_ns.fetch_add(nanos_between(marks[3], marks[4]), relaxed);
    // This span covers both tokenize and the memo and filter loop, so it overlaps the tokenize and
    // filter times added from `stats`.
    c.analyze_ns.fetch_add(nanos_between(marks[4], marks[5]), relaxed);
    c.normalize_ns.fetch_add(stats.normalize_ns, relaxed);
    c.tokenize_ns.fetch_add(stats.tokenize_ns, relaxed);
    c.filter_ns.fetch_add(stats.filter_ns, relaxed);
    c.count_terms_ns.fetch_add(nanos_between(marks[5], marks[6]), relaxed);
    c.stage_ns.fetch_add(nanos_between(marks[6], marks[7]), relaxed);
    c.total_ns.fetch_add(nanos_between(start, Clock::now()), relaxed);
    c.raw_tokens.fetch_add(stats.raw_tokens, relaxed);
    c.kept_tokens.fetch_add(stats.kept_tokens, relaxed);
  }
  // Reached only after staging has finished; every refusal returns earlier and leaves the flag as
  // it was.
  engine.staging.dirty = true;
  return ok_status();
}

}  // namespace zorbet
