/*
 * Seals, writes out and checks the TOC footer. checksummed_prologue lays out the 56 bytes the
 * footer checksum covers, and checksum_over hashes them followed by the body. seal and
 * compute_checksum use these to fix the checksum, and encode rebuilds both from the current body
 * and emits the prologue, checksum and body. decode verifies in a fixed order: the prologue, then
 * the body digest, then the footer checksum, then the body codec and finally the generation.
 * decode_prologue is separate so a reader can get the total length from the first 88 bytes before
 * reading the body.
 */
#include "file/store/toc_footer.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace zorbet {

namespace {

// Field widths follow from the gaps between offsets: magic 4, version 2, prologue length 2,
// generation 8, body length 8, then a 32-byte digest ending at 24+32=56, which is
// kTocChecksummedPrologueLen. The 32-byte checksum then ends at 56+32=88, which is
// kTocPrologueLen.
constexpr size_t kTocMagicOffset = 0;
constexpr size_t kTocVersionOffset = 4;
constexpr size_t kTocPrologueLenOffset = 6;
constexpr size_t kTocGenerationOffset = 8;
constexpr size_t kTocBodyLenOffset = 16;
constexpr size_t kTocBodyDigestOffset = 24;
constexpr size_t kTocChecksumOffset = 56;

using ChecksummedPrologue = std::array<uint8_t, kTocChecksummedPrologueLen>;

// Prologue bytes 0..56 as the writer lays them out.
ChecksummedPrologue checksummed_prologue(uint64_t generation, uint64_t body_len, const Digest32& body_digest) {
  // The six writes below fill all 56 bytes (4+2+2+8+8+32), so no zero from this initialization
  // survives.
  ChecksummedPrologue p{};
  std::memcpy(p.data() + kTocMagicOffset, kTocMagic.data(), kTocMagic.size());
  store_le16(p.data() + kTocVersionOffset, kTocVersion);
  store_le16(p.data() + kTocPrologueLenOffset, static_cast<uint16_t>(kTocPrologueLen));
  store_le64(p.data() + kTocGenerationOffset, generation);
  store_le64(p.data() + kTocBodyLenOffset, body_len);
  std::memcpy(p.data() + kTocBodyDigestOffset, body_digest.data(), body_digest.size());
  return p;
}

// The prologue must be hashed before the body; swapping the two updates gives a different digest
// and every stored footer would fail to verify.
Digest32 checksum_over(const ChecksummedPrologue& prologue, ByteSpan body) {
  Blake3Hasher h;
  h.update(prologue);
  h.update(body);
  return h.finalize();
}

}  // namespace

Bytes TocFooterBody::encode() const { return rc::encode(*this); }

Result<TocFooterBody> TocFooterBody::decode(ByteSpan bytes, size_t& consumed) {
  return rc::decode_prefix<TocFooterBody>(bytes, consumed);
}

// A new root is appended at the end, so text spaces keep their first-indexed order. The append may
// reallocate and move the other roots.
TextIndexRoot& text_index_root_mut(TocFooterBody& body, uint32_t text_space_id) {
  for (TextIndexRoot& r : body.text_index_roots) {
    if (r.text_space_id == text_space_id) return r;
  }
  TextIndexRoot& fresh = body.text_index_roots.emplace_back();
  fresh.text_space_id = text_space_id;
  return fresh;
}

// The body digest is recomputed from body_bytes rather than taken from a stored prologue, so the
// result depends only on the generation and the body.
Digest32 TocFooter::compute_checksum(uint64_t generation, ByteSpan body_bytes) {
  return checksum_over(checksummed_prologue(generation, body_bytes.size(), blake3(body_bytes)), body_bytes);
}

TocFooter TocFooter::seal(TocFooterBody body) {
  // The checksum is taken from the body's encoding before the body is moved into the footer.
  const Bytes bytes = body.encode();
  TocFooter f;
  f.checksum = compute_checksum(body.generation, bytes);
  f.body = std::move(body);
  return f;
}

TocFooter TocFooter::initial(uint64_t generation, const CreateContractV1& contract) {
  TocFooterBody body;
  body.generation = generation;
  body.id_allocator = IdAllocator::initial();
  body.create_contract = contract;
  return seal(std::move(body));
}

Result<Bytes> TocFooter::encode() const {
  const Bytes body_bytes = body.encode();
  const ChecksummedPrologue head = checksummed_prologue(body.generation, body_bytes.size(), blake3(body_bytes));
  const Digest32 sum = checksum_over(head, body_bytes);
  // A body edited after seal yields a different encoding and hence a different sum, so it is
  // refused here rather than written with a checksum that would fail on read.
  if (sum != checksum) return Error::integrity("TOC footer checksum is stale");
  Bytes out;
  out.reserve(kTocPrologueLen + body_bytes.size());
  // The output is the 56 checksummed bytes, the 32-byte checksum at offset 56, and then the body
  // at offset 88.
  put_bytes(out, head);
  put_bytes(out, sum);
  put_bytes(out, body_bytes);
  return out;
}

Result<uint64_t> TocFooter::decode_prologue(std::span<const uint8_t, kTocPrologueLen> prologue) {
  const uint8_t* p = prologue.data();
  if (!std::equal(kTocMagic.begin(), kTocMagic.end(), p + kTocMagicOffset)) {
    return Error::format("TOC footer magic mismatch");
  }
  const uint16_t version = load_le16(p + kTocVersionOffset);
  if (version != kTocVersion) return Error::format("unsupported TOC version: " + std::to_string(version));
  const uint16_t prologue_len = load_le16(p + kTocPrologueLenOffset);
  if (prologue_len != kTocPrologueLen) {
    return Error::format("invalid TOC header length: expected " + std::to_string(kTocPrologueLen) + ", got " +
                         std::to_string(prologue_len));
  }
  uint64_t total = 0;
  // For example, a stored body length of 2^64-10 plus 88 would wrap, so it is refused here instead
  // of yielding a small total.
  if (!checked_add(kTocPrologueLen, load_le64(p + kTocBodyLenOffset), total)) {
    return Error::format("TOC footer length overflow");
  }
  return total;
}

Result<TocFooterDecoded> TocFooter::decode(ByteSpan bytes) {
  if (bytes.size() < kTocPrologueLen) return Error::format("TOC footer truncated");
  const auto prologue = bytes.first<kTocPrologueLen>();
  ZORBET_TRY(decode_prologue(prologue));
  const uint8_t* p = prologue.data();
  const uint64_t body_len = load_le64(p + kTocBodyLenOffset);
  // The comparison is against the remaining size instead of adding to body_len, so it cannot
  // overflow.
  if (body_len > bytes.size() - kTocPrologueLen) return Error::format("TOC footer body truncated");
  const ByteSpan body_bytes = bytes.subspan(kTocPrologueLen, static_cast<size_t>(body_len));

  Digest32 stored_body_digest;
  std::memcpy(stored_body_digest.data(), p + kTocBodyDigestOffset, stored_body_digest.size());
  // The body digest is checked first because the footer-checksum comparison below relies on this
  // match.
  if (blake3(body_bytes) != stored_body_digest) return Error::integrity("TOC body checksum mismatch");

  const uint64_t generation = load_le64(p + kTocGenerationOffset);
  Digest32 stored_checksum;
  std::memcpy(stored_checksum.data(), p + kTocChecksumOffset, stored_checksum.size());
  // The body digest already matched, so hashing the expected prologue is the
  // same as hashing the stored one.
  if (compute_checksum(generation, body_bytes) != stored_checksum) {
    return Error::integrity("TOC footer checksum mismatch");
  }

  size_t consumed = 0;
  ZORBET_ASSIGN_OR_RETURN(TocFooterBody body, TocFooterBody::decode(body_bytes, consumed));
  // decode_prefix may stop before the end of body_bytes, and any leftover bytes are refused.
  if (consumed < body_bytes.size()) return Error::format("TOC body has trailing bytes");
  if (body.generation != generation) return Error::integrity("TOC snapshot generation mismatch");

  TocFooterDecoded out;
  out.footer.body = std::move(body);
  out.footer.checksum = stored_checksum;
  // This total cannot overflow because decode_prologue already checked it.
  out.length = kTocPrologueLen + body_len;
  return out;
}

}  // namespace zorbet
