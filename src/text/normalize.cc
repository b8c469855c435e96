#include "text/normalize.h"

#include <utf8proc.h>

#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "text/unicode_props.h"

namespace zorbet {

namespace {

// The full form through utf8proc_map; nothing when the library refuses the
// text (malformed UTF-8). No memory for the form throws std::bad_alloc, as
// any allocation does: taken for a refusal, the text would be indexed
// unnormalised.
std::optional<std::string> map_with(std::string_view s, utf8proc_option_t options) {
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                          static_cast<utf8proc_ssize_t>(s.size()), &out, options);
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  if (n == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
  if (n < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

constexpr utf8proc_option_t kNfc = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
constexpr utf8proc_option_t kNfkc =
    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);

// Bit c of the table: NFKC changes code point c (c < U+0300).
using BelowCombiningTable = std::bitset<0x300>;

BelowCombiningTable build_nfkc_changes() {
  BelowCombiningTable changes;
  for (char32_t cp = 0x80; cp < 0x300; ++cp) {
    std::string one;
    append_utf8(cp, one);
    const std::optional<std::string> mapped = map_with(one, kNfkc);
    changes[cp] = !mapped || *mapped != one;
  }
  return changes;
}

}  // namespace

bool nfkc_quick_yes(std::string_view s) {
  static const BelowCombiningTable changes = build_nfkc_changes();
  size_t pos = 0;
  while (pos < s.size()) {
    // Eight ASCII bytes at a time: none of them changes.
    if (pos + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + pos, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        pos += 8;
        continue;
      }
    }
    const uint8_t b = static_cast<uint8_t>(s[pos]);
    if (b < 0x80) {
      ++pos;
      continue;
    }
    // Lead bytes C2..CB start the two-byte code points U+0080..U+02FF;
    // anything else is beyond the table or malformed.
    if (b < 0xC2 || b > 0xCB || pos + 1 >= s.size()) return false;
    const uint8_t b1 = static_cast<uint8_t>(s[pos + 1]);
    if ((b1 & 0xC0) != 0x80) return false;
    if (changes[(b & 0x1F) << 6 | (b1 & 0x3F)]) return false;
    pos += 2;
  }
  return true;
}

bool nfc_quick_yes(std::string_view s) {
  // In UTF-8 every code point from U+0300 on starts with a byte of 0xCC or
  // more; lead and continuation bytes of lower code points are all below.
  for (const char c : s) {
    if (static_cast<uint8_t>(c) >= 0xCC) return false;
  }
  return true;
}

std::optional<std::string> nfc_if_changed(std::string_view s) {
  if (nfc_quick_yes(s)) return std::nullopt;
  return map_with(s, kNfc);
}

std::optional<std::string> nfkc_if_changed(std::string_view s) {
  if (nfkc_quick_yes(s)) return std::nullopt;
  return map_with(s, kNfkc);
}

std::string to_nfc(std::string_view s) {
  std::optional<std::string> changed = nfc_if_changed(s);
  return changed ? std::move(*changed) : std::string(s);
}

std::string to_nfkc(std::string_view s) {
  std::optional<std::string> changed = nfkc_if_changed(s);
  return changed ? std::move(*changed) : std::string(s);
}

}  // namespace zorbet
