#include "format/compact_record.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "format/segment_ref.h"

namespace zorbet {
namespace {

enum class Color : uint16_t { Red = 0, Green = 1, Blue = 2, Black = 3 };

}  // namespace
}  // namespace zorbet

ZORBET_ENUM_WIRE(zorbet::Color, 4);

namespace zorbet {
namespace {

// One field of every scalar type, in an order that makes a misplaced byte
// visible in the neighbouring field.
struct Leaf {
  uint16_t a = 0;
  uint32_t b = 0;
  uint64_t c = 0;
  int64_t d = 0;
  uint8_t e = 0;
  bool f = false;
  float g = 0;
  double h = 0;
  std::array<uint8_t, 16> uuid{};
  std::string s;
  Color color = Color::Red;
  ZORBET_RECORD(a, b, c, d, e, f, g, h, uuid, s, color)
};

struct ShapeA {
  uint64_t x = 0;
  ZORBET_RECORD(x)
};
struct ShapeB {
  ZORBET_EMPTY_RECORD()
};
struct ShapeC {
  std::string name;
  std::vector<uint32_t> ids;
  ZORBET_RECORD(name, ids)
};
using Shape = std::variant<ShapeA, ShapeB, ShapeC>;

struct Nested {
  std::optional<Leaf> leaf;
  std::vector<Leaf> leaves;
  std::vector<Shape> shapes;
  std::optional<std::vector<std::optional<int64_t>>> maybe;
  std::vector<std::string> names;
  std::vector<std::vector<uint8_t>> blobs;
  Shape last;
  ZORBET_RECORD(leaf, leaves, shapes, maybe, names, blobs, last)
};

Bytes B(std::initializer_list<int> xs) {
  Bytes out;
  for (int x : xs) out.push_back(static_cast<uint8_t>(x));
  return out;
}

template <class T>
void expect_serde(const Result<T>& r, const std::string& fragment) {
  ASSERT_FALSE(r.ok()) << "expected a refusal containing \"" << fragment << "\"";
  EXPECT_EQ(r.error().kind(), ErrorKind::Serde);
  EXPECT_NE(r.error().message().find(fragment), std::string::npos) << r.error().message();
}

// ------------------------------------------------------------ integer widths

TEST(RecordCodec, UnsignedVarintWidths) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, B({0})},
      {250, B({250})},
      {251, B({251, 251, 0})},
      {65535, B({251, 255, 255})},
      {65536, B({252, 0, 0, 1, 0})},
      {0xFFFFFFFFull, B({252, 255, 255, 255, 255})},
      {0x100000000ull, B({253, 0, 0, 0, 0, 1, 0, 0, 0})},
      {~0ull, B({253, 255, 255, 255, 255, 255, 255, 255, 255})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(rc::encode(c.value), c.bytes);
    auto d64 = rc::decode<uint64_t>(c.bytes);
    ASSERT_TRUE(d64.ok()) << d64.error().message();
    EXPECT_EQ(*d64, c.value);
    // Narrower fields write the same bytes for values they can hold.
    if (c.value <= 0xFFFFFFFFull) {
      EXPECT_EQ(rc::encode(static_cast<uint32_t>(c.value)), c.bytes);
      auto d32 = rc::decode<uint32_t>(c.bytes);
      ASSERT_TRUE(d32.ok());
      EXPECT_EQ(*d32, c.value);
    }
    if (c.value <= 0xFFFF) {
      EXPECT_EQ(rc::encode(static_cast<uint16_t>(c.value)), c.bytes);
      auto d16 = rc::decode<uint16_t>(c.bytes);
      ASSERT_TRUE(d16.ok());
      EXPECT_EQ(*d16, c.value);
    }
  }
}

TEST(RecordCodec, SignedZigzag) {
  struct Case {
    int64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, B({0})},
      {-1, B({1})},
      {1, B({2})},
      {-2, B({3})},
      {2, B({4})},
      {125, B({250})},
      {-126, B({251, 251, 0})},
      {std::numeric_limits<int64_t>::max(), B({253, 0xFE, 255, 255, 255, 255, 255, 255, 255})},
      {std::numeric_limits<int64_t>::min(), B({253, 255, 255, 255, 255, 255, 255, 255, 255})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(rc::encode(c.value), c.bytes);
    auto d = rc::decode<int64_t>(c.bytes);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, c.value);
  }
}

TEST(RecordCodec, RawBytesForU8AndBool) {
  // A u8 has no varint form: 251 to 255 are written as themselves.
  for (int v : {0, 250, 251, 254, 255}) {
    EXPECT_EQ(rc::encode(static_cast<uint8_t>(v)), B({v}));
    auto d = rc::decode<uint8_t>(B({v}));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, v);
  }
  EXPECT_EQ(rc::encode(true), B({1}));
  EXPECT_EQ(rc::encode(false), B({0}));
  expect_serde(rc::decode<bool>(B({2})), "bool");
  expect_serde(rc::decode<bool>(B({255})), "bool");
}

TEST(RecordCodec, LongerThanNeededFormsAccepted) {
  auto a = rc::decode<uint16_t>(B({251, 5, 0}));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 5);
  auto b = rc::decode<uint32_t>(B({252, 7, 0, 0, 0}));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, 7u);
  auto c = rc::decode<uint64_t>(B({253, 9, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, 9u);
  auto d = rc::decode<uint32_t>(B({251, 250, 0}));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, 250u);
  auto e = rc::decode<int64_t>(B({252, 1, 0, 0, 0}));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, -1);
  auto f = rc::decode<Color>(B({251, 2, 0}));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, Color::Blue);
}

// Every marker against every width: a marker is accepted exactly when its
// payload fits the field. The bytes after the marker hold the small value 1,
// so a refusal can only come from the marker itself.
TEST(RecordCodec, MarkersRefusedPerWidth) {
  enum Width { W16, W32, W64, WEnum, WVariant };
  struct Case {
    Width width;
    const char* name;
    int first_refused;  // markers from this one up to 255 are refused
  };
  const Case cases[] = {
      {W16, "u16", 252}, {W32, "u32", 253}, {W64, "u64", 254}, {WEnum, "enum", 253}, {WVariant, "variant", 253},
  };
  for (const Case& c : cases) {
    for (int marker = 251; marker <= 255; ++marker) {
      SCOPED_TRACE(std::string(c.name) + " marker " + std::to_string(marker));
      Bytes in = B({marker, 1, 0, 0, 0, 0, 0, 0, 0});
      size_t width_bytes = marker == 251 ? 2 : marker == 252 ? 4 : 8;
      in.resize(1 + width_bytes);
      bool ok = false;
      std::string msg;
      auto run = [&](auto r) {
        ok = r.ok();
        if (!ok) {
          EXPECT_EQ(r.error().kind(), ErrorKind::Serde);
          msg = r.error().message();
        }
      };
      switch (c.width) {
        case W16: run(rc::decode<uint16_t>(in)); break;
        case W32: run(rc::decode<uint32_t>(in)); break;
        case W64: run(rc::decode<uint64_t>(in)); break;
        case WEnum: run(rc::decode<Color>(in)); break;
        case WVariant: {
          // ShapeB has no fields, so index 1 is the whole value.
          run(rc::decode<Shape>(in));
          break;
        }
      }
      EXPECT_EQ(ok, marker < c.first_refused);
      if (!ok) {
        EXPECT_NE(msg.find(std::to_string(marker)), std::string::npos) << msg;
      }
    }
  }
}

// A 32-bit field refuses 253 even when the 8 bytes behind it hold a small
// value; so do sequence lengths with 254.
TEST(RecordCodec, WideMarkerRefusedInsideRecords) {
  expect_serde(rc::decode<Leaf>(B({1, 253, 1, 0, 0, 0, 0, 0, 0, 0})), "marker");
  expect_serde(rc::decode<std::string>(B({254, 0, 0, 0, 0, 0, 0, 0, 0})), "marker");
  expect_serde(rc::decode<std::vector<uint8_t>>(B({255})), "marker");
}

// ------------------------------------------------------------ refusals

TEST(RecordCodec, OptionTagOutOfRange) {
  expect_serde(rc::decode<std::optional<uint32_t>>(B({2, 0})), "Option<T>");
  expect_serde(rc::decode<std::optional<SegmentRef>>(B({255})), "Option<T>");
  auto none = rc::decode<std::optional<uint32_t>>(B({0}));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(RecordCodec, EnumIndexOutOfRange) {
  expect_serde(rc::decode<Color>(B({4})), "variant index 0 <= i < 4");
  expect_serde(rc::decode<Color>(B({251, 0, 1})), "variant index 0 <= i < 4");
  expect_serde(rc::decode<Shape>(B({3})), "variant index 0 <= i < 3");
  auto last = rc::decode<Color>(B({3}));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, Color::Black);
}

TEST(RecordCodec, Utf8Validation) {
  struct Case {
    const char* name;
    Bytes text;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", B({'a', 'b'}), true},
      {"two-byte", B({0xC3, 0xA9}), true},
      {"three-byte", B({0xE2, 0x82, 0xAC}), true},
      {"four-byte", B({0xF0, 0x9D, 0x84, 0x9E}), true},
      {"max scalar", B({0xF4, 0x8F, 0xBF, 0xBF}), true},
      {"last before surrogates", B({0xED, 0x9F, 0xBF}), true},
      {"lone continuation", B({0x80}), false},
      {"overlong two-byte", B({0xC0, 0x80}), false},
      {"overlong three-byte", B({0xE0, 0x80, 0x80}), false},
      {"overlong four-byte", B({0xF0, 0x80, 0x80, 0x80}), false},
      {"surrogate", B({0xED, 0xA0, 0x80}), false},
      {"above U+10FFFF", B({0xF4, 0x90, 0x80, 0x80}), false},
      {"cut sequence", B({0xE2, 0x82}), false},
      {"bad continuation", B({0xE2, 0x28, 0xA1}), false},
      {"byte FF", B({0xFF}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in;
    in.push_back(static_cast<uint8_t>(c.text.size()));
    in.insert(in.end(), c.text.begin(), c.text.end());
    auto r = rc::decode<std::string>(in);
    EXPECT_EQ(r.ok(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*r, std::string(c.text.begin(), c.text.end()));
    } else {
      expect_serde(r, "UTF-8");
    }
  }
}

Leaf sample_leaf() {
  Leaf l;
  l.a = 300;
  l.b = 70000;
  l.c = 0x100000001ull;
  l.d = -5;
  l.e = 255;
  l.f = true;
  l.g = 1.5f;
  l.h = -2.25;
  for (size_t i = 0; i < l.uuid.size(); ++i) l.uuid[i] = static_cast<uint8_t>(i * 17);
  l.s = "h\xC3\xA9llo";
  l.color = Color::Black;
  return l;
}

Nested sample_nested() {
  Nested n;
  n.leaf = sample_leaf();
  n.leaves = {sample_leaf(), Leaf{}};
  n.shapes = {ShapeA{1000}, ShapeB{}, ShapeC{"c", {1, 70000}}};
  n.maybe = std::vector<std::optional<int64_t>>{std::nullopt, -300};
  n.names = {"", "x"};
  n.blobs = {{}, {1, 2, 3}};
  n.last = ShapeC{"z", {}};
  return n;
}

// Every strict prefix of a record that uses each field type must be refused as
// an unexpected end: no field may read past what is there.
TEST(RecordCodec, EveryTruncationIsAnUnexpectedEnd) {
  const Bytes full = rc::encode(sample_nested());
  ASSERT_TRUE(rc::decode<Nested>(full).ok());
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    expect_serde(rc::decode<Nested>(ByteSpan(full.data(), n)), "unexpected end");
  }
}

TEST(RecordCodec, TrailingBytesRefusedByDecodeButReportedByPrefix) {
  Bytes in = rc::encode(uint32_t{70000});
  in.push_back(9);
  expect_serde(rc::decode<uint32_t>(in), "trailing");
  size_t consumed = 0;
  auto r = rc::decode_prefix<uint32_t>(in, consumed);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 70000u);
  EXPECT_EQ(consumed, 5u);
}

// A declared count or length beyond the remaining bytes must fail before any
// allocation; a reserve of the claimed size would abort the process.
TEST(RecordCodec, HostileLengthsFailFast) {
  const Bytes huge = B({253, 255, 255, 255, 255, 255, 255, 255, 0x7F});
  expect_serde(rc::decode<std::vector<uint64_t>>(huge), "unexpected end");
  expect_serde(rc::decode<std::vector<Leaf>>(huge), "unexpected end");
  expect_serde(rc::decode<std::string>(huge), "unexpected end");
  expect_serde(rc::decode<std::vector<std::vector<uint8_t>>>(B({1, 253, 255, 255, 255, 255, 255, 255, 255, 255})),
               "unexpected end");
  // One more element than bytes remain, against exactly as many.
  expect_serde(rc::decode<std::vector<uint8_t>>(B({4, 1, 2, 3})), "unexpected end");
  auto exact = rc::decode<std::vector<uint8_t>>(B({3, 1, 2, 3}));
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, (std::vector<uint8_t>{1, 2, 3}));
  expect_serde(rc::decode<std::string>(B({3, 'a', 'b'})), "unexpected end");
}

// ------------------------------------------------------------ layouts

TEST(RecordCodec, NestedLayoutBytes) {
  SegmentRef ref;
  ref.segment_id = 7;
  ref.offset = 4096;
  ref.length = 76;
  for (size_t i = 0; i < 32; ++i) ref.checksum[i] = static_cast<uint8_t>(i);
  Bytes want = B({1, 7, 251, 0x00, 0x10, 76});
  want.insert(want.end(), ref.checksum.begin(), ref.checksum.end());
  EXPECT_EQ(rc::encode(std::optional<SegmentRef>(ref)), want);
  EXPECT_EQ(rc::encode(std::optional<SegmentRef>()), B({0}));

  // Variant index, then the alternative's fields; a fieldless one is its
  // index alone.
  EXPECT_EQ(rc::encode(Shape(ShapeC{"ab", {300}})), B({2, 2, 'a', 'b', 1, 251, 0x2C, 0x01}));
  EXPECT_EQ(rc::encode(Shape(ShapeB{})), B({1}));
  EXPECT_EQ(rc::encode(std::vector<Color>{Color::Green, Color::Black}), B({2, 1, 3}));

  float neg_zero = -0.0f;
  EXPECT_EQ(rc::encode(neg_zero), B({0, 0, 0, 0x80}));
  EXPECT_EQ(rc::encode(1.0), B({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
}

TEST(RecordCodec, FloatBitsPreserved) {
  const uint32_t float_bits[] = {0x80000000u, 0x7FC00001u, 0xFFBFFFFFu, 0x7F800000u, 0x00000001u};
  for (uint32_t bits : float_bits) {
    SCOPED_TRACE(bits);
    float f;
    std::memcpy(&f, &bits, 4);
    auto r = rc::decode<float>(rc::encode(f));
    ASSERT_TRUE(r.ok());
    uint32_t got;
    std::memcpy(&got, &*r, 4);
    EXPECT_EQ(got, bits);
  }
  const uint64_t double_bits[] = {0x8000000000000000ull, 0x7FF0000000000001ull, 0xFFF8000000000123ull};
  for (uint64_t bits : double_bits) {
    SCOPED_TRACE(bits);
    double f;
    std::memcpy(&f, &bits, 8);
    auto r = rc::decode<double>(rc::encode(f));
    ASSERT_TRUE(r.ok());
    uint64_t got;
    std::memcpy(&got, &*r, 8);
    EXPECT_EQ(got, bits);
  }
}

// ------------------------------------------------------------ round trips

class RandomRecords {
 public:
  explicit RandomRecords(uint64_t seed) : rng_(seed) {}

  Nested nested() {
    Nested n;
    if (coin()) n.leaf = leaf();
    for (size_t i = 0, k = small(4); i < k; ++i) n.leaves.push_back(leaf());
    for (size_t i = 0, k = small(5); i < k; ++i) n.shapes.push_back(shape());
    if (coin()) {
      n.maybe.emplace();
      for (size_t i = 0, k = small(4); i < k; ++i) {
        n.maybe->push_back(coin() ? std::optional<int64_t>(signed_value()) : std::nullopt);
      }
    }
    for (size_t i = 0, k = small(3); i < k; ++i) n.names.push_back(text());
    for (size_t i = 0, k = small(3); i < k; ++i) {
      std::vector<uint8_t> blob(small(300));
      for (auto& b : blob) b = static_cast<uint8_t>(rng_());
      n.blobs.push_back(std::move(blob));
    }
    n.last = shape();
    return n;
  }

 private:
  bool coin() { return rng_() & 1; }
  size_t small(size_t n) { return static_cast<size_t>(rng_() % (n + 1)); }
  // Values spread over every varint width, boundaries included.
  uint64_t value() {
    static const uint64_t edges[] = {0, 250, 251, 65535, 65536, 0xFFFFFFFFull, 0x100000000ull, ~0ull};
    switch (rng_() % 4) {
      case 0: return edges[rng_() % 8];
      case 1: return rng_() % 251;
      case 2: return rng_() >> (rng_() % 64);
      default: return rng_();
    }
  }
  int64_t signed_value() { return static_cast<int64_t>(value()); }
  std::string text() {
    static const char* pieces[] = {"a", "Z", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", " ", ""};
    std::string s;
    for (size_t i = 0, k = small(6); i < k; ++i) s += pieces[rng_() % 7];
    return s;
  }
  Leaf leaf() {
    Leaf l;
    l.a = static_cast<uint16_t>(value());
    l.b = static_cast<uint32_t>(value());
    l.c = value();
    l.d = signed_value();
    l.e = static_cast<uint8_t>(rng_());
    l.f = coin();
    uint32_t fb = static_cast<uint32_t>(rng_());
    std::memcpy(&l.g, &fb, 4);  // any bit pattern, NaNs included
    uint64_t db = rng_();
    std::memcpy(&l.h, &db, 8);
    for (auto& b : l.uuid) b = static_cast<uint8_t>(rng_());
    l.s = text();
    l.color = static_cast<Color>(rng_() % 4);
    return l;
  }
  Shape shape() {
    switch (rng_() % 3) {
      case 0: return ShapeA{value()};
      case 1: return ShapeB{};
      default: {
        ShapeC c;
        c.name = text();
        for (size_t i = 0, k = small(4); i < k; ++i) c.ids.push_back(static_cast<uint32_t>(value()));
        return c;
      }
    }
  }

  std::mt19937_64 rng_;
};

// Floats may be NaN, so values are compared through their encodings, which
// carry every bit; the encoding must also be stable across a second pass.
TEST(RecordCodec, RandomNestedRoundTrips) {
  RandomRecords gen(0x5EED);
  for (int i = 0; i < 500; ++i) {
    SCOPED_TRACE(i);
    const Nested n = gen.nested();
    const Bytes once = rc::encode(n);
    auto back = rc::decode<Nested>(once);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(rc::encode(*back), once);
    EXPECT_EQ(back->shapes.size(), n.shapes.size());
    for (size_t k = 0; k < n.shapes.size(); ++k) EXPECT_EQ(back->shapes[k].index(), n.shapes[k].index());
    EXPECT_EQ(back->last.index(), n.last.index());
    EXPECT_EQ(back->maybe.has_value(), n.maybe.has_value());
    EXPECT_EQ(back->names, n.names);
    EXPECT_EQ(back->blobs, n.blobs);
  }
}

}  // namespace
}  // namespace zorbet
