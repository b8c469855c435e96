// File header decoding on arbitrary bytes (zero-padded to 4096): must never
// crash, and whatever decodes must encode and decode back to itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "file/store/create_contract.h"
#include "file/store/file_header.h"

using namespace zorbet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FileHeaderImage img{};
  std::copy_n(data, std::min(size, img.size()), img.begin());

  auto h = FileHeader::decode(img);
  if (h.ok()) {
    if (!(h->flags & FEATURE_CREATE_CONTRACT) && h->contract_digest != Digest32{}) std::abort();
    auto enc = h->encode();
    if (!enc.ok()) std::abort();
    // The rewritten prefix is the same bytes as the decoded one.
    if (!std::equal(enc->begin(), enc->begin() + 40, img.begin())) std::abort();
    auto back = FileHeader::decode(*enc);
    if (!back.ok() || !(*back == *h)) std::abort();
    (void)coordination_region_present(*enc);
  }
  (void)coordination_region_present(ByteSpan(data, size));

  // The contract decoder reads from the same bytes.
  rc::Decoder d(ByteSpan(data, size));
  auto c = CreateContractV1::decode(d);
  if (c.ok()) {
    (void)c->validate().ok();
    const Bytes enc = c->encode();
    rc::Decoder d2(enc);
    auto c2 = CreateContractV1::decode(d2);
    if (!c2.ok() || !(*c2 == *c)) std::abort();
  }
  return 0;
}
