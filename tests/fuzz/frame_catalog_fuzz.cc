// Frame catalog decoding on arbitrary bytes: must never crash, never read past
// the input and never allocate more than the input can justify. Whatever
// decodes and can be encoded again must decode to the same rows. The row
// reader must refuse exactly what decode refuses and otherwise yield its
// rows. The same bytes also drive the encoder through rows built from them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "format/frame_catalog_reader.h"
#include "format/frame_catalog_segment.h"

using namespace zorbet;

namespace {

// Consumes the input as a stream of little values; zeros once exhausted.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint64_t take(size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes && n > 0; ++i, ++p, --n) v |= static_cast<uint64_t>(*p) << (8 * i);
    return v;
  }
};

std::vector<FrameDesc> rows_from(const uint8_t* data, size_t size) {
  Reader r{data, size};
  std::vector<FrameDesc> rows;
  uint64_t id = r.take(2);
  while (r.n > 0 && rows.size() < 256) {
    FrameDesc f;
    uint64_t shape = r.take(1);
    id += (shape & 3) == 3 ? r.take(8) : (shape & 3);
    f.frame_id = id;
    f.collection_id = static_cast<uint32_t>(shape & 4 ? r.take(4) : 1);
    f.role = static_cast<FrameRole>(r.take(1) % 3);
    f.status = static_cast<FrameStatus>(shape >> 3 & 1);
    f.payload_encoding = static_cast<PayloadEncoding>(r.take(1) % 3);
    f.created_at = static_cast<int64_t>(shape & 16 ? r.take(8) : r.take(2));
    f.updated_at = static_cast<int64_t>(shape & 32 ? r.take(8) : static_cast<uint64_t>(f.created_at));
    if (shape & 64) f.payload_ref = PayloadRef{r.take(1), r.take(8), r.take(2)};
    if (shape & 128) {
      MetadataRef m{r.take(8), r.take(4), r.take(4), {}};
      m.checksum[0] = static_cast<uint8_t>(r.take(1));
      f.metadata_ref = m;
      f.parent_frame_id = r.take(8);
      f.reserved_u32_2 = static_cast<uint32_t>(r.take(4));
    }
    rows.push_back(f);
  }
  return rows;
}

// The rows the row reader yields, or false when it refuses the payload.
bool read_rows(ByteSpan payload, std::vector<FrameDesc>& rows) {
  FrameCatalogRowReader reader;
  if (!reader.read_head(payload).ok() || !reader.begin_rows()) return false;
  while (reader.next()) rows.push_back(reader.row());
  return !reader.failed();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = decode_frame_catalog(ByteSpan(data, size));
  std::vector<FrameDesc> read;
  const bool reader_accepts = read_rows(ByteSpan(data, size), read);
  if (reader_accepts != decoded.ok() || (reader_accepts && read != decoded->rows)) std::abort();
  if (decoded.ok()) {
    auto again = encode_frame_catalog_v2(decoded->previous_root, decoded->rows);
    // Deltas of payload references wrap on decode, so not every decoded
    // catalog can be encoded again; one that can must come back unchanged.
    if (again.ok()) {
      auto round = decode_frame_catalog(*again);
      if (!round.ok() || round->rows != decoded->rows || round->previous_root != decoded->previous_root) std::abort();
    }
  }

  std::vector<FrameDesc> rows = rows_from(data, size);
  auto enc = encode_frame_catalog_v2(std::nullopt, rows);
  if (enc.ok()) {
    auto dec = decode_frame_catalog(*enc);
    if (!dec.ok() || dec->rows != rows) std::abort();
  }
  return 0;
}
