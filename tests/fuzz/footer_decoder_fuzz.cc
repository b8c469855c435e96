// TOC footer decoding on arbitrary bytes: must never crash, never read past
// the input and never allocate more than the input can justify. The body
// decoder is also driven directly, since random bytes rarely pass the two
// checksums in front of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <span>

#include "file/store/toc_footer.h"

using namespace zorbet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan in(data, size);

  if (size >= kTocPrologueLen) {
    auto total = TocFooter::decode_prologue(in.first<kTocPrologueLen>());
    if (total.ok() && *total < kTocPrologueLen) std::abort();
  }

  auto footer = TocFooter::decode(in);
  if (footer.ok()) {
    if (footer->length > size) std::abort();
    // A canonically encoded footer re-encodes to the bytes it came from; a
    // body with longer-than-needed varints is refused as stale instead.
    auto again = footer->footer.encode();
    if (again.ok() && (again->size() != footer->length || !std::equal(again->begin(), again->end(), data))) {
      std::abort();
    }
  }

  size_t consumed = 0;
  auto body = TocFooterBody::decode(in, consumed);
  if (body.ok()) {
    if (consumed > size) std::abort();
    // Non-canonical varints may re-encode shorter, but the value must survive.
    const Bytes enc = body->encode();
    size_t consumed2 = 0;
    auto back = TocFooterBody::decode(enc, consumed2);
    if (!back.ok() || consumed2 != enc.size() || !(*back == *body)) std::abort();
    TocFooter sealed = TocFooter::seal(*body);
    auto bytes = sealed.encode();
    if (!bytes.ok()) std::abort();
    auto decoded = TocFooter::decode(*bytes);
    if (!decoded.ok() || !(decoded->footer == sealed)) std::abort();
  }
  return 0;
}
