// The interface's type recognition: slot 0 leads to the concrete codec and
// a prepared context is recognised by its own type only, so a codec can
// refuse another family's context.
#include "codec/vector_codec.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zorbet {
namespace {

// The context carries a copy of the query, so a distance can show which context was used.
struct ToyQuery : PreparedQuery {
  std::vector<float> values;
};
// An empty context of another type, standing for another codec family's.
struct OtherQuery : PreparedQuery {};

// Records are the raw f32 bytes; enough to exercise the slots.
class ToyCodec final : public VectorCodec {
 public:
  // Wraps this as a const ToyCodec pointer. The test expects codec_as to return that pointer for
  // ToyCodec and null for any other class.
  std::any as_any() const override { return this; }
  CodecFamily family() const override { return CodecFamily::QamLloydMax; }
  uint32_t dim() const override { return 2; }
  size_t record_len() const override { return 8; }
  Result<std::vector<uint64_t>> sign_sketch(ByteSpan) const override { return std::vector<uint64_t>{0}; }
  Result<Bytes> encode(std::span<const float> v) const override {
    // Copies the two floats' raw bytes, matching dim 2 and record_len 8. v must hold at least two
    // floats.
    const auto* p = reinterpret_cast<const uint8_t*>(v.data());
    return Bytes(p, p + 8);
  }
  Result<std::vector<float>> decode_lossy(ByteSpan) const override { return std::vector<float>(2); }
  Result<float> asymmetric_distance(std::span<const float>, ByteSpan, Metric) const override { return 0.0f; }
  Result<std::shared_ptr<const PreparedQuery>> prepare_query(std::span<const float> q) const override {
    auto ctx = std::make_shared<ToyQuery>();
    ctx->values.assign(q.begin(), q.end());
    return std::shared_ptr<const PreparedQuery>(std::move(ctx));
  }
  Result<float> asymmetric_distance_prepared(const PreparedQuery& ctx, ByteSpan, Metric) const override {
    // prepared_as yields null for a context of another type. That case becomes an Integrity error
    // instead of a wrong cast.
    const ToyQuery* q = prepared_as<ToyQuery>(ctx);
    if (q == nullptr) return Error::integrity("ToyCodec: expects ToyQuery ctx");
    // Echoing the first query value lets the test see its own context reached here.
    return q->values[0];
  }
};

// Every slot returns an empty or zero result; the class exists only to give a second codec type
// and context type.
class OtherCodec final : public VectorCodec {
 public:
  std::any as_any() const override { return this; }
  CodecFamily family() const override { return CodecFamily::Upq; }
  uint32_t dim() const override { return 2; }
  size_t record_len() const override { return 0; }
  Result<std::vector<uint64_t>> sign_sketch(ByteSpan) const override { return std::vector<uint64_t>{}; }
  Result<Bytes> encode(std::span<const float>) const override { return Bytes{}; }
  Result<std::vector<float>> decode_lossy(ByteSpan) const override { return std::vector<float>{}; }
  Result<float> asymmetric_distance(std::span<const float>, ByteSpan, Metric) const override { return 0.0f; }
  Result<std::shared_ptr<const PreparedQuery>> prepare_query(std::span<const float>) const override {
    return std::shared_ptr<const PreparedQuery>(std::make_shared<OtherQuery>());
  }
  Result<float> asymmetric_distance_prepared(const PreparedQuery&, ByteSpan, Metric) const override { return 0.0f; }
};

TEST(VectorCodecInterface, ConcreteCodecAndContextRecognisedByType) {
  const std::shared_ptr<const VectorCodec> toy = std::make_shared<ToyCodec>();
  const std::shared_ptr<const VectorCodec> other = std::make_shared<OtherCodec>();
  EXPECT_EQ(codec_as<ToyCodec>(*toy), toy.get());
  EXPECT_EQ(codec_as<OtherCodec>(*toy), nullptr);
  EXPECT_EQ(codec_as<OtherCodec>(*other), other.get());

  const float query[2] = {3.5f, 1.0f};
  // The float array converts to a span. value() unwraps the Result.
  const auto mine = toy->prepare_query(query).value();
  const auto foreign = other->prepare_query(query).value();
  const Bytes record(8, 0);
  // 3.5 is query[0] echoed from ToyQuery.
  EXPECT_EQ(toy->asymmetric_distance_prepared(*mine, record, Metric::Dot).value(), 3.5f);
  // OtherCodec's context reaching ToyCodec must be refused, not read.
  const auto refused = toy->asymmetric_distance_prepared(*foreign, record, Metric::Dot);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Integrity);
}

}  // namespace
}  // namespace zorbet
