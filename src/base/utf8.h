// UTF-8 validation shared by the record decoder, the environment parsers
// and the text path.
//
// The rule: well-formed UTF-8 as Unicode defines it (the Table 3-7 byte
// sequences): no overlong forms, no surrogates (U+D800 to U+DFFF), nothing
// above U+10FFFF. An empty input is well-formed.
//
// Guarantees: pure functions over the given bytes; they never read past the
// span, allocate nothing but a fault's text and hold no state, so any thread
// may call them. The fault they report is the first one, with the length of
// its maximal invalid subpart (the unit a replacing decoder replaces), so
// callers can report or skip it exactly.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace zorbet {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool valid_utf8(ByteSpan s);

// The first place where `s` stops being well-formed UTF-8.
struct Utf8Fault {
  // Where the bad sequence starts.
  size_t index = 0;
  // The length of its maximal invalid subpart (1 to 3): the longest prefix
  // of a well-formed sequence that starts there, or 1 when none does. 0 when
  // the input ends inside a sequence that was valid so far.
  size_t length = 0;

  bool incomplete() const { return length == 0; }
  bool operator==(const Utf8Fault&) const = default;
};

// Nothing for well-formed input (the same rule as valid_utf8).
std::optional<Utf8Fault> first_utf8_fault(ByteSpan s);

// The fault in words, as messages about a text that is not UTF-8 give it:
// "invalid utf-8 sequence of {n} bytes from index {i}", or "incomplete utf-8
// byte sequence from index {i}" when the input ends inside a sequence.
std::string describe_utf8_fault(const Utf8Fault& fault);

}  // namespace zorbet
