/*
 * Checks, decodes and encodes the QAM Lloyd-Max parameter body. decode walks the body front to
 * back through a Reader whose every failed read becomes one truncation message. It checks the
 * magic, version, flag byte, reserved byte and sigma count as they come, refuses trailing bytes,
 * and only then runs validate() on the assembled value. encode runs validate() first and writes
 * the same fields in the same order, so its output decodes back to an equal value. Every error
 * raised here is Format.
 */
#include "format/qam_lloyd_max_params.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "base/shortest_float.h"

namespace zorbet {

namespace {

constexpr uint8_t kMagic[4] = {'Z', 'B', 'Q', 'L'};
constexpr uint16_t kVersion = 1;
// 4 magic + 2 version + 3 × 4 for dimension, num_pairs and block_size + 8 seed + 4 single bytes +
// 4 sigma_count + 32 calibration id = 66; each sigma adds 4.
constexpr size_t kFixedLen = 66;  // everything but the sigmas

std::string n(uint64_t v) { return std::to_string(v); }

// Names the size of the failed read and the reader's pos() after the failed take.
Error truncated(size_t need, size_t at) {
  return Error::format("QamLloydMaxParams: truncated, need " + n(need) + " bytes at offset " + n(at));
}

// v & (v - 1) clears the lowest set bit, so it is zero only when one bit is set: 8 & 7 is 0, 12 &
// 11 is 8. Zero is excluded first because 0 & (0 - 1) is also 0.
bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Reads little-endian fields, each failure the truncation message naming the
// read's size and offset.
class Reader {
 public:
  explicit Reader(ByteSpan body) : cursor_(body) {}
  size_t pos() const { return cursor_.pos(); }
  size_t remaining() const { return cursor_.remaining(); }

  Result<uint8_t> u8() {
    uint8_t v = 0;
    if (!cursor_.take_u8(v)) return truncated(1, pos());
    return v;
  }
  Result<uint16_t> u16() {
    uint16_t v = 0;
    if (!cursor_.take_le16(v)) return truncated(2, pos());
    return v;
  }
  Result<uint32_t> u32() {
    uint32_t v = 0;
    if (!cursor_.take_le32(v)) return truncated(4, pos());
    return v;
  }
  Result<uint64_t> u64() {
    uint64_t v = 0;
    if (!cursor_.take_le64(v)) return truncated(8, pos());
    return v;
  }
  // The four bytes are copied bit for bit, not converted, so NaN and infinity come through
  // unchanged and are left for validate() to refuse.
  Result<float> f32() {
    ZORBET_ASSIGN_OR_RETURN(const uint32_t bits, u32());
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  template <size_t N>
  Result<std::array<uint8_t, N>> array() {
    std::array<uint8_t, N> v{};
    if (!cursor_.take_array(v)) return truncated(N, pos());
    return v;
  }

 private:
  ByteCursor cursor_;
};

// Renders the four bytes actually read as decimals, so bytes 1, 2, 3, 4 give "[1, 2, 3, 4]".
std::string byte_list(const std::array<uint8_t, 4>& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += n(bytes[i]);
  }
  return out + "]";
}

}  // namespace

Status QamLloydMaxParams::validate() const {
  if (dimension == 0) return Error::format("QamLloydMaxParams dimension must be > 0");
  if (dimension % 2 != 0)
    return Error::format("QamLloydMaxParams dimension (" + n(dimension) + ") must be even (paired into complex)");
  // Checked after evenness, so dimension / 2 is exact: dimension 12 needs num_pairs 6.
  if (num_pairs != dimension / 2)
    return Error::format("QamLloydMaxParams num_pairs (" + n(num_pairs) + ") must equal dimension/2 (" +
                         n(dimension / 2) + ")");
  if (block_size == 0) return Error::format("QamLloydMaxParams block_size must be > 0");
  if (!is_power_of_two(block_size))
    return Error::format("QamLloydMaxParams block_size (" + n(block_size) + ") must be a power of two");
  // Dimension 12 passes with block_size 4 but fails here with block_size 8, a power of two, since
  // 12 % 8 is 4.
  if (dimension % block_size != 0)
    return Error::format("QamLloydMaxParams block_size (" + n(block_size) + ") must divide dimension (" + n(dimension) +
                         ")");
  // One range check serves both widths, so amp_bits is reported before phase_bits.
  const auto bits_range = [](const char* name, uint8_t v) -> Status {
    if (v >= kMinBits && v <= kMaxBits) return ok_status();
    return Error::format(std::string("QamLloydMaxParams ") + name + " (" + n(v) + ") must be in [" + n(kMinBits) +
                         ", " + n(kMaxBits) + "]");
  };
  ZORBET_TRY(bits_range("amp_bits", amp_bits));
  ZORBET_TRY(bits_range("phase_bits", phase_bits));
  if (sigma_per_pair.size() != num_pairs)
    return Error::format("QamLloydMaxParams sigma_per_pair length (" + n(sigma_per_pair.size()) +
                         ") must equal num_pairs (" + n(num_pairs) + ")");
  for (size_t i = 0; i < sigma_per_pair.size(); ++i) {
    const float s = sigma_per_pair[i];
    // This must come before the sign test: NaN <= 0 is false, so a NaN would pass that test.
    if (!std::isfinite(s)) return Error::format("QamLloydMaxParams sigma_per_pair[" + n(i) + "] is not finite");
    // This also refuses -0.0, which compares equal to 0; positive subnormals pass.
    if (s <= 0.0f)
      return Error::format("QamLloydMaxParams sigma_per_pair[" + n(i) + "] = " + shortest_float(s) +
                           " must be positive");
  }
  return ok_status();
}

Result<QamLloydMaxParams> QamLloydMaxParams::decode(ByteSpan body) {
  Reader r(body);
  // A body shorter than four bytes fails here as a truncation, before the magic is compared.
  ZORBET_ASSIGN_OR_RETURN(const auto magic, r.array<4>());
  if (std::memcmp(magic.data(), kMagic, 4) != 0)
    return Error::format("QamLloydMaxParams magic mismatch: expected ZBQL, got " + byte_list(magic));
  ZORBET_ASSIGN_OR_RETURN(const uint16_t version, r.u16());
  if (version != kVersion)
    return Error::format("QamLloydMaxParams version mismatch: expected " + n(kVersion) + ", got " + n(version));
  QamLloydMaxParams p;
  ZORBET_ASSIGN_OR_RETURN(p.dimension, r.u32());
  ZORBET_ASSIGN_OR_RETURN(p.num_pairs, r.u32());
  ZORBET_ASSIGN_OR_RETURN(p.block_size, r.u32());
  ZORBET_ASSIGN_OR_RETURN(p.seed, r.u64());
  ZORBET_ASSIGN_OR_RETURN(p.amp_bits, r.u8());
  ZORBET_ASSIGN_OR_RETURN(p.phase_bits, r.u8());
  // Read as a byte rather than a bool, so a value above 1 is refused instead of being taken as
  // true.
  ZORBET_ASSIGN_OR_RETURN(const uint8_t renormalize, r.u8());
  if (renormalize > 1)
    return Error::format("QamLloydMaxParams renormalize_at_decode must be 0 or 1, got " + n(renormalize));
  p.renormalize_at_decode = renormalize == 1;
  ZORBET_ASSIGN_OR_RETURN(const uint8_t reserved, r.u8());
  if (reserved != 0) return Error::format("QamLloydMaxParams reserved byte must be 0, got " + n(reserved));
  ZORBET_ASSIGN_OR_RETURN(const uint32_t sigma_count, r.u32());
  // Compared before any sigma is read, so a disagreeing count is reported even when the sigma
  // bytes are missing.
  if (sigma_count != p.num_pairs)
    return Error::format("QamLloydMaxParams sigma_count (" + n(sigma_count) + ") must equal num_pairs (" +
                         n(p.num_pairs) + ")");
  // Never reserve more than the remaining bytes can hold.
  p.sigma_per_pair.reserve(std::min<size_t>(sigma_count, r.remaining() / 4));
  // A count larger than the body can hold fails on the first missing float. For example, a count
  // of 1000000 with 40 bytes left reserves only 10 slots.
  for (uint32_t i = 0; i < sigma_count; ++i) {
    ZORBET_ASSIGN_OR_RETURN(const float s, r.f32());
    p.sigma_per_pair.push_back(s);
  }
  ZORBET_ASSIGN_OR_RETURN(p.calibration_id, r.array<32>());
  // The body must be exactly 66 + 4 * sigma_count bytes long.
  if (r.remaining() != 0) return Error::format("QamLloydMaxParams: " + n(r.remaining()) + " trailing bytes");
  // Runs last, so read errors win over value errors; num_pairs against dimension is only checked
  // here.
  ZORBET_TRY(p.validate());
  return p;
}

Result<Bytes> QamLloydMaxParams::encode() const {
  // After validate(), sigma_per_pair.size() equals num_pairs, a u32, so the cast below loses
  // nothing.
  ZORBET_TRY(validate());
  Bytes out;
  // The exact body length, so out does not grow again while writing.
  out.reserve(kFixedLen + 4 * sigma_per_pair.size());
  put_bytes(out, ByteSpan(kMagic, 4));
  put_le16(out, kVersion);
  put_le32(out, dimension);
  put_le32(out, num_pairs);
  put_le32(out, block_size);
  put_le64(out, seed);
  put_u8(out, amp_bits);
  put_u8(out, phase_bits);
  // Only 0 or 1 is written, the two values decode accepts, followed by the reserved byte, which
  // decode requires to be 0.
  put_u8(out, renormalize_at_decode ? 1 : 0);
  put_u8(out, 0);
  put_le32(out, static_cast<uint32_t>(sigma_per_pair.size()));
  for (const float s : sigma_per_pair) {
    uint32_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    put_le32(out, bits);
  }
  put_bytes(out, calibration_id);
  return out;
}

}  // namespace zorbet
