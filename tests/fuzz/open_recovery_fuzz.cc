// The whole-file open with scan-back over arbitrary bytes: a valid file
// header followed by the input. The open and its recovery (the walk for
// footers, contract consensus, the snapshot loads of every candidate) must
// never crash, never write to the file, never choose a footer that is not
// whole inside the file, and never size a buffer by a length the file does
// not back (libFuzzer's malloc limit catches that).
//
// Input layout: byte 0 picks the walk's chunk size (small, so structures
// straddle chunk borders); bytes 1..8 give the footer offset the header
// names (little-endian, taken modulo the file's length unless its top bit is
// set; one inside the header becomes 0); byte 9 the header's generation; everything after byte 9 follows the
// 4096-byte header. The header's contract digest is the default contract's,
// which the seeds' footers carry.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/blake3/blake3.h"
#include "base/bytes.h"
#include "base/sys_io.h"
#include "file/engine/lifecycle.h"
#include "file/engine/open_registry.h"
#include "file/engine/snapshot_roots.h"
#include "file/store/recovery.h"

namespace {

using namespace zorbet;

constexpr size_t kHintLen = 10;

FileHeader header_for(ByteSpan hints, uint64_t file_len) {
  FileHeader h;
  for (size_t i = 0; i < h.file_uuid.size(); ++i) h.file_uuid[i] = static_cast<uint8_t>(0xA0 + i);
  h.flags = kNewFileFlags;
  h.contract_digest = CreateContractV1{}.digest();
  uint8_t raw[8] = {};
  for (size_t i = 0; i < 8 && 1 + i < hints.size(); ++i) raw[i] = hints[1 + i];
  const uint64_t offset = load_le64(raw);
  h.footer_offset = (offset >> 63) != 0 ? offset : offset % (file_len + 1);
  // A header cannot name a footer inside itself (it would not encode).
  if (h.footer_offset < kFileHeaderSize) h.footer_offset = 0;
  h.generation = hints.size() > 9 ? hints[9] : 1;
  return h;
}

Digest32 file_digest(int fd, uint64_t len) {
  Bytes bytes(static_cast<size_t>(len));
  if (!sys::pread_exact(fd, bytes, 0).ok()) std::abort();
  return blake3(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("open_recovery_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  const ByteSpan in(data, size);
  const ByteSpan hints = in.first(std::min(size, kHintLen));
  const ByteSpan tail = in.subspan(hints.size());

  const uint64_t file_len = kFileHeaderSize + tail.size();
  const FileHeader header = header_for(hints, file_len);
  auto image = header.encode();
  if (!image.ok()) std::abort();  // every field is in range by construction
  if (ftruncate(fd, 0) != 0) return 0;
  if (!sys::pwrite_all(fd, *image, 0).ok() || !sys::pwrite_all(fd, tail, kFileHeaderSize).ok()) return 0;
  const Digest32 before = file_digest(fd, file_len);

  // Recovery alone, with a small walk chunk.
  const size_t chunk = 128 + (size > 0 ? size_t{data[0]} * 7 : 0);
  auto recovered = open_with_recovery(fd, header, chunk);
  if (recovered.ok()) {
    if (recovered->footer_offset < kFileHeaderSize || recovered->footer_offset >= file_len) std::abort();
  } else if (recovered.error().is_bug()) {
    std::abort();
  }

  // The whole open through a path, mapping and registration included.
  {
    OpenRegistry registry;
    auto opened = open_store_file("/proc/self/fd/" + std::to_string(fd), registry);
    // The chunk size changes only how the walk reads: both opens choose
    // the same footer, or both fail.
    if (opened.ok() != recovered.ok()) std::abort();
    if (opened.ok() && (*opened)->engine().generation() != recovered->footer.body.generation) std::abort();
    if (!opened.ok() && opened.error().is_bug()) std::abort();
  }

  if (file_digest(fd, file_len) != before) std::abort();  // the open wrote
  return 0;
}
