#include "file/store/segment_io.h"

#include <cstdint>
#include <mutex>
#include <string>

#include "base/sys_io.h"
#include "file/store/segment_zstd.h"

namespace zorbet {

namespace {

Error segment_range_overflow() { return Error::format("segment range overflow"); }

// Appends `header` and `stored` at the end of the file. The header's
// payload_length and checksum are filled in here from `stored`.
Result<SegmentRef> append_segment(int fd, SegmentHeader header, ByteSpan stored) {
  ZORBET_ASSIGN_OR_RETURN(uint64_t offset, sys::file_size(fd));
  header.payload_length = stored.size();
  header.checksum = blake3(stored);
  uint64_t length;
  if (!checked_add(header.payload_length, kSegmentHeaderLen, length)) return segment_range_overflow();
  ZORBET_TRY(sys::seek_to(fd, offset));
  auto head = header.encode();
  ZORBET_TRY(sys::write_all(fd, head));
  ZORBET_TRY(sys::write_all(fd, stored));
  return SegmentRef{header.segment_id, offset, length, header.checksum};
}

// Offsets that no file can reach: a seek there fails as a system call would,
// but the fault is in the reference, which its writer stored.
constexpr uint64_t kMaxFileOffset = static_cast<uint64_t>(INT64_MAX);

Result<SegmentHeader> read_header_at(int fd, uint64_t offset) {
  if (offset > kMaxFileOffset) {
    return Error::format("segment offset " + std::to_string(offset) + " is past the largest file offset");
  }
  std::array<uint8_t, kSegmentHeaderLen> head;
  ZORBET_TRY(sys::pread_exact(fd, head, offset));
  return SegmentHeader::decode(head);
}

// Reads `len` bytes at `offset`. `len` must already be known to lie inside
// the file, so the buffer is never sized by an unconfirmed stored value.
Result<Bytes> read_bytes_at(int fd, uint64_t offset, uint64_t len) {
  Bytes buf(static_cast<size_t>(len));
  ZORBET_TRY(sys::pread_exact(fd, buf, offset));
  return buf;
}

// The registry row of a segment just appended: the header's checksum is its
// root's, so the stored bytes are not hashed again.
SegmentCatalogEntry written_row(const SegmentRef& ref, SegmentType type, uint32_t item_count,
                                SegmentCompression compression, uint64_t uncompressed_length, uint64_t payload_length) {
  SegmentCatalogEntry row;
  row.segment_id = ref.segment_id;
  row.segment_type = type;
  row.root = ref;
  row.item_count = item_count;
  row.compression = compression;
  row.uncompressed_length = uncompressed_length;
  row.payload_length = payload_length;
  return row;
}

}  // namespace

Result<SegmentRef> write_segment_bytes(int fd, uint64_t segment_id, SegmentType type, uint32_t item_count,
                                       ByteSpan payload) {
  SegmentHeader h;
  h.segment_type = type;
  h.segment_id = segment_id;
  h.item_count = item_count;
  h.compression = SegmentCompression::None;
  h.uncompressed_length = payload.size();
  return append_segment(fd, h, payload);
}

Result<SegmentCatalogEntry> write_plain_segment_row(int fd, uint64_t segment_id, SegmentType type, uint32_t item_count,
                                                    ByteSpan payload) {
  ZORBET_ASSIGN_OR_RETURN(SegmentRef ref, write_segment_bytes(fd, segment_id, type, item_count, payload));
  return written_row(ref, type, item_count, SegmentCompression::None, payload.size(), payload.size());
}

Result<SegmentCatalogEntry> write_zstd_segment_bytes(int fd, uint64_t segment_id, SegmentType type, uint32_t item_count,
                                                     ByteSpan uncompressed, int level) {
  ZORBET_ASSIGN_OR_RETURN(Bytes compressed, zstd_encode(uncompressed, level));
  return write_compressed_segment_bytes(fd, segment_id, type, item_count, compressed, uncompressed.size());
}

Result<SegmentCatalogEntry> write_compressed_segment_bytes(int fd, uint64_t segment_id, SegmentType type,
                                                           uint32_t item_count, ByteSpan stored,
                                                           uint64_t uncompressed_length) {
  SegmentHeader h;
  h.segment_type = type;
  h.segment_id = segment_id;
  h.item_count = item_count;
  h.compression = SegmentCompression::Zstd;
  h.uncompressed_length = uncompressed_length;
  ZORBET_ASSIGN_OR_RETURN(SegmentRef ref, append_segment(fd, h, stored));
  return written_row(ref, type, item_count, SegmentCompression::Zstd, uncompressed_length, stored.size());
}

Status check_segment_type(const SegmentHeader& header, std::optional<SegmentType> expected_type) {
  if (!expected_type || header.segment_type == *expected_type) return ok_status();
  return Error::integrity("segment type mismatch: expected " + segment_type_label(*expected_type) + ", got " +
                          segment_type_name(header.segment_type));
}

namespace {

// The checks of read_segment_at. Every refusal that the segment's header
// makes (it disagrees with the reference, or its compression code or lengths
// are not what the payload holds) is of unverified bytes: no checksum covers
// a header, and a payload whose checksum fails is damaged too.
// With `decode` false the stored bytes are returned as read, compressed or
// not, once their checksum held.
Result<SegmentRead> read_checked_segment(int fd, const SegmentRef& ref, std::optional<SegmentType> expected_type,
                                         bool decode = true) {
  auto unverified = [](Error e) { return std::move(e).with_cause(ErrorCause::UnverifiedBytes); };
  ZORBET_ASSIGN_OR_RETURN(SegmentHeader h, read_header_at(fd, ref.offset));
  if (h.segment_id != ref.segment_id) return unverified(Error::integrity("segment id mismatch"));
  if (h.checksum != ref.checksum) return unverified(Error::integrity("segment root checksum mismatch"));
  if (!root_length_matches(ref.length, h.payload_length)) {
    return unverified(Error::integrity("segment root length mismatch"));
  }
  if (Status st = check_segment_type(h, expected_type); !st.ok()) return unverified(std::move(st).error());
  // The header, the reference and its checksum may all agree on a length the
  // file does not hold (a truncated file, or hostile bytes); refuse it before
  // a buffer is sized by it.
  uint64_t payload_start;
  if (!checked_add(ref.offset, kSegmentHeaderLen, payload_start)) return segment_range_overflow();
  ZORBET_ASSIGN_OR_RETURN(uint64_t file_len, sys::file_size(fd));
  if (payload_start > file_len || h.payload_length > file_len - payload_start) {
    return Error::integrity("segment payload length exceeds file size").with_cause(ErrorCause::ShortRead);
  }
  ZORBET_ASSIGN_OR_RETURN(Bytes stored, read_bytes_at(fd, payload_start, h.payload_length));
  ZORBET_TRY(h.verify_payload(stored));
  if (!decode) return SegmentRead{h, std::move(stored)};
  // The compression code and the uncompressed length sit in the header: a
  // code this build cannot decode, or a stream that does not decode to that
  // length, is as likely a damaged header as anything its writer did.
  if (Status st = check_decodable(h.compression); !st.ok()) return unverified(std::move(st).error());
  if (h.compression == SegmentCompression::Zstd) {
    Result<Bytes> decoded = zstd_decode_exact(stored, h.uncompressed_length);
    if (!decoded.ok()) return unverified(std::move(decoded).error());
    return SegmentRead{h, std::move(decoded).value()};
  }
  return SegmentRead{h, std::move(stored)};
}

}  // namespace

Result<SegmentRead> read_segment_at(int fd, const SegmentRef& ref, std::optional<SegmentType> expected_type) {
  Result<SegmentRead> read = read_checked_segment(fd, ref, expected_type);
  if (!read.ok()) return std::move(read).error().in_segment(ref.segment_id, ref.offset);
  return read;
}

Status verify_segment_at(int fd, const SegmentRef& ref, SegmentType expected_type) {
  Result<SegmentRead> read = read_checked_segment(fd, ref, expected_type, /*decode=*/false);
  if (!read.ok()) return std::move(read).error().in_segment(ref.segment_id, ref.offset);
  return ok_status();
}

VerifiedSegmentSet::~VerifiedSegmentSet() {
  for (std::atomic<Word*>& chunk : chunks_) delete[] chunk.load(std::memory_order_relaxed);
}

bool VerifiedSegmentSet::contains(uint64_t segment_id) const {
  if (segment_id < kDenseIds) {
    const Word* chunk = chunks_[segment_id / kChunkIds].load(std::memory_order_acquire);
    if (chunk == nullptr) return false;
    const uint64_t bit = segment_id % kChunkIds;
    return (chunk[bit / 64].load(std::memory_order_acquire) >> (bit % 64) & 1) != 0;
  }
  MutexLock lock(mu_);
  return sparse_.count(segment_id) != 0;
}

void VerifiedSegmentSet::insert(uint64_t segment_id) {
  MutexLock lock(mu_);
  if (segment_id >= kDenseIds) {
    sparse_.insert(segment_id);
    return;
  }
  std::atomic<Word*>& slot = chunks_[segment_id / kChunkIds];
  Word* chunk = slot.load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    chunk = new Word[kChunkWords]();
    slot.store(chunk, std::memory_order_release);
  }
  const uint64_t bit = segment_id % kChunkIds;
  const uint64_t mask = uint64_t{1} << (bit % 64);
  if ((chunk[bit / 64].fetch_or(mask, std::memory_order_release) & mask) == 0) ++dense_count_;
}

size_t VerifiedSegmentSet::size() const {
  MutexLock lock(mu_);
  return dense_count_ + sparse_.size();
}

Status verify_payload_segment_once(uint64_t segment_id, const Digest32& expected_checksum, ByteSpan stored,
                                   VerifiedSegmentSet& verified) {
  if (checksum_unrecorded(expected_checksum)) return ok_status();
  if (verified.contains(segment_id)) return ok_status();
  // Hashed outside the lock: two readers that miss together both hash and
  // both insert the same id, which is harmless.
  if (blake3(stored) != expected_checksum) {
    return Error::integrity("payload segment wire bytes checksum mismatch").with_cause(ErrorCause::UnverifiedBytes);
  }
  verified.insert(segment_id);
  return ok_status();
}

namespace {

// The checks of a Payload segment's header against the references, before
// the file size is looked at.
Status check_payload_header(const SegmentHeader& h, const SegmentRef& seg_ref, const PayloadRef& pref) {
  if (h.segment_id != pref.segment_id) return Error::integrity("payload segment id mismatch");
  if (h.segment_type != SegmentType::Payload) return Error::integrity("payload ref points to non-payload segment");
  if (!seg_ref.checksum_unrecorded() && seg_ref.checksum != h.checksum) {
    return Error::integrity("payload segment checksum mismatch");
  }
  if (seg_ref.length != 0) {
    if (seg_ref.length < kSegmentHeaderLen) return Error::integrity("payload segment ref shorter than header");
    if (seg_ref.length - kSegmentHeaderLen != h.payload_length) {
      return Error::integrity("payload segment length disagrees with registry");
    }
  }
  return ok_status();
}

// The range check of a zstd segment's payload, and the copy; none when
// `decoded`, the first bytes of the payload, ends before the range does.
std::optional<Result<Bytes>> copy_decoded_range(const SegmentHeader& h, const PayloadRef& pref, ByteSpan decoded) {
  uint64_t range_end;
  if (!checked_add(pref.offset, pref.length, range_end)) return Error::format("payload ref range overflow");
  if (range_end > h.uncompressed_length) return Error::integrity("payload ref exceeds segment uncompressed length");
  if (range_end > decoded.size()) return std::nullopt;
  const ByteSpan range = decoded.subspan(pref.offset, pref.length);
  return Bytes(range.begin(), range.end());
}

}  // namespace

Result<Bytes> read_payload_ref(int fd, const SegmentRef& seg_ref, const PayloadRef& pref, VerifiedSegmentSet& verified,
                               PayloadCache* cache, ByteSpan map) {
  // Whether the cache held the first bytes of the segment only, ending
  // before the range.
  bool prefix_cached = false;
  if (cache != nullptr && !seg_ref.checksum_unrecorded()) {
    // Only a header that passed every check of a read, and a payload that
    // hashed and decoded under it, are kept; what can still fail is the
    // reference's own length and the range.
    std::optional<std::optional<Result<Bytes>>> hit =
        cache->with_entry(pref.segment_id, seg_ref.checksum, [&](const SegmentHeader& h, ByteSpan decoded) {
          Status checked = check_payload_header(h, seg_ref, pref);
          if (!checked.ok()) return std::optional<Result<Bytes>>(std::move(checked).error());
          prefix_cached = true;
          return copy_decoded_range(h, pref, decoded);
        });
    // An entry that ends before the range is decoded again, further.
    if (hit && *hit) return std::move(**hit);
  }
  // A segment of recorded length inside the map is read there: its stored
  // bytes are not copied, and a long one, once hashed, is read only as far
  // as its decode reaches.
  uint64_t seg_end;
  const bool mapped = seg_ref.length >= kSegmentHeaderLen && checked_add(seg_ref.offset, seg_ref.length, seg_end) &&
                      seg_end <= map.size();
  SegmentHeader h;
  if (mapped) {
    ZORBET_ASSIGN_OR_RETURN(h, SegmentHeader::decode(map.subspan(seg_ref.offset).first<kSegmentHeaderLen>()));
  } else {
    ZORBET_ASSIGN_OR_RETURN(h, read_header_at(fd, seg_ref.offset));
  }
  ZORBET_TRY(check_payload_header(h, seg_ref, pref));
  uint64_t file_len = map.size();
  if (!mapped) {
    ZORBET_ASSIGN_OR_RETURN(file_len, sys::file_size(fd));
  }
  uint64_t payload_start, extent_end;
  if (!checked_add(seg_ref.offset, kSegmentHeaderLen, payload_start) ||
      !checked_add(payload_start, h.payload_length, extent_end)) {
    return Error::format("payload segment extent overflow");
  }
  if (extent_end > file_len) return Error::integrity("payload segment length exceeds file size");
  ZORBET_TRY(check_decodable(h.compression));
  uint64_t range_end;
  if (!checked_add(pref.offset, pref.length, range_end)) return Error::format("payload ref range overflow");

  if (h.compression == SegmentCompression::None) {
    if (range_end > h.payload_length) return Error::integrity("payload ref exceeds segment length");
    if (verified.contains(h.segment_id)) {
      // Already hashed once by this engine: move only the requested range.
      return read_bytes_at(fd, payload_start + pref.offset, pref.length);
    }
    ZORBET_ASSIGN_OR_RETURN(Bytes stored, read_bytes_at(fd, payload_start, h.payload_length));
    ZORBET_TRY(verify_payload_segment_once(h.segment_id, h.checksum, stored, verified));
    auto first = stored.begin() + static_cast<ptrdiff_t>(pref.offset);
    return Bytes(first, first + static_cast<ptrdiff_t>(pref.length));
  }

  if (range_end > h.uncompressed_length) return Error::integrity("payload ref exceeds segment uncompressed length");
  Bytes owned;
  ByteSpan stored;
  if (mapped) {
    stored = map.subspan(payload_start, h.payload_length);
  } else {
    ZORBET_ASSIGN_OR_RETURN(owned, read_bytes_at(fd, payload_start, h.payload_length));
    stored = owned;
  }
  ZORBET_TRY(verify_payload_segment_once(h.segment_id, h.checksum, stored, verified));
  // A long segment (one stream of up to 4 MiB, as earlier versions wrote
  // every flush) is decoded only as far as the range reaches at its first
  // read, and whole at the first read past that: a decode always starts at
  // the stream's start, so reading its records in order decodes it twice in
  // all, not once a record.
  const uint64_t decode_to =
      h.uncompressed_length <= kPayloadDecodeWholeBytes || prefix_cached ? h.uncompressed_length : range_end;
  ZORBET_ASSIGN_OR_RETURN(Bytes decoded, zstd_decode_prefix(stored, h.uncompressed_length, decode_to));
  Result<Bytes> range = *copy_decoded_range(h, pref, decoded);
  // Unrecorded checksums never look the cache up (the key is the
  // reference's checksum), nor one no checksum covers.
  if (cache != nullptr && !checksum_unrecorded(h.checksum)) cache->insert_decoded(h, std::move(decoded));
  return range;
}

Result<ByteSpan> mmap_segment_payload(ByteSpan map, const SegmentRef& ref, SegmentType expected_type) {
  uint64_t end;
  if (!checked_add(ref.offset, ref.length, end)) return segment_range_overflow();
  if (end > map.size()) {
    return Error::integrity("mmap_segment_payload: segment " + std::to_string(ref.segment_id) + " (" +
                            std::to_string(ref.offset) + ".." + std::to_string(end) + ") past mmap end (" +
                            std::to_string(map.size()) + ")");
  }
  if (ref.length < kSegmentHeaderLen) return Error::format("segment shorter than its header");
  ByteSpan seg = map.subspan(static_cast<size_t>(ref.offset), static_cast<size_t>(ref.length));
  ZORBET_ASSIGN_OR_RETURN(SegmentHeader h, SegmentHeader::decode(seg.first<kSegmentHeaderLen>()));
  if (h.segment_type != expected_type) {
    return Error::integrity("mmap_segment_payload: segment " + std::to_string(ref.segment_id) +
                            " type mismatch (expected " + segment_type_label(expected_type) + ", got " +
                            segment_type_name(h.segment_type) + ")");
  }
  if (h.segment_id != ref.segment_id) return Error::integrity("segment id mismatch");
  if (h.checksum != ref.checksum) {
    return Error::integrity("mmap_segment_payload: segment header checksum disagrees with registry");
  }
  if (!root_length_matches(ref.length, h.payload_length)) {
    return Error::integrity("mmap_segment_payload: payload length mismatch");
  }
  return seg.subspan(kSegmentHeaderLen);
}

Error damaged_segment_error(std::string_view who, SegmentType type, const SegmentRef& ref, std::string_view what) {
  return Error::integrity(std::string(who) + ": " + segment_type_name(type) + " segment " +
                          std::to_string(ref.segment_id) + " at offset " + std::to_string(ref.offset) +
                          " is damaged: " + std::string(what))
      .with_cause(ErrorCause::UnverifiedBytes)
      .in_segment(ref.segment_id, ref.offset);
}

Result<ByteSpan> mmap_verified_segment_payload(ByteSpan map, const SegmentRef& ref, SegmentType expected_type,
                                               VerifiedSegmentSet& verified, std::string_view who) {
  ZORBET_ASSIGN_OR_RETURN(const ByteSpan stored, mmap_segment_payload(map, ref, expected_type));
  if (verified.contains(ref.segment_id)) return stored;
  // Hashed outside the set's lock, as verify_payload_segment_once does. The
  // header's checksum equals the reference's (checked above).
  if (blake3_parallel(stored) != ref.checksum) return damaged_segment_error(who, expected_type, ref);
  verified.insert(ref.segment_id);
  return stored;
}

}  // namespace zorbet
