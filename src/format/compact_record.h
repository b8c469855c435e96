// The compact record encoding. A record type declares its fields once with
// ZORBET_RECORD(field, ...) and the same declaration drives both encoding and
// decoding:
//
//   struct CollectionDesc {
//     uint32_t id;
//     std::string name;
//     int64_t created_at;
//     ZORBET_RECORD(id, name, created_at)
//   };
//   Bytes b = rc::encode(desc);
//   Result<CollectionDesc> d = rc::decode<CollectionDesc>(b);
//
// Field bytes by C++ type:
//   uint16_t/uint32_t/uint64_t  varint: <251 one byte, else marker 251/252/253
//                               and 2/4/8 little-endian bytes (shortest form
//                               written; a marker wider than the field refused)
//   int64_t                     zigzag, then the 64-bit varint
//   uint8_t                     one raw byte
//   bool                        one byte 0 or 1 (anything else refused)
//   float / double              raw little-endian IEEE bytes
//   std::array<uint8_t, N>      N raw bytes
//   std::string                 64-bit varint length, then UTF-8 bytes (checked)
//   std::vector<T>              64-bit varint count, then the elements
//   std::optional<T>            byte 0, or byte 1 and the value
//   enumerations (see below)    variant index as a 32-bit varint, then fields
//   nested ZORBET_RECORD types  their fields in order
//
// Enumerations come in two forms. A plain C++ enum is registered with
// ZORBET_ENUM_WIRE(Type, variant_count) (index = underlying value) or with a
// hand-written `rc::EnumWire<Type>` specialisation when index and code differ.
// An enumeration whose variants carry fields is a std::variant of record
// types; its index is the alternative's position.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace zorbet::rc {

// Default mapping for a plain enum: wire index = underlying value.
template <class E>
struct EnumWire;

#define ZORBET_ENUM_WIRE(Type, Count)                                                       \
  template <>                                                                               \
  struct zorbet::rc::EnumWire<Type> {                                                       \
    static constexpr uint32_t count = (Count);                                              \
    static uint32_t to_index(Type v) { return static_cast<uint32_t>(v); }                   \
    static Type from_index(uint32_t i) { return static_cast<Type>(i); }                     \
  }

#define ZORBET_RECORD(...)                                    \
  template <class V>                                          \
  void record_fields(V& zorbet_visitor_) {                    \
    zorbet_visitor_(__VA_ARGS__);                             \
  }                                                           \
  template <class V>                                          \
  void record_fields(V& zorbet_visitor_) const {              \
    zorbet_visitor_(__VA_ARGS__);                             \
  }

// A record without fields (an enumeration variant that is its index alone).
#define ZORBET_EMPTY_RECORD()                                 \
  template <class V>                                          \
  void record_fields(V&) {}                                   \
  template <class V>                                          \
  void record_fields(V&) const {}                             \
  bool operator==(const auto&) const { return true; }

template <class T, class = void>
struct is_record : std::false_type {};
struct ProbeVisitor {
  template <class... T>
  void operator()(T&...) {}
};
template <class T>
struct is_record<T, std::void_t<decltype(std::declval<T&>().record_fields(std::declval<ProbeVisitor&>()))>>
    : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};
template <class T>
struct is_byte_array : std::false_type {};
template <size_t N>
struct is_byte_array<std::array<uint8_t, N>> : std::true_type {};

// Appends the encoding of values to a buffer. Encoding cannot fail.
class Encoder {
 public:
  explicit Encoder(Bytes& out) : out_(out) {}

  template <class... T>
  void operator()(const T&... xs) {
    (put(xs), ...);
  }

  void varint(uint64_t v) {
    if (v < 251) {
      out_.push_back(static_cast<uint8_t>(v));
    } else if (v <= 0xFFFF) {
      out_.push_back(251);
      put_le16(out_, static_cast<uint16_t>(v));
    } else if (v <= 0xFFFFFFFFull) {
      out_.push_back(252);
      put_le32(out_, static_cast<uint32_t>(v));
    } else {
      out_.push_back(253);
      put_le64(out_, v);
    }
  }

  template <class T>
  void put(const T& x) {
    if constexpr (std::is_same_v<T, bool>) {
      out_.push_back(x ? 1 : 0);
    } else if constexpr (std::is_same_v<T, uint8_t>) {
      out_.push_back(x);
    } else if constexpr (std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                         std::is_same_v<T, uint64_t>) {
      varint(x);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      varint((static_cast<uint64_t>(x) << 1) ^ static_cast<uint64_t>(x >> 63));
    } else if constexpr (std::is_same_v<T, float>) {
      uint32_t bits;
      std::memcpy(&bits, &x, 4);
      put_le32(out_, bits);
    } else if constexpr (std::is_same_v<T, double>) {
      uint64_t bits;
      std::memcpy(&bits, &x, 8);
      put_le64(out_, bits);
    } else if constexpr (is_byte_array<T>::value) {
      out_.insert(out_.end(), x.begin(), x.end());
    } else if constexpr (std::is_same_v<T, std::string>) {
      varint(x.size());
      put_bytes(out_, std::string_view(x));
    } else if constexpr (is_vector<T>::value) {
      varint(x.size());
      for (const auto& e : x) put(e);
    } else if constexpr (is_optional<T>::value) {
      if (x.has_value()) {
        out_.push_back(1);
        put(*x);
      } else {
        out_.push_back(0);
      }
    } else if constexpr (is_variant<T>::value) {
      varint(x.index());
      std::visit([this](const auto& alt) { this->put(alt); }, x);
    } else if constexpr (std::is_enum_v<T>) {
      varint(EnumWire<T>::to_index(x));
    } else if constexpr (is_record<T>::value) {
      x.record_fields(*this);
    } else {
      static_assert(sizeof(T) == 0, "type has no compact encoding");
    }
  }

 private:

  Bytes& out_;
};

// Reads values from a span. The first failure is kept and every later read
// does nothing, so a record's field list can be read without checks between
// fields; `status()` tells the outcome.
class Decoder {
 public:
  explicit Decoder(ByteSpan data) : cur_(data) {}

  template <class... T>
  void operator()(T&... xs) {
    (get(xs), ...);
  }

  bool failed() const { return err_.has_value(); }
  size_t pos() const { return cur_.pos(); }
  size_t remaining() const { return cur_.remaining(); }
  Status status() const {
    if (err_) return *err_;
    return ok_status();
  }
  // Records a failure with the codec's text (kept only if it is the first).
  void fail(std::string text);

  // `bits` is 16, 32 or 64: the widest marker the field accepts.
  uint64_t varint(int bits);

  template <class T>
  void get(T& x) {
    if (failed()) return;
    if constexpr (std::is_same_v<T, bool>) {
      uint8_t b;
      if (!take_u8(b)) return;
      if (b > 1) return fail("invalid value " + std::to_string(b) + " for bool: expected 0 or 1");
      x = b == 1;
    } else if constexpr (std::is_same_v<T, uint8_t>) {
      take_u8(x);
    } else if constexpr (std::is_same_v<T, uint16_t>) {
      x = static_cast<uint16_t>(varint(16));
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      x = static_cast<uint32_t>(varint(32));
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      x = varint(64);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      uint64_t z = varint(64);
      x = static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
    } else if constexpr (std::is_same_v<T, float>) {
      uint32_t bits = 0;
      if (!need(4) || !cur_.take_le32(bits)) return;
      std::memcpy(&x, &bits, 4);
    } else if constexpr (std::is_same_v<T, double>) {
      uint64_t bits = 0;
      if (!need(8) || !cur_.take_le64(bits)) return;
      std::memcpy(&x, &bits, 8);
    } else if constexpr (is_byte_array<T>::value) {
      if (!need(x.size())) return;
      (void)cur_.take_array(x);
    } else if constexpr (std::is_same_v<T, std::string>) {
      get_string(x);
    } else if constexpr (is_vector<T>::value) {
      uint64_t count = varint(64);
      if (failed()) return;
      x.clear();
      // Every element takes at least one byte, so a count beyond what remains
      // cannot be honest; refuse it before reserving anything. An element can
      // be far larger in memory than its one byte, so reserve only a little
      // up front and let real decoded elements grow the rest.
      if (count > cur_.remaining()) return fail_end(count);
      x.reserve(static_cast<size_t>(std::min<uint64_t>(count, 1024)));
      for (uint64_t i = 0; i < count && !failed(); ++i) {
        x.emplace_back();
        get(x.back());
      }
    } else if constexpr (is_optional<T>::value) {
      uint8_t tag;
      if (!take_u8(tag)) return;
      if (tag == 0) {
        x.reset();
      } else if (tag == 1) {
        x.emplace();
        get(*x);
      } else {
        fail("invalid tag " + std::to_string(tag) + " for Option<T>: expected 0 or 1");
      }
    } else if constexpr (is_variant<T>::value) {
      uint64_t idx = varint(32);
      if (failed()) return;
      constexpr size_t n = std::variant_size_v<T>;
      if (idx >= n) return fail_variant(idx, n);
      get_variant_alt<T>(x, static_cast<size_t>(idx), std::make_index_sequence<n>{});
    } else if constexpr (std::is_enum_v<T>) {
      uint64_t idx = varint(32);
      if (failed()) return;
      if (idx >= EnumWire<T>::count) return fail_variant(idx, EnumWire<T>::count);
      x = EnumWire<T>::from_index(static_cast<uint32_t>(idx));
    } else if constexpr (is_record<T>::value) {
      x.record_fields(*this);
    } else {
      static_assert(sizeof(T) == 0, "type has no compact encoding");
    }
  }

 private:

  template <class V, size_t... I>
  void get_variant_alt(V& x, size_t idx, std::index_sequence<I...>) {
    ((idx == I ? (void)get(x.template emplace<I>()) : (void)0), ...);
  }

  bool need(uint64_t n);
  bool take_u8(uint8_t& b) {
    if (!need(1)) return false;
    return cur_.take_u8(b);
  }
  void get_string(std::string& s);
  void fail_end(uint64_t needed);
  void fail_variant(uint64_t idx, size_t count);

  ByteCursor cur_;
  std::optional<Error> err_;
};

template <class T>
Bytes encode(const T& value) {
  Bytes out;
  Encoder(out).put(value);
  return out;
}

template <class T>
void encode_into(Bytes& out, const T& value) {
  Encoder(out).put(value);
}

// Decodes one value from the front of `data`; `consumed` receives the bytes
// it took. Trailing bytes are the caller's business.
template <class T>
Result<T> decode_prefix(ByteSpan data, size_t& consumed) {
  Decoder d(data);
  T value{};
  d.get(value);
  if (d.failed()) return d.status().error();
  consumed = d.pos();
  return value;
}

// Decodes one value that must fill `data` exactly; leftovers are a Serde
// error naming how many bytes were left.
template <class T>
Result<T> decode(ByteSpan data) {
  size_t consumed = 0;
  auto r = decode_prefix<T>(data, consumed);
  if (!r.ok()) return r;
  if (consumed != data.size()) {
    return Error::from_record_codec(std::to_string(data.size() - consumed) +
                                    " trailing bytes after the record");
  }
  return r;
}

}  // namespace zorbet::rc
