// UTF-8 validation shared by the record decoder and the environment parsers.
#pragma once

#include "base/bytes.h"

namespace zorbet {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool valid_utf8(ByteSpan s);

}  // namespace zorbet
