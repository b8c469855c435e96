// Rebuilding the in-memory catalog from one footer's catalog roots.
//
// Every table is stored as a chain of catalog segments, newest first, each
// holding the rows one commit changed; a table is the fold of its chain with
// the newest row of each id winning, sorted by unsigned id. Frames have two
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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/open_profile.h"
#include "base/result.h"
#include "format/segment_ref.h"
#include "file/catalog/catalog_io.h"
#include "file/catalog/catalog_tables.h"
#include "file/catalog/frame_locator.h"
#include "file/store/toc_footer.h"
#include "format/catalog_segment.h"

namespace zorbet {

// The catalog of one snapshot. Owned by the caller; the snapshot load moves
// both members into the catalog state it returns.
struct CatalogSnapshot {
  CatalogTables tables;
  // Empty unless the frames came from the legacy record form.
  FrameLocatorMap frame_locators;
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

// The decoder of one table's segments: the rows of the segment a present
// reference names, in record order (see file/catalog_record_decoders.h).
template <class Row>
using CatalogSegmentDecoder = Result<std::vector<Row>> (*)(int fd, const std::optional<SegmentRef>& ref,
                                                           CatalogTableKind kind);

// Rebuilds one table from its chain; `KeyMember` is the row's unsigned id.
//
// One segment: its rows sorted by key (stable, so a key stored twice keeps
// both rows in record order; writers never do that). No segment or several:
// the fold of all of them, a newer segment's row replacing an older one's,
// sorted by key. The first error is returned and no rows survive it.
template <auto KeyMember, class Row>
Result<std::vector<Row>> load_catalog_table(int fd, const std::optional<SegmentRef>& root, CatalogTableKind kind,
                                            CatalogSegmentDecoder<Row> decode) {
  using Rows = std::vector<Row>;
  using Key = std::remove_cvref_t<decltype(std::declval<const Row&>().*KeyMember)>;
  static_assert(std::is_unsigned_v<Key>, "catalog keys compare as unsigned integers");
  auto by_key = [](const Row& a, const Row& b) { return a.*KeyMember < b.*KeyMember; };

  const bool profile = open_profile_enabled();
  PhaseTimer timer;
  ZORBET_ASSIGN_OR_RETURN(std::vector<SegmentRef> refs, read_catalog_chain(fd, root, kind));
  if (refs.size() == 1) {
    ZORBET_ASSIGN_OR_RETURN(Rows rows, decode(fd, refs[0], kind));
    std::stable_sort(rows.begin(), rows.end(), by_key);
    report_catalog_table_load(profile, kind, "single", rows.size(), timer);
    return rows;
  }
  std::unordered_map<Key, Row> fold;
  size_t total = 0;
  for (const SegmentRef& ref : refs) {
    ZORBET_ASSIGN_OR_RETURN(Rows rows, decode(fd, ref, kind));
    total += rows.size();
    for (Row& row : rows) {
      Key key = row.*KeyMember;
      fold.insert_or_assign(key, std::move(row));
    }
  }
  Rows rows;
  rows.reserve(fold.size());
  for (auto& entry : fold) rows.push_back(std::move(entry.second));
  std::sort(rows.begin(), rows.end(), by_key);
  report_catalog_table_load(profile, kind, "multi", total, timer);
  return rows;
}

// The catalog of `body`'s roots: collections, frames (either form), then the
// other tables in the order text spaces, analyzers, field schemas, retrieval
// profiles, embedding spaces, codecs, vectors, fusion profiles. Every list
// comes out strictly ascending by id: where one segment repeats an id (which
// no writer does) the later record wins, as it does across segments.
Result<CatalogSnapshot> load_catalog_snapshot(int fd, const TocFooterBody& body);

// The five tables with loaders of their own, each the fold of its chain.
Result<std::vector<RetrievalProfileDesc>> load_retrieval_profile_catalog(int fd,
                                                                        const std::optional<SegmentRef>& root);
Result<std::vector<EmbeddingSpaceDesc>> load_embedding_space_catalog(int fd,
                                                                    const std::optional<SegmentRef>& root);
Result<std::vector<CodecDesc>> load_codec_catalog(int fd, const std::optional<SegmentRef>& root);
Result<std::vector<VectorCatalogEntry>> load_vector_catalog(int fd, const std::optional<SegmentRef>& root);
Result<std::vector<FusionProfileDesc>> load_fusion_profile_catalog(int fd,
                                                                  const std::optional<SegmentRef>& root);

}  // namespace zorbet
