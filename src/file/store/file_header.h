// The fixed 4096-byte header at offset 0 of every store file, and the
// coordination region it holds for writers in different processes.
//
// The header is written whole once, when the file is created; afterwards only
// bytes 0..120 (magic through `flags`) are rewritten, after every commit, and
// the two coordination words at 144 and 152 are written by each commit. The
// coordination region, the writer slots and `contract_digest` are never
// rewritten.
//
// `FileHeader` is a plain value; encode/decode/validate are pure. The engine
// keeps one copy behind its write lock; `rewrite_file_header` seeks and
// writes through the caller's descriptor, so the caller must have the
// descriptor to itself (during create, or under the fd mutex).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/blake3/blake3.h"
#include "base/bytes.h"
#include "base/result.h"
#include "file/store/owner_process.h"

namespace zorbet {

inline constexpr size_t kFileHeaderSize = 4096;
// "ZBS" and a zero byte.
inline constexpr std::array<uint8_t, 4> kFileHeaderMagic = {'Z', 'B', 'S', 0};
inline constexpr uint16_t kFormatMajorVersion = 2;
inline constexpr uint16_t kFormatMinorVersion = 3;
// Bytes 0..120 are what every commit rewrites.
inline constexpr size_t kFileHeaderRewriteLen = 120;

// Feature flags (bits of `flags`). A new file gets both.
inline constexpr uint64_t FEATURE_COORDINATION_REGION = 0x40;  // bytes 128..832
inline constexpr uint64_t FEATURE_CREATE_CONTRACT = 0x80;      // bytes 832..864
inline constexpr uint64_t kNewFileFlags = FEATURE_COORDINATION_REGION | FEATURE_CREATE_CONTRACT;

// Field offsets of the fixed part.
inline constexpr size_t kHeaderMagicOffset = 0;
inline constexpr size_t kHeaderMajorOffset = 4;
inline constexpr size_t kHeaderMinorOffset = 6;
inline constexpr size_t kHeaderSizeOffset = 8;
inline constexpr size_t kHeaderUuidOffset = 12;
inline constexpr size_t kHeaderReservedWordOffset = 28;
inline constexpr size_t kHeaderFooterOffsetOffset = 32;
inline constexpr size_t kHeaderGenerationOffset = 72;
inline constexpr size_t kHeaderFlagsOffset = 112;
inline constexpr size_t kHeaderContractDigestOffset = 832;

// The coordination region, bytes 128..832.
inline constexpr size_t kCoordinationOffset = 128;
inline constexpr std::array<uint8_t, 8> kCoordinationTag = {'Z', 'B', 'S', 'C', 'O', 'O', 'R', 'D'};
inline constexpr size_t kCoordinationVersionOffset = 136;
inline constexpr uint32_t kCoordinationVersion = 1;
inline constexpr size_t kCoordinationSlotCountOffset = 140;
inline constexpr uint32_t kCoordinationSlotCount = 8;
// Written by each commit after its footer append; nothing reads them back.
inline constexpr size_t kCoordinationFooterOffsetOffset = 144;
inline constexpr size_t kCoordinationGenerationOffset = 152;
// The byte a commit holds an exclusive byte-range lock on (the writer slot
// lock of byte_range_lock.h); its content stays 0.
inline constexpr size_t kWriterLockByteOffset = 192;
// Eight 64-byte writer slots, each starting with an all-ones u64; written at
// create, never read or changed.
inline constexpr size_t kWriterSlotsOffset = 320;
inline constexpr size_t kWriterSlotLen = 64;
inline constexpr uint64_t kWriterSlotEmpty = ~uint64_t{0};
inline constexpr size_t kCoordinationEnd = 832;
// A mapping shorter than this cannot hold the region: the writer lock and the
// coordination words are skipped for such a file.
inline constexpr size_t kCoordinationMinFileLen = kCoordinationEnd;

using FileHeaderImage = std::array<uint8_t, kFileHeaderSize>;

struct FileHeader {
  uint16_t major_version = kFormatMajorVersion;
  uint16_t minor_version = kFormatMinorVersion;
  // Random version-4 UUID made at create; never validated or changed.
  std::array<uint8_t, 16> file_uuid{};
  // 0 in files this system creates; kept by decode and written back.
  uint32_t reserved_word = 0;
  // Offset of the current snapshot's TOC footer; 0 = none yet.
  uint64_t footer_offset = 0;
  // That footer's generation; 0 = none yet.
  uint64_t generation = 0;
  // Only FEATURE_COORDINATION_REGION and FEATURE_CREATE_CONTRACT act; other
  // bits are kept as they are.
  uint64_t flags = kNewFileFlags;
  // All zero when FEATURE_CREATE_CONTRACT is not set.
  Digest32 contract_digest{};

  bool operator==(const FileHeader&) const = default;

  // Major version, minor version, footer offset, in that order (Format).
  Status validate() const;
  // The whole 4096-byte image; fails only when validate() does.
  Result<FileHeaderImage> encode() const;
  // Magic, header size, then the fields, then validate(); every refusal is
  // Format. The coordination region, the zero ranges and flags other than
  // 0x80 play no part.
  static Result<FileHeader> decode(std::span<const uint8_t, kFileHeaderSize> bytes);
};

// Validates `header`, then seeks `fd` to 0 and writes bytes 0..120 of its
// image; bytes 120..4096 on disk keep what the create wrote. Does not sync.
// On a failed validation nothing is written; on an Io failure what was
// written stays written (the open detects a torn rewrite by generation).
// Outside `owner` it refuses before anything else.
Status rewrite_file_header(int fd, const OwnerProcess& owner, const FileHeader& header);

// Whether `file_prefix` (the start of the file's current mapping) is long
// enough to hold the coordination region and shows its tag and version 1:
// the condition under which a commit takes the writer lock and publishes the
// coordination words.
bool coordination_region_present(ByteSpan file_prefix);

}  // namespace zorbet
