/*
 * Makes random version-4 UUIDs from the system entropy call and converts bytes to and from
 * lowercase hexadecimal; uuid_to_string builds on to_hex, cutting its 32 digits into groups of
 * 8-4-4-4-12.
 */
#include "base/uuid.h"

#include <cerrno>

#include "base/sys_io.h"

namespace zorbet {

Result<Uuid> new_uuid_v4() {
  Uuid u{};
  if (sys::ops().getentropy(u.data(), u.size()) != 0) {
    return Error::io(errno, "could not retrieve random bytes for uuid");
  }
  // Byte 6's high nibble becomes the version 4 and byte 8's top two bits the variant 10: 0xFF
  // turns into 0x4F and 0xBF.
  u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);
  return u;
}

std::string to_hex(const uint8_t* data, size_t len) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
  return out;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  // An odd length cannot pair into bytes, so "abc" gives none.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high nibble: "4F" gives 0x4F.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string uuid_to_string(const Uuid& u) {
  std::string hex = to_hex(u.data(), u.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace zorbet
