// Reading catalog segments from the store file: the fold of one table's
// chain, the rows of one segment, and the list of a chain's segments.
//
// All read through the caller's descriptor with positioned reads
// (`read_segment_at`, payload hashed on every read), which need no lock on
// it. The catalog tables' reads ask for no segment type (the table kind
// inside the payload is what is tested); the segment registry's ask for its
// own. No state is kept between calls; on any error nothing partial is
// returned.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "file/store/segment_header.h"
#include "file/store/segment_io.h"
#include "format/catalog_segment.h"
#include "format/segment_chain.h"
#include "format/segment_ref.h"

namespace zorbet {

// The payload of the segment `ref` names, read with `read_segment_at`
// (any type when none is given).
Result<Bytes> read_catalog_payload(int fd, const SegmentRef& ref, std::optional<SegmentType> type);

// The segments of a table's chain, oldest first (the root last); empty when
// `root` is absent. Each payload is held only until its previous root is
// known. A chain that links back to a segment already visited is a Format
// error "catalog chain loops back to segment {}" rather than an endless walk.
Result<std::vector<SegmentRef>> read_catalog_chain(int fd, const std::optional<SegmentRef>& root,
                                                   CatalogTableKind expected);

// The rows of the one catalog segment `ref` names, in record order; no rows
// (and no read) when `ref` is absent. Errors of `read_segment_at` come back
// unchanged; those of decoding name the segment and its verified payload.
template <class Row>
Result<std::vector<Row>> decode_catalog_segment_rows(int fd, const std::optional<SegmentRef>& ref,
                                                     CatalogTableKind expected) {
  if (!ref) return std::vector<Row>{};
  ZORBET_ASSIGN_OR_RETURN(Bytes payload, read_catalog_payload(fd, *ref, std::nullopt));
  Result<DecodedCatalogSegment<Row>> decoded = CatalogSegment::decode<Row>(expected, payload);
  if (!decoded.ok()) return payload_decode_error(std::move(decoded).error(), *ref);
  return std::move(decoded->rows);
}

// The rows of one table's chain.
template <class Row>
struct CatalogChainRows {
  std::vector<Row> rows;  // ascending by id; see fold_catalog_chain
  size_t segments = 0;    // in the chain
  size_t records = 0;     // rows decoded, repeated ids included
  // The previous root the chain's root segment names: where the segments
  // older than the root's own end.
  std::optional<SegmentRef> root_previous;
};

// Reads the chain of table `T` (a CatalogTable) from `root` back and folds
// it. Each segment is read, hashed and decoded once, newest first, on the
// shared chain walker. A newer segment's row replaces an older one's with the
// same id, and within a segment the later record wins; the rows come out
// ascending by id. A chain of one segment keeps its rows as they are, sorted
// stably: an id stored twice keeps both rows in record order (writers never
// do that; see keep_last_of_each_id).
//
// Errors come in the order of a walk over the whole chain followed by a
// decode of each segment oldest first: the first read or framing error met
// newest first (a loop included) wins; failing that, the row error of the
// oldest segment whose rows do not decode. Every error names the segment it
// came from; decoding errors are tagged as from a verified payload.
template <class T>
Result<CatalogChainRows<typename T::Row>> fold_catalog_chain(int fd, const std::optional<SegmentRef>& root) {
  using Row = typename T::Row;
  using Id = typename T::Id;
  constexpr std::optional<SegmentType> type =
      T::read_checks_segment_type ? std::optional<SegmentType>(T::segment_type) : std::nullopt;

  CatalogChainRows<Row> out;
  std::vector<Row> newest;           // the root's rows while it is the only segment
  std::unordered_map<Id, Row> fold;  // from the second segment on: the first row met of an id
  std::optional<Error> row_error;    // of the oldest segment met so far
  auto fold_in = [&fold](std::vector<Row>& rows) {
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      const Id id = T::id_of(*it);
      fold.try_emplace(id, std::move(*it));
    }
  };
  auto read = [fd, type](const SegmentRef& ref) { return read_catalog_payload(fd, ref, type); };
  auto visit = [&](const SegmentRef& ref, Bytes payload) -> Result<std::optional<SegmentRef>> {
    ++out.segments;
    Result<DecodedCatalogSegment<Row>> decoded = T::decode(payload);
    if (!decoded.ok()) {
      // The rows decoder refuses everything the framing walk refuses; only
      // what the walk accepts waits for the rest of the chain.
      Result<std::optional<SegmentRef>> previous = decode_catalog_segment(T::kind, payload);
      if (!previous.ok()) return payload_decode_error(std::move(previous).error(), ref);
      row_error = payload_decode_error(std::move(decoded).error(), ref);
      return previous;
    }
    out.records += decoded->rows.size();
    if (out.segments == 1) out.root_previous = decoded->previous_root;
    if (!row_error) {
      if (out.segments == 1) {
        newest = std::move(decoded->rows);
      } else {
        if (out.segments == 2) fold_in(newest);
        fold_in(decoded->rows);
      }
    }
    return decoded->previous_root;
  };
  ZORBET_TRY(walk_segment_chain(root, "catalog", read, visit));
  if (row_error) return std::move(*row_error);

  auto by_id = [](const Row& a, const Row& b) { return T::id_of(a) < T::id_of(b); };
  if (out.segments == 1) {
    std::stable_sort(newest.begin(), newest.end(), by_id);
    out.rows = std::move(newest);
    return out;
  }
  out.rows.reserve(fold.size());
  for (auto& entry : fold) out.rows.push_back(std::move(entry.second));
  std::sort(out.rows.begin(), out.rows.end(), by_id);
  return out;
}

// Drops every row of `rows` (sorted by id) but the last of each id.
template <class T>
void keep_last_of_each_id(std::vector<typename T::Row>& rows) {
  size_t out = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (out > 0 && T::id_of(rows[out - 1]) == T::id_of(rows[i])) {
      rows[out - 1] = std::move(rows[i]);
    } else {
      if (out != i) rows[out] = std::move(rows[i]);
      ++out;
    }
  }
  rows.resize(out);
}

}  // namespace zorbet
