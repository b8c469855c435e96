// Treats the input as a store file image and runs every segment reader over
// it: read_segment_at, read_payload_ref and mmap_segment_payload, with
// references taken raw from the input's first bytes and with references built
// from each segment header found in the image. None may crash, read out of
// bounds, or size a buffer by a length the file does not back.
//
// Byte 0 bit 0 set: before the image is written, every header found gets the
// true BLAKE3 of the bytes that follow it, so inputs reach the payload checks
// and the zstd decoder instead of stopping at the checksum.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/blake3/blake3.h"
#include "base/bytes.h"
#include "base/sys_io.h"
#include "file/store/segment_io.h"

namespace {

using namespace zorbet;

constexpr size_t kMaxHeadersTried = 16;

uint64_t le64_at(ByteSpan b, size_t at) {
  uint8_t buf[8] = {};
  for (size_t i = 0; i < 8 && at + i < b.size(); ++i) buf[i] = b[at + i];
  return load_le64(buf);
}

std::vector<size_t> header_offsets(ByteSpan image) {
  std::vector<size_t> out;
  for (size_t i = 0; i + kSegmentHeaderLen <= image.size() && out.size() < kMaxHeadersTried; ++i) {
    if (std::memcmp(image.data() + i, kSegmentMagic.data(), kSegmentMagic.size()) == 0) out.push_back(i);
  }
  return out;
}

void fix_checksums(Bytes& image, const std::vector<size_t>& offsets) {
  for (size_t off : offsets) {
    uint64_t payload_len = load_le64(image.data() + off + 36);
    size_t start = off + kSegmentHeaderLen;
    if (payload_len > image.size() - start) continue;
    Digest32 d = blake3(ByteSpan(image).subspan(start, static_cast<size_t>(payload_len)));
    std::memcpy(image.data() + off + 44, d.data(), d.size());
  }
}

void run_readers(int fd, ByteSpan image, const SegmentRef& ref, SegmentType type, const PayloadRef& pref,
                 VerifiedSegmentSet& set) {
  (void)read_segment_at(fd, ref, std::nullopt).ok();
  (void)read_segment_at(fd, ref, type).ok();
  (void)mmap_segment_payload(image, ref, type).ok();
  (void)read_payload_ref(fd, ref, pref, set).ok();
  // Again: a verified segment now takes the range-only path.
  (void)read_payload_ref(fd, ref, pref, set).ok();
  (void)read_payload_ref(fd, SegmentRef{0, ref.offset, 0, Digest32{}}, pref, set).ok();
  // Through a payload cache: what the first read decodes, the second finds.
  PayloadCache cache;
  (void)read_payload_ref(fd, ref, pref, set, &cache).ok();
  (void)read_payload_ref(fd, ref, pref, set, &cache).ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("segment_reader_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;

  Bytes image(data, data + size);
  std::vector<size_t> offsets = header_offsets(image);
  if (size > 0 && (data[0] & 1) != 0) fix_checksums(image, offsets);

  if (ftruncate(fd, 0) != 0) return 0;
  if (!sys::pwrite_all(fd, image, 0).ok()) return 0;
  VerifiedSegmentSet set;

  // Raw reference from the first bytes: any id, offset, length and checksum.
  SegmentRef raw{le64_at(image, 1), le64_at(image, 9) % (size + 128), le64_at(image, 17), Digest32{}};
  for (size_t i = 0; i < 32 && 25 + i < size; ++i) raw.checksum[i] = image[25 + i];
  PayloadRef raw_pref{raw.segment_id, le64_at(image, 57), le64_at(image, 65)};
  // Any code, known or not, as the type asked for.
  run_readers(fd, image, raw, static_cast<SegmentType>(static_cast<uint16_t>(le64_at(image, 73))), raw_pref, set);
  SegmentRef huge = raw;
  huge.offset = le64_at(image, 9);  // offsets far past the end, near 2^64
  run_readers(fd, image, huge, SegmentType::Payload, raw_pref, set);

  // References that agree with each header found, and payload ranges that
  // fall inside (and just past) its uncompressed length.
  for (size_t off : offsets) {
    auto h = SegmentHeader::decode(std::span<const uint8_t, kSegmentHeaderLen>(image.data() + off, kSegmentHeaderLen));
    if (!h.ok()) continue;
    SegmentRef ref{h->segment_id, off, h->payload_length + kSegmentHeaderLen, h->checksum};
    // Stored lengths near 2^64 keep the raw values: the modulus would wrap.
    constexpr uint64_t kNearMax = ~uint64_t{0} - 2;
    uint64_t ulen = h->uncompressed_length;
    uint64_t start = ulen >= kNearMax ? raw_pref.offset : raw_pref.offset % (ulen + 1);
    uint64_t left = ulen >= kNearMax ? 0 : ulen - start;
    uint64_t len = ulen >= kNearMax ? raw_pref.length : raw_pref.length % (left + 2);
    run_readers(fd, image, ref, h->segment_type, PayloadRef{h->segment_id, start, len}, set);
  }
  return 0;
}
