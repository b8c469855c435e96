/*
 * Classifies vector values and builds the messages that name a faulty stored vector.
 * stored_vector_fault rescans only when its one squared-length sum is zero or non-finite.
 * key_in_message renders a key, cut to a bounded length, for stored_vector_error, which builds
 * messages only for Zero and Overflow.
 */
#include "db/vector_values.h"

#include <algorithm>
#include <cmath>

#include "codec/direction_length.h"
#include "db/quoted_name.h"

namespace zorbet::db {

namespace {

// The most bytes of a str or bytes key that are shown.
constexpr size_t kKeyShown = 64;

}  // namespace

bool all_zero(std::span<const float> values) {
  for (const float v : values) {
    if (v != 0.0f) return false;
  }
  return true;
}

VectorFault stored_vector_fault(std::span<const float> values) {
  // One pass: a NaN or an infinity makes the sum non-finite as an overflow
  // does, and a zero sum may be squares that vanish; only those rare sums
  // are looked at again.
  const float sum = squared_length_f32(values);
  if (std::isfinite(sum) && sum > 0.0f) return VectorFault::None;
  for (const float v : values) {
    if (!std::isfinite(v)) return VectorFault::NonFinite;
  }
  if (all_zero(values)) return VectorFault::Zero;
  // Non-finite values and all zeros are ruled out by now, so a non-finite sum means overflow: 1e20
  // squared is 1e40, above float's maximum of about 3.4e38. A zero sum from tiny values, such as
  // 1e-30 squared underflowing to 0, is None.
  return std::isfinite(sum) ? VectorFault::None : VectorFault::Overflow;
}

std::string key_in_message(const Key& key) {
  switch (key.kind()) {
    case Key::Kind::U64: return std::to_string(key.u64_value());
    case Key::Kind::Str: {
      const std::string& s = key.str_value();
      if (s.size() <= kKeyShown) return in_quotes(s);
      // Cut on a character boundary: never inside a UTF-8 sequence.
      size_t end = kKeyShown;
      while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
      return in_quotes(std::string_view(s).substr(0, end)) + "...";
    }
    case Key::Kind::Bytes: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out = "b'";
      const zorbet::Bytes& b = key.bytes_value();
      const size_t shown = std::min(b.size(), kKeyShown);
      for (size_t i = 0; i < shown; ++i) {
        const uint8_t c = b[i];
        // Backslash and quote are escaped so that they cannot be read as the closing quote; other
        // bytes outside 0x20 to 0x7E become \xNN, so byte 10 becomes \x0a.
        if (c == '\\' || c == '\'') {
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7F) {
          out.push_back(static_cast<char>(c));
        } else {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        }
      }
      out.push_back('\'');
      // A key of exactly 64 bytes is shown whole, with no ellipsis.
      if (shown < b.size()) out += "...";
      return out;
    }
  }
  return {};
}

std::optional<Error> stored_vector_error(std::string_view op, std::string_view collection, std::string_view field,
                                         const Key& key, VectorFault fault) {
  if (fault != VectorFault::Zero && fault != VectorFault::Overflow) return std::nullopt;
  std::string message(op);
  message += ": field ";
  message += in_quotes(field);
  message += " of key ";
  message += key_in_message(key);
  message += " in collection ";
  message += in_quotes(collection);
  message += fault == VectorFault::Zero ? " is all zeros; a zero vector has no direction to store"
                                        : " has a squared length that overflows float32; scale it down";
  return Error::format(std::move(message));
}

}  // namespace zorbet::db
