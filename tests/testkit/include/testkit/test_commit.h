// A minimal commit writer for tests and benchmarks, standing in for the file
// engine's commit: it appends an optional Metadata segment of caller bytes,
// catalog segments (collections, frames and the rows of deleted frames, the
// registration tables), the collection filters of the collections it touched
// and the time index when asked, the segment registry rows of what it
// appended (and of segments written before it), a footer of the next
// generation, the coordination words and the header prefix, in the order the
// real commit uses.
//
// It works on a plain descriptor (the store must not be open for writing
// elsewhere) and reads the current header and footer from the file, so
// commits can be stacked on any store a test made. Nothing is shared between
// calls; the caller owns the descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "file/catalog/segment_registry.h"
#include "file/store/file_header.h"
#include "format/catalog_records.h"
#include "format/frame_catalog_segment.h"
#include "format/profile_records.h"
#include "format/vector_records.h"

namespace zorbet::test {

// What one test commit appends.
struct CommitPlan {
  std::vector<CollectionDesc> collections;
  std::vector<FrameDesc> frames;  // ascending frame ids
  // Active frames of earlier commits that this one deletes (status Deleted,
  // role Tombstone, updated at the frame's creation time plus one); their
  // rows join the frame catalog segment.
  std::vector<uint64_t> deletes;
  // Rows of the registration tables, each list ascending by id.
  std::vector<TextSpaceDesc> text_spaces;
  std::vector<AnalyzerDesc> analyzers;
  std::vector<FieldSchemaDesc> field_schemas;
  std::vector<RetrievalProfileDesc> retrieval_profiles;
  std::vector<EmbeddingSpaceDesc> embedding_spaces;
  std::vector<CodecDesc> codecs;
  // Registry rows of segments already in the file (a codec's parameters),
  // listed before this commit's own.
  std::vector<SegmentCatalogEntry> segments;
  // Written first as one Metadata segment when not empty (user bytes).
  Bytes metadata;
  // Each frame of `frames` gets a metadata reference to its own equal slice
  // of `metadata` (the last frame takes what is left).
  bool frames_reference_metadata = false;
  // Write the collection filter of every collection whose frames this commit
  // puts or deletes, from the whole catalog as it stands after the commit.
  bool collection_filters = false;
  // Write the time index of every active frame after the commit.
  bool time_index = false;
  // Written next as one zstd Payload segment when not empty (the
  // concatenated payloads; `payload_count` is its item count).
  Bytes payloads;
  uint32_t payload_count = 1;
  // Write the frames in the legacy record form (compact FrameDesc records
  // in a catalog segment) instead of the columnar one.
  bool legacy_frames = false;
  // The frame segment links to no earlier one: a chain written anew from
  // its oldest segment (the earlier chain is left unreferenced).
  bool frames_start_chain = false;
  // Write the segment registry rows of this commit.
  bool registry = true;
  // FullSync the file at the end (benchmarks that build big files skip it).
  bool sync = true;
};

struct AppendedCommit {
  uint64_t generation = 0;
  uint64_t start_offset = 0;   // file length before the commit
  uint64_t footer_offset = 0;  // where its footer starts
  uint64_t end_offset = 0;     // file length after the commit
  // The segments written for CommitPlan::metadata and ::payloads.
  std::optional<SegmentRef> metadata_segment;
  std::optional<SegmentRef> payload_segment;
};

// The file header at offset 0; `image_out` receives its raw bytes.
Result<FileHeader> read_header(int fd, FileHeaderImage* image_out = nullptr);

// Appends one commit on top of the footer the header names.
Result<AppendedCommit> append_test_commit(int fd, const CommitPlan& plan);
// The same on the store at `path`, opened for the call.
Result<AppendedCommit> append_test_commit(const std::string& path, const CommitPlan& plan);

// Rows for tests: a live collection and an active frame.
CollectionDesc test_collection(uint32_t id, std::string name);
FrameDesc test_frame(uint64_t frame_id, uint32_t collection_id);

}  // namespace zorbet::test
