/*
 * Converts keys to and from a tag byte followed by the payload bytes. decode runs well_formed
 * first, so its switch sees only the three known tags. For example, Key::u64(1) encodes as 0x02
 * followed by 01 00 00 00 00 00 00 00, nine bytes in all.
 */
#include "db/key.h"

#include <utility>

#include "base/utf8.h"

namespace zorbet::db {

// The in_place indexes 0, 1 and 2 must follow the variant's order, because kind() derives the tag
// as the index plus one.
Key Key::str(std::string value) { return Key(Value(std::in_place_index<0>, std::move(value))); }
Key Key::u64(uint64_t value) { return Key(Value(std::in_place_index<1>, value)); }
Key Key::bytes(zorbet::Bytes value) { return Key(Value(std::in_place_index<2>, std::move(value))); }

zorbet::Bytes Key::encode() const {
  zorbet::Bytes out;
  encode_into(out);
  return out;
}

void Key::encode_into(zorbet::Bytes& out) const {
  put_u8(out, static_cast<uint8_t>(kind()));
  switch (kind()) {
    // No length prefix is written, so the value runs to the end of the encoding.
    case Kind::Str: put_bytes(out, std::string_view(str_value())); break;
    case Kind::U64: put_le64(out, u64_value()); break;
    case Kind::Bytes: put_bytes(out, ByteSpan(bytes_value())); break;
  }
}

bool Key::well_formed(zorbet::ByteSpan encoded) {
  if (encoded.empty()) return false;
  const ByteSpan rest = encoded.subspan(1);
  switch (encoded[0]) {
    case static_cast<uint8_t>(Kind::Str): return valid_utf8(rest);
    // Anything other than exactly 8 bytes after the tag is refused, which keeps load_le64 in
    // decode within bounds.
    case static_cast<uint8_t>(Kind::U64): return rest.size() == 8;
    case static_cast<uint8_t>(Kind::Bytes): return true;
    default: return false;
  }
}

std::optional<Key> Key::decode(zorbet::ByteSpan encoded) {
  if (!well_formed(encoded)) return std::nullopt;
  const ByteSpan rest = encoded.subspan(1);
  switch (static_cast<Kind>(encoded[0])) {
    case Kind::Str: return Key::str(std::string(rest.begin(), rest.end()));
    case Kind::U64: return Key::u64(load_le64(rest.data()));
    case Kind::Bytes: return Key::bytes(zorbet::Bytes(rest.begin(), rest.end()));
  }
  return std::nullopt;
}

}  // namespace zorbet::db
