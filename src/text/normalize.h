// Unicode normalisation of whole texts and of single tokens: NFC and NFKC
// through utf8proc.
//
// utf8proc is always called with an explicit length, never through its
// NUL-terminated shortcuts, so a NUL byte is an ordinary character and
// nothing after it is lost. utf8proc has no quick check; a text whose code
// points are all below U+0300 is NFC as given (every such code point is
// NFC_QC=Yes with combining class 0), and ASCII text is its own NFKC, so
// those skip the library entirely.
//
// Pure functions; safe from any thread.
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

// The NFKC form of `s`, or nothing when `s` is ASCII (or is not well-formed
// UTF-8, which is then left as it is).
std::optional<std::string> nfkc_if_changed(std::string_view s);

// The NFC and NFKC forms, as copies.
std::string to_nfc(std::string_view s);
std::string to_nfkc(std::string_view s);

}  // namespace zorbet
