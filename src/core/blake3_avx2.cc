// AVX2 bulk kernel for BLAKE3 (placeholder until the SIMD code lands).
#include "core/blake3_kernels.h"

namespace zorbet::blake3_internal {

void hash_many_avx2(const uint8_t* const* inputs, size_t n, size_t blocks, uint64_t counter,
                    bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                    uint8_t* out) {
  hash_many_portable(inputs, n, blocks, counter, increment_counter, flags, flags_start, flags_end,
                     out);
}

}  // namespace zorbet::blake3_internal
