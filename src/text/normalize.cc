#include "text/normalize.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace zorbet {

namespace {

// The full form through utf8proc_map; nothing when the library refuses the
// text (malformed UTF-8).
std::optional<std::string> map_with(std::string_view s, utf8proc_option_t options) {
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                          static_cast<utf8proc_ssize_t>(s.size()), &out, options);
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  if (n < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

constexpr utf8proc_option_t kNfc = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
constexpr utf8proc_option_t kNfkc =
    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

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
  if (is_ascii(s)) return std::nullopt;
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
