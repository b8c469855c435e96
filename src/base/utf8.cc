/*
 * Checks bytes for well-formed UTF-8 in two ways: valid_utf8 decodes each sequence and only then
 * rejects overlongs, surrogates and code points past U+10FFFF, while first_utf8_fault decides from
 * the lead byte and a narrowed range for the second byte, and reports where the first bad sequence
 * starts. describe_utf8_fault turns that report into a message.
 */
#include "base/utf8.h"

namespace zorbet {

bool valid_utf8(ByteSpan s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Written as len > n - i, not i + len > n, so the test cannot overflow; a sequence cut off by
    // the end of the input is invalid.
    if (len > n - i) return false;
    for (size_t k = 1; k < len; ++k) {
      uint8_t cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // E0 80 80 decodes to cp 0 with len 3, below 0x800, so it is refused as overlong.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::optional<Utf8Fault> first_utf8_fault(ByteSpan s) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The sequence length and the range its second byte must lie in, which
    // rules out overlongs, surrogates and code points past U+10FFFF.
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // E0 80 80 fails here at k = 1, because 80 is below A0, and gives Utf8Fault{i, 1}.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A lead byte that starts no sequence (80 to C1, F5 to FF) is a one-byte fault.
      return Utf8Fault{i, 1};
    }
    for (size_t k = 1; k < len; ++k) {
      // Input that ends mid-sequence gives length 0; a bad byte instead gives the count of bytes
      // before it.
      if (i + k >= n) return Utf8Fault{i, 0};
      const uint8_t cc = s[i + k];
      const bool fits = k == 1 ? (cc >= lo && cc <= hi) : (cc & 0xC0) == 0x80;
      if (!fits) return Utf8Fault{i, k};
    }
    i += len;
  }
  return std::nullopt;
}

std::string describe_utf8_fault(const Utf8Fault& fault) {
  if (fault.incomplete()) return "incomplete utf-8 byte sequence from index " + std::to_string(fault.index);
  return "invalid utf-8 sequence of " + std::to_string(fault.length) + " bytes from index " +
         std::to_string(fault.index);
}

}  // namespace zorbet
