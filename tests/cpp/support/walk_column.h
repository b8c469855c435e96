// Whether a frame table's walk column describes its rows: the same ids,
// collections and statuses in the same order, and each entry's metadata
// range equal to its row's.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "file/catalog/frame_table.h"

namespace zorbet::test {

// Returns an AssertionResult so that EXPECT_TRUE(walk_column_matches(t)) prints the first mismatch
// found; checking stops at that entry.
inline ::testing::AssertionResult walk_column_matches(const FrameTable& table) {
  const auto column = table.walk_column();
  const auto rows = table.rows();
  // The sizes are compared first so that column[i] below stays in range for every row index.
  if (column.size() != rows.size()) {
    return ::testing::AssertionFailure() << column.size() << " walk entries for " << rows.size() << " rows";
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const FrameRow& row = rows[i];
    const FrameWalkEntry& entry = column[i];
    if (entry.frame_id != row.frame_id || entry.collection_id != row.collection_id || entry.status != row.status) {
      return ::testing::AssertionFailure()
             << "entry " << i << " is frame " << entry.frame_id << " of collection " << entry.collection_id
             << "; row is frame " << row.frame_id << " of collection " << row.collection_id;
    }
    const MetadataRange* want = table.metadata_range(row);
    const std::optional<MetadataRange> got = table.walk_range(entry);
    // A null `want` means the row has no metadata range. The walk entry must then give none, and
    // must give one whenever the row has one.
    if (got.has_value() != (want != nullptr)) {
      return ::testing::AssertionFailure()
             << "frame " << row.frame_id << ": metadata " << (want != nullptr ? "lost" : "made up");
    }
    // The three fields are compared one by one, and both ranges are printed as
    // segment/offset/length.
    if (want != nullptr &&
        (got->segment_id != want->segment_id || got->offset != want->offset || got->length != want->length)) {
      return ::testing::AssertionFailure()
             << "frame " << row.frame_id << ": range " << got->segment_id << "/" << got->offset << "/" << got->length
             << ", row has " << want->segment_id << "/" << want->offset << "/" << want->length;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zorbet::test
