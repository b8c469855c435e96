/*
 * Encodes, decodes and checks the fixed 4096-byte header at the start of a store file, and tests a
 * file prefix for the coordination region. encode() runs validate() and then builds the whole
 * image field by field in little-endian, filling the coordination region and contract digest only
 * when their flag bits are set. decode() reverses this after checking magic and size, and ends
 * with validate(). rewrite_file_header chains the owner check, encode() and a write of the leading
 * bytes at offset 0, so a refused owner or a failed validation comes before the descriptor is
 * touched.
 */
#include "file/store/file_header.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/sys_io.h"

namespace zorbet {

Status FileHeader::validate() const {
  if (major_version != kFormatMajorVersion) {
    return Error::format("unsupported format major version: " + std::to_string(major_version) +
                         " (binary expects " + std::to_string(kFormatMajorVersion) +
                         "). v1 (pre-WAL-elimination) files are not readable; see MIGRATION.md.");
  }
  if (minor_version != kFormatMinorVersion) {
    return Error::format("unsupported format minor version: " + std::to_string(minor_version) +
                         " (binary expects " + std::to_string(kFormatMinorVersion) +
                         "). Earlier v2.x files are not readable by a v2.3 binary; see MIGRATION.md.");
  }
  // Zero means no footer yet; any other value must lie past the header, so 100 is refused while
  // 4096, the first byte after it, is accepted.
  if (footer_offset != 0 && footer_offset < kFileHeaderSize) {
    return Error::format("footer offset points inside header region");
  }
  return ok_status();
}

Result<FileHeaderImage> FileHeader::encode() const {
  ZORBET_TRY(validate());
  FileHeaderImage img{};
  uint8_t* p = img.data();
  std::memcpy(p + kHeaderMagicOffset, kFileHeaderMagic.data(), kFileHeaderMagic.size());
  store_le16(p + kHeaderMajorOffset, major_version);
  store_le16(p + kHeaderMinorOffset, minor_version);
  store_le32(p + kHeaderSizeOffset, static_cast<uint32_t>(kFileHeaderSize));
  std::memcpy(p + kHeaderUuidOffset, file_uuid.data(), file_uuid.size());
  store_le32(p + kHeaderReservedWordOffset, reserved_word);
  store_le64(p + kHeaderFooterOffsetOffset, footer_offset);
  store_le64(p + kHeaderGenerationOffset, generation);
  store_le64(p + kHeaderFlagsOffset, flags);
  // The region takes effect on disk only from the create's full write; rewrites cover bytes 0..120
  // and leave it as laid down.
  if (flags & FEATURE_COORDINATION_REGION) {
    std::memcpy(p + kCoordinationOffset, kCoordinationTag.data(), kCoordinationTag.size());
    store_le32(p + kCoordinationVersionOffset, kCoordinationVersion);
    store_le32(p + kCoordinationSlotCountOffset, kCoordinationSlotCount);
    // Both coordination words and the lock byte stay zero.
    for (size_t i = 0; i < kCoordinationSlotCount; ++i) {
      store_le64(p + kWriterSlotsOffset + kWriterSlotLen * i, kWriterSlotEmpty);
    }
  }
  if (flags & FEATURE_CREATE_CONTRACT) {
    std::memcpy(p + kHeaderContractDigestOffset, contract_digest.data(), contract_digest.size());
  }
  return img;
}

Result<FileHeader> FileHeader::decode(std::span<const uint8_t, kFileHeaderSize> bytes) {
  const uint8_t* p = bytes.data();
  if (!std::equal(kFileHeaderMagic.begin(), kFileHeaderMagic.end(), p + kHeaderMagicOffset)) {
    return Error::format("header magic mismatch");
  }
  const uint32_t size = load_le32(p + kHeaderSizeOffset);
  if (size != kFileHeaderSize) {
    return Error::format("invalid header size: expected " + std::to_string(kFileHeaderSize) + ", got " +
                         std::to_string(size));
  }
  FileHeader h;
  h.flags = load_le64(p + kHeaderFlagsOffset);
  // Without the flag the digest stays all zero, matching what encode() writes for such a header.
  if (h.flags & FEATURE_CREATE_CONTRACT) {
    std::memcpy(h.contract_digest.data(), p + kHeaderContractDigestOffset, h.contract_digest.size());
  }
  std::memcpy(h.file_uuid.data(), p + kHeaderUuidOffset, h.file_uuid.size());
  h.reserved_word = load_le32(p + kHeaderReservedWordOffset);
  h.footer_offset = load_le64(p + kHeaderFooterOffsetOffset);
  h.generation = load_le64(p + kHeaderGenerationOffset);
  h.major_version = load_le16(p + kHeaderMajorOffset);
  h.minor_version = load_le16(p + kHeaderMinorOffset);
  // Versions and footer offset are checked last, after every field is read, so a bad magic or size
  // is reported before a version mismatch.
  ZORBET_TRY(h.validate());
  return h;
}

Status rewrite_file_header(int fd, const OwnerProcess& owner, const FileHeader& header) {
  ZORBET_TRY(owner.check());
  ZORBET_ASSIGN_OR_RETURN(const FileHeaderImage img, header.encode());
  ZORBET_TRY(sys::seek_to(fd, 0));
  return sys::write_all(fd, std::span<const uint8_t>(img.data(), kFileHeaderRewriteLen));
}

bool coordination_region_present(ByteSpan file_prefix) {
  // A prefix shorter than the region's end would let the tag and version reads run past it, so it
  // counts as absent.
  if (file_prefix.size() < kCoordinationMinFileLen) return false;
  const uint8_t* p = file_prefix.data();
  return std::equal(kCoordinationTag.begin(), kCoordinationTag.end(), p + kCoordinationOffset) &&
         load_le32(p + kCoordinationVersionOffset) == kCoordinationVersion;
}

}  // namespace zorbet
