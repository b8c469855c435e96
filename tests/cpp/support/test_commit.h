// A minimal commit writer for tests and benchmarks, standing in for the file
// engine's commit: it appends catalog segments (collections, frames), an
// optional Metadata segment of caller bytes, the segment registry rows of
// what it appended, a footer of the next generation, the coordination words
// and the header prefix, in the order the real commit uses.
//
// It works on a plain descriptor (the store must not be open for writing
// elsewhere) and reads the current header and footer from the file, so
// commits can be stacked on any store a test made. Header-only so that the
// benchmarks can share it without a library of their own.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/sys_io.h"
#include "file/store/durability.h"
#include "file/store/file_header.h"
#include "file/catalog/id_allocator.h"
#include "file/store/segment_io.h"
#include "file/catalog/segment_registry.h"
#include "file/store/toc_footer.h"
#include "file/store/toc_io.h"
#include "format/catalog_record_encoders.h"
#include "format/frame_catalog_segment.h"

namespace zorbet::testutil {

struct CommitSpec {
  std::vector<CollectionDesc> collections;
  std::vector<FrameDesc> frames;  // ascending frame ids
  // Written first as one Metadata segment when not empty (user bytes).
  Bytes metadata;
  // Write the segment registry rows of this commit.
  bool registry = true;
  // FullSync the file at the end (benchmarks that build big files skip it).
  bool sync = true;
};

struct CommitOutcome {
  uint64_t generation = 0;
  uint64_t start_offset = 0;   // file length before the commit
  uint64_t footer_offset = 0;  // where its footer starts
  uint64_t end_offset = 0;     // file length after the commit
};

inline Result<FileHeader> read_header(int fd, FileHeaderImage* image_out = nullptr) {
  FileHeaderImage image{};
  ZORBET_TRY(sys::seek_to(fd, 0));
  ZORBET_TRY(sys::read_exact(fd, image));
  if (image_out != nullptr) *image_out = image;
  return FileHeader::decode(image);
}

// Appends one commit on top of the footer the header names.
inline Result<CommitOutcome> append_test_commit(int fd, const CommitSpec& spec) {
  FileHeaderImage image{};
  ZORBET_ASSIGN_OR_RETURN(FileHeader header, read_header(fd, &image));
  ZORBET_ASSIGN_OR_RETURN(TocFooter current, read_toc_footer_at(fd, header.footer_offset));
  TocFooterBody body = current.body;
  body.generation += 1;

  CommitOutcome out;
  out.generation = body.generation;
  ZORBET_ASSIGN_OR_RETURN(out.start_offset, sys::file_size(fd));

  std::vector<SegmentCatalogEntry> rows;
  auto append = [&](SegmentType type, uint32_t items, const Bytes& payload) -> Result<SegmentRef> {
    ZORBET_ASSIGN_OR_RETURN(uint64_t id, body.id_allocator.next_segment_id());
    ZORBET_ASSIGN_OR_RETURN(SegmentRef ref, write_segment_bytes(fd, id, type, items, payload));
    ZORBET_ASSIGN_OR_RETURN(SegmentCatalogEntry row, SegmentCatalogEntry::for_plain(id, type, items, payload, ref));
    rows.push_back(row);
    return ref;
  };

  if (!spec.metadata.empty()) ZORBET_TRY(append(SegmentType::Metadata, 1, spec.metadata));
  if (!spec.collections.empty()) {
    ZORBET_ASSIGN_OR_RETURN(Bytes payload, encode_collection_catalog_segment(spec.collections, body.catalog_roots[1]));
    ZORBET_ASSIGN_OR_RETURN(body.catalog_roots[1], append(SegmentType::CollectionCatalog,
                                                          static_cast<uint32_t>(spec.collections.size()), payload));
    for (const CollectionDesc& c : spec.collections) ZORBET_TRY(body.id_allocator.observe(IdSpace::Collection, c.id));
  }
  if (!spec.frames.empty()) {
    ZORBET_ASSIGN_OR_RETURN(Bytes payload, encode_frame_catalog_v2(body.catalog_roots[2], spec.frames));
    ZORBET_ASSIGN_OR_RETURN(body.catalog_roots[2],
                            append(SegmentType::FrameCatalog, static_cast<uint32_t>(spec.frames.size()), payload));
    for (const FrameDesc& f : spec.frames) ZORBET_TRY(body.id_allocator.observe(IdSpace::Frame, f.frame_id));
  }
  if (spec.registry && !rows.empty()) {
    ZORBET_ASSIGN_OR_RETURN(Bytes payload, encode_segment_registry_segment(body.catalog_roots[0], rows));
    ZORBET_ASSIGN_OR_RETURN(uint64_t id, body.id_allocator.next_segment_id());
    ZORBET_ASSIGN_OR_RETURN(body.catalog_roots[0], write_segment_bytes(fd, id, SegmentType::SegmentRegistry,
                                                                       static_cast<uint32_t>(rows.size()), payload));
  }

  const TocFooter sealed = TocFooter::seal(std::move(body));
  ZORBET_ASSIGN_OR_RETURN(out.footer_offset, sys::file_size(fd));
  ZORBET_TRY(append_toc_footer(fd, sealed));
  if (coordination_region_present(image)) {
    Bytes word(8);
    store_le64(word.data(), out.footer_offset);
    ZORBET_TRY(sys::pwrite_all(fd, word, kCoordinationFooterOffsetOffset));
    store_le64(word.data(), out.generation);
    ZORBET_TRY(sys::pwrite_all(fd, word, kCoordinationGenerationOffset));
  }
  header.footer_offset = out.footer_offset;
  header.generation = out.generation;
  ZORBET_TRY(rewrite_file_header(fd, header));
  if (spec.sync) ZORBET_TRY(sync_file(fd, Durability::FullSync));
  ZORBET_ASSIGN_OR_RETURN(out.end_offset, sys::file_size(fd));
  return out;
}

inline Result<CommitOutcome> append_test_commit(const std::string& path, const CommitSpec& spec) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Error::io(errno);
  Result<CommitOutcome> out = append_test_commit(fd, spec);
  ::close(fd);
  return out;
}

// Rows for tests: a live collection and an active frame.
inline CollectionDesc test_collection(uint32_t id, std::string name) {
  CollectionDesc c;
  c.id = id;
  c.name = std::move(name);
  c.created_at = 1700000000 + id;
  return c;
}

inline FrameDesc test_frame(uint64_t frame_id, uint32_t collection_id) {
  FrameDesc f;
  f.frame_id = frame_id;
  f.collection_id = collection_id;
  f.created_at = 1700000000 + static_cast<int64_t>(frame_id);
  f.updated_at = f.created_at;
  f.payload_ref = PayloadRef{1, frame_id * 16, 16};
  return f;
}

}  // namespace zorbet::testutil
