// Codec parameter decoding on arbitrary bytes, for both families: the first
// byte picks the family (its value mod 3, so the removed family is met too),
// the rest is the body. Decoding must never crash or reserve more than the
// body can hold; parameters that decode must encode back to the very same
// bytes and decode again to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/bytes.h"
#include "format/codec_params.h"

using namespace zorbet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto family = static_cast<CodecFamily>(data[0] % 3);
  const ByteSpan body(data + 1, size - 1);
  auto decoded = CodecParams::decode(family, body);
  if (!decoded.ok()) return 0;
  if (decoded->family() != family) std::abort();
  auto encoded = decoded->encode();
  if (!encoded.ok()) std::abort();
  if (encoded->size() != body.size() || !std::equal(body.begin(), body.end(), encoded->begin())) std::abort();
  auto again = CodecParams::decode(family, *encoded);
  if (!again.ok() || !(*again == *decoded)) std::abort();
  return 0;
}
