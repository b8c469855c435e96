// Appending and reading segments of the store file.
//
// Three read strengths:
//   read_segment_at       through the descriptor; header checked against the
//                         reference, payload hashed on every read.
//   read_payload_ref      a byte range of a Payload segment; the segment's
//                         stored bytes are hashed once per engine (tracked in
//                         a VerifiedSegmentSet), then ranges are served.
//   mmap_segment_payload  from the read-only map; header compared with the
//                         reference, payload never hashed nor decoded.
//   mmap_verified_segment_payload
//                         the same, the payload hashed the first time the
//                         engine uses the segment (a VerifiedSegmentSet).
//
// Reads are positioned (pread) and leave the file position alone, so any
// number of them may run at once and beside an append, without a lock on the
// descriptor. Appends seek to the end before they write, so they use the
// shared file position: the caller gives them the descriptor alone for the
// whole call (nothing else appends during an open; afterwards the engine's
// fd mutex). None of them syncs; durability is the caller's.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/blake3/blake3.h"
#include "base/bytes.h"
#include "base/mutex.h"
#include "base/result.h"
#include "file/store/payload_cache.h"
#include "file/store/segment_header.h"
#include "format/segment_catalog_entry.h"
#include "format/segment_ref.h"

namespace zorbet {

// Appends one uncompressed segment at the current end of the file and returns
// its reference. Bytes of a failed append stay behind, unreferenced; the next
// append starts after them.
Result<SegmentRef> write_segment_bytes(int fd, uint64_t segment_id, SegmentType type, uint32_t item_count,
                                       ByteSpan payload);

// The same, returning the segment's registry row, its reference as the
// row's root, made from what was written: the payload is hashed once, for
// the header.
Result<SegmentCatalogEntry> write_plain_segment_row(int fd, uint64_t segment_id, SegmentType type, uint32_t item_count,
                                                    ByteSpan payload);

// Appends one zstd segment: `uncompressed` is compressed as a single stream at
// `level`; the header keeps the length before compression and the checksum of
// the compressed bytes. Returns the segment's registry row, its reference as
// the row's root, made from what was written: the stored bytes are hashed
// once, for the header.
Result<SegmentCatalogEntry> write_zstd_segment_bytes(int fd, uint64_t segment_id, SegmentType type, uint32_t item_count,
                                                     ByteSpan uncompressed, int level);

// The same for bytes the caller compressed already: `stored` is the zstd
// stream, `uncompressed_length` the length it decodes to.
Result<SegmentCatalogEntry> write_compressed_segment_bytes(int fd, uint64_t segment_id, SegmentType type,
                                                           uint32_t item_count, ByteSpan stored,
                                                           uint64_t uncompressed_length);

struct SegmentRead {
  SegmentHeader header;
  Bytes payload;  // decoded when the segment is zstd
};

// Reads the segment `ref` names and checks it against `ref`, `expected_type`
// (any type when none is given) and its own checksum. A header that does not
// decode, or a zstd stream that does not, is Format; a header that disagrees
// with `ref` or `expected_type`, a payload past the end of the file or bytes
// that do not hash to the checksum are Integrity; an LZ4 segment is
// Unsupported; a file that ends inside the header is Io. A payload_length that
// reaches past the end of the file is refused before any buffer is sized by it,
// and an offset no file can reach (2^63 or more) is Format before any seek.
// Every error names `ref`'s segment (Error::segment()); those of the header,
// of the checksum and of decoding (the header says how) are tagged as
// unverified bytes, and those of a file that ends too soon as short reads.
Result<SegmentRead> read_segment_at(int fd, const SegmentRef& ref, std::optional<SegmentType> expected_type);

// The checks of read_segment_at without decoding the payload: the segment's
// stored bytes are read and hashed, and their header is checked against
// `ref` and `expected_type`. Errors as read_segment_at's.
Status verify_segment_at(int fd, const SegmentRef& ref, SegmentType expected_type);

// An error made while decoding the payload that read_segment_at returned for
// `ref`: its checksum held, so the writer stored it so (a writer fault, or a
// format this version does not read). Tagged as such unless already tagged,
// and naming `ref`'s segment unless it names one.
inline Error payload_decode_error(Error error, const SegmentRef& ref) {
  return std::move(error).or_cause(ErrorCause::VerifiedPayload).in_segment(ref.segment_id, ref.offset);
}

// The type test of read_segment_at: Integrity unless `header`'s type is
// `expected_type` (any type when none is given). For readers that read with
// no type asked and test the type later.
Status check_segment_type(const SegmentHeader& header, std::optional<SegmentType> expected_type);

// The ids of the segments whose stored bytes have been hashed and found
// equal to their checksum: Payload segments by the payload reads, the data
// segments of the newest commit by the open, the VectorData segments this
// engine's commits wrote (their checksums made from the bytes written),
// Metadata segments by the metadata walk, and every segment read from the map
// through
// mmap_verified_segment_payload. One per engine state, shared by all its
// readers. Only grows.
//
// A lookup takes no lock: ids below kDenseIds (segment ids are drawn from
// one counter, so a file's are small) are bits in chunks that, once made,
// stay until the set goes; a set bit is never cleared. Inserts, and ids at
// or past kDenseIds, take the set's mutex; nothing is called while it is
// held.
class VerifiedSegmentSet {
 public:
  VerifiedSegmentSet() = default;
  ~VerifiedSegmentSet();
  VerifiedSegmentSet(const VerifiedSegmentSet&) = delete;
  VerifiedSegmentSet& operator=(const VerifiedSegmentSet&) = delete;

  bool contains(uint64_t segment_id) const EXCLUDES(mu_);
  void insert(uint64_t segment_id) EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);

  // Small enough that the set and each chunk stay small allocations (an
  // open allocates nothing much larger than the file it reads).
  static constexpr uint64_t kChunkIds = 4096;
  static constexpr uint64_t kChunks = 256;
  static constexpr uint64_t kDenseIds = kChunkIds * kChunks;

 private:
  using Word = std::atomic<uint64_t>;
  static constexpr uint64_t kChunkWords = kChunkIds / 64;

  // Each null until its first insert, then kChunkWords words.
  std::array<std::atomic<Word*>, kChunks> chunks_{};
  mutable Mutex mu_;
  size_t dense_count_ GUARDED_BY(mu_) = 0;
  std::unordered_set<uint64_t> sparse_ GUARDED_BY(mu_);
};

// Verifies a Payload segment's stored bytes unless `segment_id` already is in
// `verified`. An unrecorded (all-zero) `expected_checksum` is success without
// hashing and without recording the id. A mismatch is Integrity "payload
// segment wire bytes checksum mismatch", tagged as unverified bytes.
Status verify_payload_segment_once(uint64_t segment_id, const Digest32& expected_checksum, ByteSpan stored,
                                   VerifiedSegmentSet& verified);

// The bytes of `pref`'s range inside the uncompressed payload of the Payload
// segment at `seg_ref.offset`. `seg_ref`'s checksum (all zero) and length (0)
// may be unrecorded; its offset is always used. A segment of another id or
// type, a recorded checksum or length that disagrees with the header, a range
// past the payload or the file, or stored bytes that do not hash to the
// header's checksum are Integrity; offsets and lengths whose sum overflows
// are Format. A zstd segment up to kPayloadDecodeWholeBytes long is decoded
// whole, a longer one only up to the end of the range, or whole when the
// cache holds its first bytes and the range ends past them. With a `cache`, a
// zstd segment's payload is decoded once: a reference whose checksum is
// recorded and whose range lies in what the cache holds of the segment is
// served from it after the checks of the header kept there, reading nothing
// from the file; any other read of a zstd segment puts what it decoded in
// the cache. A zstd segment of recorded length that lies inside `map` (a
// read-only map of the file from its start) is read from there, with the
// same checks and errors, the file's size being the map's.
inline constexpr uint64_t kPayloadDecodeWholeBytes = uint64_t{256} << 10;
Result<Bytes> read_payload_ref(int fd, const SegmentRef& seg_ref, const PayloadRef& pref, VerifiedSegmentSet& verified,
                               PayloadCache* cache = nullptr, ByteSpan map = {});

// The stored payload of the segment `ref` names, borrowed from `map` (the
// read-only map of the whole file); its header must be of `expected_type`. A
// range that overflows, a reference shorter than a header or a header that
// does not decode is Format; a segment past the end of the map or a header
// that disagrees with `ref` or `expected_type` is Integrity.
Result<ByteSpan> mmap_segment_payload(ByteSpan map, const SegmentRef& ref, SegmentType expected_type);

// mmap_segment_payload, whose stored bytes are hashed (a large segment on the
// worker pool) unless `verified` holds the segment's id, and the id recorded
// once they match: the map is read without a copy, and each segment is
// hashed at most once per engine. Bytes that do not match are Integrity
// "{who}: {type} segment {id} at offset {offset} is damaged: payload checksum
// mismatch", tagged as unverified bytes and naming the segment
// (Error::segment()); mmap_segment_payload's errors come back unchanged.
Result<ByteSpan> mmap_verified_segment_payload(ByteSpan map, const SegmentRef& ref, SegmentType expected_type,
                                               VerifiedSegmentSet& verified, std::string_view who);

// The error of a segment whose stored bytes do not hash to their checksum:
// Integrity "{who}: {type} segment {id} at offset {offset} is damaged:
// {what}", tagged as unverified bytes and naming the segment.
Error damaged_segment_error(std::string_view who, SegmentType type, const SegmentRef& ref,
                            std::string_view what = "payload checksum mismatch");

}  // namespace zorbet
