// Decodes arbitrary bytes as a few record shapes met in the catalog. Nothing
// may crash, hang or allocate beyond the input's reach, and whatever decodes
// must survive encode -> decode unchanged (compared through its encoding, so
// NaN floats compare by their bits).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "format/compact_record.h"
#include "format/segment_ref.h"

namespace fuzz {

enum class Mode : uint16_t { A = 0, B = 1, C = 2 };

}  // namespace fuzz

ZORBET_ENUM_WIRE(fuzz::Mode, 3);

namespace fuzz {

using zorbet::Bytes;
using zorbet::ByteSpan;
namespace rc = zorbet::rc;

struct Field {
  std::string name;
  uint16_t dim = 0;
  uint8_t dtype = 0;
  bool required = false;
  Mode mode = Mode::A;
  std::optional<uint32_t> space;
  ZORBET_RECORD(name, dim, dtype, required, mode, space)
};

struct Text {
  std::string analyzer;
  std::vector<std::string> stop_words;
  ZORBET_RECORD(analyzer, stop_words)
};
struct Vec {
  uint32_t space = 0;
  float weight = 0;
  double scale = 0;
  ZORBET_RECORD(space, weight, scale)
};
struct Nothing {
  ZORBET_EMPTY_RECORD()
};
using Kind = std::variant<Text, Vec, Nothing>;

struct Desc {
  uint32_t id = 0;
  std::string name;
  int64_t created_at = 0;
  std::vector<Field> fields;
  std::optional<std::vector<Kind>> kinds;
  std::optional<zorbet::SegmentRef> root;
  std::array<uint8_t, 16> uuid{};
  std::vector<std::vector<uint64_t>> groups;
  ZORBET_RECORD(id, name, created_at, fields, kinds, root, uuid, groups)
};

template <class T>
void check(ByteSpan in) {
  size_t consumed = 0;
  auto first = rc::decode_prefix<T>(in, consumed);
  if (!first.ok()) {
    if (first.error().kind() != zorbet::ErrorKind::Serde) std::abort();
    return;
  }
  if (consumed > in.size()) std::abort();
  const Bytes once = rc::encode(*first);
  // Writers use the shortest forms, so re-encoding never grows.
  if (once.size() > consumed) std::abort();
  auto second = rc::decode<T>(once);
  if (!second.ok()) std::abort();
  if (rc::encode(*second) != once) std::abort();
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorbet::ByteSpan in(data, size);
  fuzz::check<fuzz::Desc>(in);
  fuzz::check<std::optional<zorbet::SegmentRef>>(in);
  fuzz::check<std::vector<fuzz::Kind>>(in);
  fuzz::check<std::vector<std::string>>(in);
  return 0;
}
