// Rebuilding the in-memory catalog from one footer's catalog roots.
//
// Every table is stored as a chain of catalog segments, newest first, each
// holding the rows one commit changed; a table is the fold of its chain with
// the newest row of each id winning, sorted by unsigned id. Every chain is
// read once, newest first, each payload decoded as it is read. Frames have two
// stored forms: the columnar "ZBF2" chain that this system writes, and the
// legacy record form of earlier writers, of which only each record's frame
// id and status are read at open; the rest stays on disk and is found again
// through the frame locators.
//
// Everything here reads the store by offset through the descriptor (the
// caller owns it alone for the duration, as during an open), keeps no state
// between calls and touches nothing outside its result, apart from the
// timing lines printed to standard error when ZORBET_OPEN_PROFILE is set.
// A failure drops everything built so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/open_profile.h"
#include "base/result.h"
#include "file/catalog/catalog_io.h"
#include "file/catalog/catalog_table.h"
#include "file/catalog/catalog_tables.h"
#include "file/catalog/frame_catalog_form.h"
#include "file/catalog/frame_locator.h"
#include "file/store/toc_footer.h"
#include "format/catalog_segment.h"
#include "format/segment_ref.h"

namespace zorbet {

// The catalog of one snapshot. Owned by the caller; the snapshot load moves
// every member into the catalog state it returns.
struct CatalogSnapshot {
  CatalogTables tables;
  // Empty unless the frames came from the legacy record form.
  FrameLocatorMap frame_locators;
  // The form of the frame root; None when the footer names none.
  FrameCatalogForm frame_form = FrameCatalogForm::None;
};

// The legacy frame record: one FrameDesc in the compact record encoding,
// frame id first and status (always one byte) last.
struct SlimFrameRecord {
  // Reads only the two ends of a body: the frame id from its start (Serde
  // with the codec's text when it does not decode) and the status from its
  // last byte. Format "frame catalog record empty" for an empty body and
  // "frame catalog: unknown FrameStatus discriminant {}" for a last byte of 2
  // or more.
  static Result<FrameStub> read_ends(ByteSpan body);
  // The whole record, for the on-demand full read through a locator.
  static Result<FrameDesc> decode(ByteSpan body);
};

// Prints "      [catalog/<kind>/<path>] records=<n> total=<secs>s" when
// `profile` is on and at least one whole millisecond has passed.
void report_catalog_table_load(bool profile, CatalogTableKind kind, std::string_view path, size_t records,
                               const PhaseTimer& timer);

// Rebuilds table `T` (a CatalogTable) from its chain, each segment read
// once: the rows of fold_catalog_chain (catalog_io.h), with the table's
// timing line ("single" for a chain of one segment, "multi" otherwise). The
// first error is returned and no rows survive it.
template <class T>
Result<std::vector<typename T::Row>> load_catalog_table(int fd, const std::optional<SegmentRef>& root) {
  const bool profile = open_profile_enabled();
  PhaseTimer timer;
  ZORBET_ASSIGN_OR_RETURN(CatalogChainRows<typename T::Row> chain, fold_catalog_chain<T>(fd, root));
  report_catalog_table_load(profile, T::kind, chain.segments == 1 ? "single" : "multi", chain.records, timer);
  return std::move(chain.rows);
}

// The catalog of `body`'s roots: collections, frames (either form), then the
// other tables in the order text spaces, analyzers, field schemas, retrieval
// profiles, embedding spaces, codecs, vectors, fusion profiles. Every list
// comes out strictly ascending by id: where one segment repeats an id (which
// no writer does) the later record wins, as it does across segments.
Result<CatalogSnapshot> load_catalog_snapshot(int fd, const TocFooterBody& body);

// The five tables with loaders of their own names.
inline Result<std::vector<RetrievalProfileDesc>> load_retrieval_profile_catalog(int fd,
                                                                                const std::optional<SegmentRef>& root) {
  return load_catalog_table<CatalogTable<RetrievalProfileDesc>>(fd, root);
}
inline Result<std::vector<EmbeddingSpaceDesc>> load_embedding_space_catalog(int fd,
                                                                            const std::optional<SegmentRef>& root) {
  return load_catalog_table<CatalogTable<EmbeddingSpaceDesc>>(fd, root);
}
inline Result<std::vector<CodecDesc>> load_codec_catalog(int fd, const std::optional<SegmentRef>& root) {
  return load_catalog_table<CatalogTable<CodecDesc>>(fd, root);
}
inline Result<std::vector<VectorCatalogEntry>> load_vector_catalog(int fd, const std::optional<SegmentRef>& root) {
  return load_catalog_table<CatalogTable<VectorCatalogEntry>>(fd, root);
}
inline Result<std::vector<FusionProfileDesc>> load_fusion_profile_catalog(int fd,
                                                                          const std::optional<SegmentRef>& root) {
  return load_catalog_table<CatalogTable<FusionProfileDesc>>(fd, root);
}

}  // namespace zorbet
