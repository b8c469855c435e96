// A fake vector codec behind the engine's codec seam (CodecDefinition), for
// tests of codec registration and of the codec cache an open builds.
//
// FakeCodecParams encode to "FAKE", a build-fails byte, the dimension (u32
// LE) and free bytes; the decoders of FakeCodecDecoders read that back for
// either family. An encode can be made to fail with a given error, and a
// build through a flag that survives the round trip, so an open meets the
// same failure as the registration did.
//
// Plain values; FakeCodecDecoders installs its table for its own lifetime
// (one at a time, see ScopedCodecParamsDecoders).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "file/vector/codec_cache.h"

namespace zorbet::test {

// Knows its family and dimension; every coding operation is refused.
class FakeCodec : public VectorCodec {
 public:
  FakeCodec(CodecFamily family, uint32_t dim) : family_(family), dim_(dim) {}
  std::any as_any() const override { return this; }
  CodecFamily family() const override { return family_; }
  uint32_t dim() const override { return dim_; }
  size_t record_len() const override { return 0; }
  Result<std::vector<uint64_t>> sign_sketch(ByteSpan) const override { return refused(); }
  Result<Bytes> encode(std::span<const float>) const override { return refused(); }
  Result<std::vector<float>> decode_lossy(ByteSpan) const override { return refused(); }
  Result<float> asymmetric_distance(std::span<const float>, ByteSpan, Metric) const override { return refused(); }
  Result<std::shared_ptr<const PreparedQuery>> prepare_query(std::span<const float>) const override {
    return refused();
  }
  Result<float> asymmetric_distance_prepared(const PreparedQuery&, ByteSpan, Metric) const override {
    return refused();
  }

 private:
  static Error refused() { return Error::unsupported("FakeCodec: no coding"); }

  CodecFamily family_;
  uint32_t dim_;
};

struct FakeCodecParams : CodecDefinition {
  CodecFamily fam = CodecFamily::QamLloydMax;
  uint32_t dim = 8;
  Bytes extra;  // free bytes after the fixed fields
  std::optional<Error> encode_error;
  bool build_fails = false;

  FakeCodecParams() = default;
  FakeCodecParams(CodecFamily f, uint32_t d, Bytes more = {}) : fam(f), dim(d), extra(std::move(more)) {}

  static constexpr const char* kBuildFailure = "FakeCodec: build refused";

  CodecFamily family() const override { return fam; }
  uint32_t dimension() const override { return dim; }
  Result<Bytes> encode() const override {
    if (encode_error) return *encode_error;
    Bytes out = {'F', 'A', 'K', 'E', static_cast<uint8_t>(build_fails ? 1 : 0)};
    put_le32(out, dim);
    put_bytes(out, extra);
    return out;
  }
  Result<std::shared_ptr<const VectorCodec>> build() const override {
    if (build_fails) return Error::format(kBuildFailure);
    return std::shared_ptr<const VectorCodec>(std::make_shared<FakeCodec>(fam, dim));
  }

  template <CodecFamily F>
  static Result<std::shared_ptr<const CodecDefinition>> decode(ByteSpan body) {
    if (body.size() < 9 || body[0] != 'F' || body[1] != 'A' || body[2] != 'K' || body[3] != 'E')
      return Error::format("FakeCodecParams: not a fake body");
    auto p = std::make_shared<FakeCodecParams>(F, load_le32(body.data() + 5), Bytes(body.begin() + 9, body.end()));
    p->build_fails = body[4] != 0;
    return std::shared_ptr<const CodecDefinition>(std::move(p));
  }
};

// Installs the fake decoders for both families while it lives.
class FakeCodecDecoders {
 public:
  FakeCodecDecoders() : scope_(table_) {}

 private:
  const CodecParamsDecoders table_{&FakeCodecParams::decode<CodecFamily::QamLloydMax>,
                                   &FakeCodecParams::decode<CodecFamily::Upq>};
  ScopedCodecParamsDecoders scope_;
};

}  // namespace zorbet::test
