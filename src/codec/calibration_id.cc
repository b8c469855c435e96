#include "codec/calibration_id.h"

#include <cstring>

#include "base/bytes.h"

namespace zorbet {

Digest32 calibration_id_digest(uint32_t dimension, std::span<const std::vector<float>> samples) {
  Blake3Hasher h;
  uint8_t word[8];
  store_le64(word, dimension);
  h.update(ByteSpan(word, 8));
  store_le64(word, samples.size());
  h.update(ByteSpan(word, 8));
  // Values go through a buffer in batches: one update per value would be
  // slow, and the bytes must be little-endian whatever the host.
  uint8_t buf[4096];
  size_t used = 0;
  for (const std::vector<float>& row : samples) {
    for (const float v : row) {
      uint32_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      store_le32(buf + used, bits);
      used += 4;
      if (used == sizeof buf) {
        h.update(ByteSpan(buf, used));
        used = 0;
      }
    }
  }
  h.update(ByteSpan(buf, used));
  return h.finalize();
}

}  // namespace zorbet
