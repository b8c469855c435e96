/*
 * Reads, writes and checks the ZBUP parameter body. decode reads the fixed 34-byte header, then
 * reads the variable arrays by a running offset that need guards, and calls validate only after
 * the body's exact length has been confirmed. encode calls validate first, then writes the fields
 * in the same order decode reads them. validate checks the fields in a fixed order and returns
 * only the first failure. The float helpers move values through their 32-bit patterns with memcpy,
 * so no pointer is reinterpreted.
 */
#include "format/upq_params.h"

#include <cmath>
#include <cstring>
#include <string>

#include "base/shortest_float.h"

namespace zorbet {

namespace {

constexpr uint8_t kMagic[4] = {'Z', 'B', 'U', 'P'};
constexpr uint16_t kVersion = 1;
// The header is magic 4, version 2, three u32, a u64, a u32 cells, a u16 ring count and two flag
// bytes: 34 bytes, after which the arrays begin.
constexpr size_t kHeaderLen = 34;

std::string n(uint64_t v) { return std::to_string(v); }

// v & (v - 1) clears the lowest set bit, so it is zero only when exactly one bit is set; zero is
// ruled out separately because 0 & (0 - 1) is also 0.
bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The loaded u32 is copied bit for bit into the float, so the stored pattern becomes the value
// without a cast through a pointer.
float load_f32(const uint8_t* p) {
  const uint32_t bits = load_le32(p);
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void put_f32(Bytes& out, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  put_le32(out, bits);
}

// The body is read by offsets; `need` checks that [at, at + len) lies inside
// it. Lengths are 64-bit so that a stored count cannot wrap them.
Status need(ByteSpan body, uint64_t at, uint64_t len) {
  // at <= size is tested first, so size - at cannot underflow and at + len is never formed; e.g.
  // size 40, at 34, len 8 fails because 8 > 6.
  if (at <= body.size() && len <= body.size() - at) return ok_status();
  // When at already lies past the end, have is reported as 0 instead of a wrapped difference.
  const uint64_t have = at < body.size() ? body.size() - at : 0;
  return Error::format("UpqParams: truncated body (need " + n(len) + " bytes at offset " + n(at) + ", have " + n(have) +
                       ")");
}

}  // namespace

Status UpqParams::check_cells(uint32_t cells) {
  // 8, 16, …, 65536 pass; 12 fails the power-of-two test and 4 fails the lower bound.
  if (!is_power_of_two(cells) || cells < kMinCells || cells > kMaxCells)
    return Error::format("UpqParams: cells " + n(cells) + " must be a power of two in [" + n(kMinCells) + ", " +
                         n(kMaxCells) + "]");
  return ok_status();
}

Status UpqParams::validate() const {
  if (dimension == 0 || dimension % 2 != 0)
    return Error::format("UpqParams: dimension " + n(dimension) + " must be positive and even");
  // Each pair takes two coordinates; e.g. dimension 128 requires num_pairs 64.
  if (num_pairs != dimension / 2)
    return Error::format("UpqParams: num_pairs " + n(num_pairs) + " != dimension/2 (" + n(dimension / 2) + ")");
  // e.g. dimension 96 admits block_size 32 but not 64, which does not divide it.
  if (!is_power_of_two(block_size) || dimension % block_size != 0)
    return Error::format("UpqParams: block_size " + n(block_size) + " must be a power of two dividing dimension " +
                         n(dimension));
  ZORBET_TRY(check_cells(cells));
  const size_t rings = ring_radii.size();
  // encode writes the ring count as a u16, so 65535 is the largest count it can store.
  if (rings < 2 || rings > 65535)
    return Error::format("UpqParams: num_rings " + n(rings) + " out of range (2..=65535)");
  if (ring_phases.size() != rings)
    return Error::format("UpqParams: ring_phases len " + n(ring_phases.size()) + " != ring_radii len " + n(rings));
  // Starting at 0 is harmless: the first radius has already been required to be positive, so it
  // always passes the ascending test.
  float previous = 0.0f;
  for (size_t i = 0; i < rings; ++i) {
    const float r = ring_radii[i];
    if (!std::isfinite(r) || r <= 0.0f)
      return Error::format("UpqParams: ring_radii[" + n(i) + "] = " + shortest_float(r) +
                           " must be finite and positive");
    if (r <= previous)
      return Error::format("UpqParams: ring_radii must be strictly ascending (radii[" + n(i) +
                           "] = " + shortest_float(r) + " <= " + shortest_float(previous) + ")");
    previous = r;
  }
  // e.g. phases 4, 8, 4 sum to 16: this passes with cells 16 and fails with cells 8.
  uint64_t sum = 0;
  for (size_t i = 0; i < rings; ++i) {
    const uint32_t p = ring_phases[i];
    if (!is_power_of_two(p) || p < kMinPhases || p > cells)
      return Error::format("UpqParams: ring_phases[" + n(i) + "] = " + n(p) + " must be a power of two in [" +
                           n(kMinPhases) + ", cells]");
    sum += p;
  }
  if (sum > cells) return Error::format("UpqParams: sum of ring_phases " + n(sum) + " exceeds cells " + n(cells));
  if (sigma_per_pair.size() != num_pairs)
    return Error::format("UpqParams: sigma_per_pair len " + n(sigma_per_pair.size()) + " != num_pairs " + n(num_pairs));
  for (size_t i = 0; i < sigma_per_pair.size(); ++i) {
    const float s = sigma_per_pair[i];
    if (!std::isfinite(s) || s <= 0.0f)
      return Error::format("UpqParams: sigma_per_pair[" + n(i) + "] = " + shortest_float(s) +
                           " must be finite and positive");
  }
  // Digest32{} is the all-zero id, which is refused.
  if (calibration_id == Digest32{}) return Error::format("UpqParams: calibration_id must be non-zero");
  return ok_status();
}

Result<UpqParams> UpqParams::decode(ByteSpan body) {
  if (body.size() < kHeaderLen)
    return Error::format("UpqParams: truncated header (" + n(body.size()) + " < " + n(kHeaderLen) + " bytes)");
  const uint8_t* b = body.data();
  if (std::memcmp(b, kMagic, 4) != 0) return Error::format("UpqParams: bad magic (expected ZBUP)");
  const uint16_t version = load_le16(b + 4);
  if (version != kVersion)
    return Error::format("UpqParams: unsupported version " + n(version) + " (expected " + n(kVersion) + ")");
  UpqParams p;
  p.dimension = load_le32(b + 6);
  p.num_pairs = load_le32(b + 10);
  p.block_size = load_le32(b + 14);
  p.seed = load_le64(b + 18);
  p.cells = load_le32(b + 26);
  // The u16 count is widened to 64 bits so that 4 * rings and 2 * rings are computed without
  // wrapping.
  const uint64_t rings = load_le16(b + 30);
  p.design_source = b[32];
  // Only decode checks design_source; validate does not look at it.
  if (p.design_source >= 2)
    return Error::format("UpqParams: invalid design_source byte " + n(p.design_source) + " (expected 0 or 1)");
  // Only 0 and 1 are accepted, so decoding and re-encoding reproduce the same byte.
  if (b[33] > 1) return Error::format("UpqParams: invalid renormalize_at_decode byte " + n(b[33]));
  p.renormalize_at_decode = b[33] == 1;

  uint64_t at = kHeaderLen;
  // With r rings, the radii take 4r bytes and the phases 2r bytes; e.g. r = 3 puts the radii at
  // 34..45, the phases at 46..51 and sigma_count at 52.
  ZORBET_TRY(need(body, at, 4 * rings));
  p.ring_radii.reserve(rings);
  for (uint64_t i = 0; i < rings; ++i) p.ring_radii.push_back(load_f32(b + at + 4 * i));
  at += 4 * rings;
  ZORBET_TRY(need(body, at, 2 * rings));
  p.ring_phases.reserve(rings);
  for (uint64_t i = 0; i < rings; ++i) p.ring_phases.push_back(load_le16(b + at + 2 * i));
  at += 2 * rings;
  ZORBET_TRY(need(body, at, 4));
  const uint64_t sigma_count = load_le32(b + at);
  at += 4;
  // The count is compared with num_pairs before its bytes are required, so a wrong count is
  // reported as a mismatch and not as a truncation.
  if (sigma_count != p.num_pairs)
    return Error::format("UpqParams: sigma_count " + n(sigma_count) + " != num_pairs " + n(p.num_pairs));
  ZORBET_TRY(need(body, at, 4 * sigma_count));
  p.sigma_per_pair.reserve(sigma_count);
  for (uint64_t i = 0; i < sigma_count; ++i) p.sigma_per_pair.push_back(load_f32(b + at + 4 * i));
  at += 4 * sigma_count;
  ZORBET_TRY(need(body, at, 32));
  std::memcpy(p.calibration_id.data(), b + at, 32);
  at += 32;
  // The body must end exactly here: 34 + 6r + 4 + 4n + 32 = 70 + 6r + 4n bytes.
  if (at != body.size()) return Error::format("UpqParams: " + n(body.size() - at) + " trailing bytes after params");
  // Structural reading is finished; the value rules are checked last.
  ZORBET_TRY(p.validate());
  return p;
}

Result<Bytes> UpqParams::encode() const {
  ZORBET_TRY(validate());
  Bytes out;
  // The reserve equals the exact body length, so writing never reallocates.
  out.reserve(70 + 6 * ring_radii.size() + 4 * sigma_per_pair.size());
  put_bytes(out, ByteSpan(kMagic, 4));
  put_le16(out, kVersion);
  put_le32(out, dimension);
  put_le32(out, num_pairs);
  put_le32(out, block_size);
  put_le64(out, seed);
  put_le32(out, cells);
  // validate has capped the count at 65535, so it fits the u16.
  put_le16(out, static_cast<uint16_t>(ring_radii.size()));
  put_u8(out, design_source);
  put_u8(out, renormalize_at_decode ? 1 : 0);
  for (const float r : ring_radii) put_f32(out, r);
  for (const uint32_t p : ring_phases) put_le16(out, static_cast<uint16_t>(p));
  // validate has made this size equal num_pairs, which is a u32.
  put_le32(out, static_cast<uint32_t>(sigma_per_pair.size()));
  for (const float s : sigma_per_pair) put_f32(out, s);
  put_bytes(out, calibration_id);
  return out;
}

}  // namespace zorbet
