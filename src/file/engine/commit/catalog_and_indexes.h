// The commit's central writing step: every segment of a new generation after
// the staged payloads and vector batches, in this order:
//   1. per text space with staged documents: TermDictionary, Postings,
//      DocStats (text_indexer.h);
//   2. one catalog delta per table with dirty ids, in the order collections,
//      frames, text spaces, analyzers, field schemas, retrieval profiles,
//      embedding spaces, codecs, vectors, fusion profiles: the rows of the
//      dirty ids (ascending; ids without a row skipped), linked to the
//      table's previous head;
//   3. one CollectionFilter per collection whose frames or vectors changed,
//      ascending by collection id;
//   4. the TimeIndex of every active frame, when any frame changed;
//   5. the SegmentRegistry delta of every segment registered since the last
//      commit, when there is one.
// It returns the footer body of the new generation: the current body with
// the moved heads, the given generation and the live id counters (taken
// last, so they cover the registry segment's own id).
//
// The collection filters and the time index are worked out from the
// committed ones and the dirty ids where those are in step with the catalog
// (index_deltas.h), from the catalog tables otherwise.
//
// What it changes in the engine. Nothing that a reader of the committed state
// sees: the collection filters, the time index and the live-vector rows it
// computes go into `derived`, for the refresh to install once the generation
// is durable. It does change: the id counters (ids drawn stay spent); the
// segment registry (each segment written is registered and its id marked
// dirty, so a later commit's registry delta lists it even if this one
// fails); the pending text indexes, taken out into `derived.texts` with
// what the indexer built from them. The text-space states do not change
// here: the refresh applies the indexer's deltas (install_text_deltas), and
// a commit that fails before it merges the documents back
// (restore_text_docs), so the next commit indexes them again.
//
// Runs on the committing thread under the engine's write lock and the writer
// slot hold; takes the fd mutex around each append.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "file/engine/commit/commit_report.h"
#include "file/engine/commit/index_deltas.h"
#include "file/engine/file_engine.h"
#include "file/store/toc_footer.h"
#include "file/text/pending_text.h"
#include "file/text/text_indexer.h"
#include "format/collection_filter_segment.h"
#include "format/time_index_segment.h"
#include "format/vector_records.h"

namespace zorbet {

// What the writing step computed for the refresh.
struct CommitDerived {
  // One per touched collection, for the lists written: the whole lists when
  // they were rebuilt from the catalog, else what changes in the committed
  // ones.
  struct CollectionFilterUpdate {
    std::optional<CollectionFilter> rebuilt;
    CollectionFilterDelta delta;
  };
  std::unordered_map<uint32_t, CollectionFilterUpdate> collection_filters;
  // The time index written, set when frames changed: every Active frame by
  // (created_at, frame id) when it was rebuilt from the frame table, else
  // what changes in the committed one.
  struct TimeIndexUpdate {
    std::optional<std::vector<TimeIndexEntry>> rebuilt;
    TimeIndexDelta delta;
  };
  std::optional<TimeIndexUpdate> time_index;
  // The rows the vector delta wrote, ascending by id.
  std::vector<VectorCatalogEntry> vector_rows;
  // One per text space with staged documents, in the order indexed: the
  // documents taken out of the staging and, once its segments are written,
  // the delta for the space's state.
  struct TextCommit {
    uint32_t text_space_id = 0;
    PendingTextIndex docs;
    std::optional<TextIndexDelta> delta;
  };
  std::vector<TextCommit> texts;
};

// A commit that will not be installed: merges the taken documents back into
// the staging (a text staged for the same frame since then wins) and marks
// the staging dirty. Empties `derived.texts`.
void restore_text_docs(FileEngine& engine, CommitDerived& derived) REQUIRES(engine.engine_lock);

// The installed commit: applies each delta to its space's state (created
// when missing). Empties `derived.texts`. An error is a broken invariant,
// returned after every other delta was applied.
Status install_text_deltas(FileEngine& engine, CommitDerived& derived) REQUIRES(engine.engine_lock);

Result<TocFooterBody> write_catalog_and_indexes(FileEngine& engine, uint64_t generation, CommitReport& report,
                                                CommitDerived& derived) REQUIRES(engine.engine_lock);

}  // namespace zorbet
