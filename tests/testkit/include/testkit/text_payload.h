// Text-like payloads for tests and benchmarks: words of a small English-like
// vocabulary with spaces and the odd full stop, drawn from a seeded
// generator, so zstd meets the repetition of real record texts. The same
// seed gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace zorbet::test {

// `size` bytes of text for `seed`.
Bytes text_like_payload(uint64_t seed, size_t size);

}  // namespace zorbet::test
