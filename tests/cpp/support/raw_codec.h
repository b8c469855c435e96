// A plain test codec behind the engine's codec seam: a record is the vector's
// f32 values, little-endian, so a decode gives the input back exactly, and
// its sketch is their sign bits. Its parameters ("RAW!", dimension u32)
// rebuild it at open through RawCodecDecoders.
// It refuses to encode a row whose first value is kRefusedValue, so a test
// can make an encode fail on a row of its choosing.
//
// Plain values; RawCodecDecoders installs its table for its own lifetime.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "file/vector/codec_cache.h"

namespace zorbet::test {

class RawCodec : public VectorCodec {
 public:
  static constexpr float kRefusedValue = 13.5f;

  RawCodec(CodecFamily family, uint32_t dim) : family_(family), dim_(dim) {}
  std::any as_any() const override { return this; }
  CodecFamily family() const override { return family_; }
  uint32_t dim() const override { return dim_; }
  size_t record_len() const override { return 4u * dim_; }
  // Bit i set when value i is not negative (-0.0 included).
  Result<std::vector<uint64_t>> sign_sketch(ByteSpan record) const override {
    if (record.size() != record_len()) return Error::format("RawCodec: wrong record length");
    std::vector<uint64_t> words((dim_ + 63) / 64, 0);
    for (uint32_t i = 0; i < dim_; ++i) {
      float v;
      std::memcpy(&v, record.data() + 4u * i, 4);
      if (v >= 0.0f) words[i / 64] |= uint64_t{1} << (i % 64);
    }
    return words;
  }
  Result<Bytes> encode(std::span<const float> v) const override {
    if (v.size() != dim_) return Error::format("RawCodec: wrong length");
    if (!v.empty() && v[0] == kRefusedValue) return Error::format("RawCodec: refused row");
    Bytes out(record_len());
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  }
  Result<std::vector<float>> decode_lossy(ByteSpan record) const override {
    if (record.size() != record_len()) return Error::format("RawCodec: wrong record length");
    std::vector<float> out(dim_);
    std::memcpy(out.data(), record.data(), record.size());
    return out;
  }
  Result<float> asymmetric_distance(std::span<const float>, ByteSpan, Metric) const override { return refused(); }
  Result<std::shared_ptr<const PreparedQuery>> prepare_query(std::span<const float>) const override {
    return refused();
  }
  Result<float> asymmetric_distance_prepared(const PreparedQuery&, ByteSpan, Metric) const override {
    return refused();
  }

 private:
  static Error refused() { return Error::unsupported("RawCodec: not for search"); }
  CodecFamily family_;
  uint32_t dim_;
};

struct RawCodecParams : CodecDefinition {
  uint32_t dim = 4;
  explicit RawCodecParams(uint32_t d) : dim(d) {}
  CodecFamily family() const override { return CodecFamily::QamLloydMax; }
  uint32_t dimension() const override { return dim; }
  Result<Bytes> encode() const override {
    Bytes out = {'R', 'A', 'W', '!'};
    put_le32(out, dim);
    return out;
  }
  Result<std::shared_ptr<const VectorCodec>> build() const override {
    return std::shared_ptr<const VectorCodec>(std::make_shared<RawCodec>(CodecFamily::QamLloydMax, dim));
  }
  static Result<std::shared_ptr<const CodecDefinition>> decode(ByteSpan body) {
    if (body.size() != 8 || body[0] != 'R' || body[1] != 'A' || body[2] != 'W' || body[3] != '!')
      return Error::format("RawCodecParams: not a raw body");
    return std::shared_ptr<const CodecDefinition>(std::make_shared<RawCodecParams>(load_le32(body.data() + 4)));
  }
};

class RawCodecDecoders {
 public:
  RawCodecDecoders() : scope_(table_) {}

 private:
  const CodecParamsDecoders table_{&RawCodecParams::decode, nullptr};
  ScopedCodecParamsDecoders scope_;
};

}  // namespace zorbet::test
