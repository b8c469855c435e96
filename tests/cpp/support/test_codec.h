// A test vector codec behind the engine's codec seam (CodecDefinition), in
// one of two modes:
//   - Refusing knows its family and dimension and refuses every coding
//     operation: for tests of codec registration and of the codec cache an
//     open builds. Its parameters ("FAKE", a build-fails byte, the dimension
//     (u32 LE) and free bytes) can be made to fail their encode with a given
//     error, and their build through the flag, which survives the round trip,
//     so an open meets the same failure as the registration did.
//   - Raw stores a vector as its f32 values, little-endian, so a decode gives
//     the input back exactly, and sketches it by their sign bits; its
//     parameters are "RAW!" and the dimension. It refuses to encode a row
//     whose first value is kRefusedValue, so a test can make an encode fail
//     on a row of its choosing.
// The decoders TestCodecDecoders installs read either form back, for either
// family.
//
// Plain values; TestCodecDecoders installs its table for its own lifetime
// (one at a time, see ScopedCodecParamsDecoders).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "file/vector/codec_cache.h"

namespace zorbet::test {

enum class TestCodecMode { Refusing, Raw };

class TestCodec : public VectorCodec {
 public:
  static constexpr float kRefusedValue = 13.5f;

  TestCodec(TestCodecMode mode, CodecFamily family, uint32_t dim) : mode_(mode), family_(family), dim_(dim) {}
  // A Raw codec of the QAM family.
  static TestCodec raw(uint32_t dim) { return TestCodec(TestCodecMode::Raw, CodecFamily::QamLloydMax, dim); }

  std::any as_any() const override { return this; }
  CodecFamily family() const override { return family_; }
  uint32_t dim() const override { return dim_; }
  size_t record_len() const override { return mode_ == TestCodecMode::Raw ? 4u * dim_ : 0; }
  // Bit i set when value i is not negative (-0.0 included).
  Result<std::vector<uint64_t>> sign_sketch(ByteSpan record) const override {
    if (mode_ != TestCodecMode::Raw) return no_coding();
    if (record.size() != record_len()) return Error::format("TestCodec: wrong record length");
    std::vector<uint64_t> words((dim_ + 63) / 64, 0);
    for (uint32_t i = 0; i < dim_; ++i) {
      float v;
      std::memcpy(&v, record.data() + 4u * i, 4);
      if (v >= 0.0f) words[i / 64] |= uint64_t{1} << (i % 64);
    }
    return words;
  }
  Result<Bytes> encode(std::span<const float> v) const override {
    if (mode_ != TestCodecMode::Raw) return no_coding();
    if (v.size() != dim_) return Error::format("TestCodec: wrong length");
    if (!v.empty() && v[0] == kRefusedValue) return Error::format("TestCodec: refused row");
    Bytes out(record_len());
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  }
  Result<std::vector<float>> decode_lossy(ByteSpan record) const override {
    if (mode_ != TestCodecMode::Raw) return no_coding();
    if (record.size() != record_len()) return Error::format("TestCodec: wrong record length");
    std::vector<float> out(dim_);
    std::memcpy(out.data(), record.data(), record.size());
    return out;
  }
  Result<float> asymmetric_distance(std::span<const float>, ByteSpan, Metric) const override { return no_search(); }
  Result<std::shared_ptr<const PreparedQuery>> prepare_query(std::span<const float>) const override {
    return no_search();
  }
  Result<float> asymmetric_distance_prepared(const PreparedQuery&, ByteSpan, Metric) const override {
    return no_search();
  }

 private:
  static Error no_coding() { return Error::unsupported("TestCodec: no coding"); }
  Error no_search() const {
    return mode_ == TestCodecMode::Raw ? Error::unsupported("TestCodec: not for search") : no_coding();
  }

  TestCodecMode mode_;
  CodecFamily family_;
  uint32_t dim_;
};

struct TestCodecParams : CodecDefinition {
  TestCodecMode mode = TestCodecMode::Refusing;
  CodecFamily fam = CodecFamily::QamLloydMax;
  uint32_t dim = 8;
  Bytes extra;  // Refusing: free bytes after the fixed fields
  std::optional<Error> encode_error;
  bool build_fails = false;

  TestCodecParams() = default;
  // Refusing parameters.
  TestCodecParams(CodecFamily f, uint32_t d, Bytes more = {}) : fam(f), dim(d), extra(std::move(more)) {}
  // Raw parameters of the QAM family.
  static TestCodecParams raw(uint32_t d) {
    TestCodecParams p(CodecFamily::QamLloydMax, d);
    p.mode = TestCodecMode::Raw;
    return p;
  }

  static constexpr const char* kBuildFailure = "TestCodec: build refused";

  CodecFamily family() const override { return fam; }
  uint32_t dimension() const override { return dim; }
  Result<Bytes> encode() const override {
    if (encode_error) return *encode_error;
    Bytes out;
    if (mode == TestCodecMode::Raw) {
      out = {'R', 'A', 'W', '!'};
    } else {
      out = {'F', 'A', 'K', 'E', static_cast<uint8_t>(build_fails ? 1 : 0)};
    }
    put_le32(out, dim);
    put_bytes(out, extra);
    return out;
  }
  Result<std::shared_ptr<const VectorCodec>> build() const override {
    if (build_fails) return Error::format(kBuildFailure);
    return std::shared_ptr<const VectorCodec>(std::make_shared<TestCodec>(mode, fam, dim));
  }

  template <CodecFamily F>
  static Result<std::shared_ptr<const CodecDefinition>> decode(ByteSpan body) {
    auto starts = [&](const char* magic) { return body.size() >= 4 && std::memcmp(body.data(), magic, 4) == 0; };
    if (starts("RAW!") && body.size() == 8) {
      auto p = std::make_shared<TestCodecParams>(raw(load_le32(body.data() + 4)));
      p->fam = F;
      return std::shared_ptr<const CodecDefinition>(std::move(p));
    }
    if (!starts("FAKE") || body.size() < 9) return Error::format("TestCodecParams: not a test codec body");
    auto p = std::make_shared<TestCodecParams>(F, load_le32(body.data() + 5), Bytes(body.begin() + 9, body.end()));
    p->build_fails = body[4] != 0;
    return std::shared_ptr<const CodecDefinition>(std::move(p));
  }
};

// Installs the test decoders for both families while it lives.
class TestCodecDecoders {
 public:
  TestCodecDecoders() : scope_(table_) {}

 private:
  const CodecParamsDecoders table_{&TestCodecParams::decode<CodecFamily::QamLloydMax>,
                                   &TestCodecParams::decode<CodecFamily::Upq>};
  ScopedCodecParamsDecoders scope_;
};

}  // namespace zorbet::test
