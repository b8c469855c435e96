// Unicode normalisation of whole texts and of single tokens: NFC and NFKC
// through utf8proc.
//
// utf8proc is always called with an explicit length, never through its
// NUL-terminated shortcuts, so a NUL byte is an ordinary character and
// nothing after it is lost. utf8proc has no quick check; a text whose code
// points are all below U+0300 is NFC as given (every such code point is
// NFC_QC=Yes with combining class 0), and such a text without any of the
// few of them that have a compatibility decomposition (U+00A0, U+00B2, ...)
// is NFKC as given, so those skip the library entirely.
//
// Pure functions; safe from any thread. The table of code points below
// U+0300 that NFKC changes is computed with utf8proc on first use. When
// utf8proc has no memory for a form they throw std::bad_alloc.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorbet {

// True when every code point of `s` is below U+0300, which makes `s` NFC
// as given.
bool nfc_quick_yes(std::string_view s);

// The NFC form of `s`, or nothing when `s` is NFC already by the quick test
// (or is not well-formed UTF-8, which is then left as it is).
std::optional<std::string> nfc_if_changed(std::string_view s);

// True when every code point of `s` is below U+0300 and NFKC leaves each
// alone, which makes `s` NFKC as given.
bool nfkc_quick_yes(std::string_view s);

// The NFKC form of `s`, or nothing when `s` is NFKC already by the quick test
// (or is not well-formed UTF-8, which is then left as it is).
std::optional<std::string> nfkc_if_changed(std::string_view s);

// The NFC and NFKC forms, as copies.
std::string to_nfc(std::string_view s);
std::string to_nfkc(std::string_view s);

}  // namespace zorbet
