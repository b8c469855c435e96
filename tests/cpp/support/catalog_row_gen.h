// Seeded random catalog rows for round-trip and model tests. Integers are
// drawn across every varint width, strings include multi-byte UTF-8, and
// optional fields are present about half the time.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "format/catalog_records.h"
#include "format/frame_catalog_segment.h"
#include "format/profile_records.h"
#include "format/vector_records.h"

namespace zorbet::test {

// Every draw comes from the one engine seeded here, so a seed replays the same rows only while the
// calls come in the same order; the builders below use braced initializers, which evaluate their
// draws left to right and so keep that order fixed.
class RowGen {
 public:
  explicit RowGen(uint64_t seed) : rng_(seed) {}

  // n must be at least 1; the result is uniform over 0 to n-1.
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 1; }

  // A value of any varint width, with the edges of each width likely.
  uint64_t u64() {
    // Six equally likely branches: up to 250, 251 to 65535, 65536 to 0xFFFFFFFF, any 64-bit value,
    // an entry of the edge table that sits on either side of each width boundary, or a small value
    // under 8.
    switch (below(6)) {
      case 0: return below(251);
      case 1: return 251 + below(65536 - 251);
      case 2: return 65536 + below(0xFFFFFFFFull - 65536 + 1);
      case 3: return rng_();
      case 4: {
        static constexpr uint64_t kEdges[] = {0, 250, 251, 65535, 65536, 0xFFFFFFFFull, 0x100000000ull,
                                              UINT64_MAX};
        return kEdges[below(8)];
      }
      default: return below(8);
    }
  }
  // Half the time only the low 16 bits are kept, so UINT64_MAX gives 0xFFFFFFFF or 0xFFFF.
  uint32_t u32() { return static_cast<uint32_t>(u64() & (coin() ? 0xFFFFFFFFull : 0xFFFFull)); }
  uint16_t u16() { return static_cast<uint16_t>(u64()); }
  uint8_t u8() { return static_cast<uint8_t>(rng_()); }
  // The sign flips on a coin after the cast, so UINT64_MAX becomes -1 and may turn into 1.
  int64_t i64() { return static_cast<int64_t>(u64()) * (coin() ? -1 : 1); }
  float f32() { return std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng_); }

  std::string str() {
    static const char* kPieces[] = {"a", "Z", "body", " ", "\xC3\xA9", "\xE2\x80\x99", "\xF0\x9F\x98\x80", "~"};
    std::string s;
    // Half the strings take 0 to 3 pieces and half take 0 to 299, so about one in eight is empty.
    size_t n = below(coin() ? 4 : 300);
    for (size_t i = 0; i < n; ++i) s += kPieces[below(8)];
    return s;
  }

  template <class E>
  E enm(uint32_t count) {
    // Yields only the values 0 to count-1 of the enum's underlying type.
    return static_cast<E>(below(count));
  }

  template <class T, class F>
  std::optional<T> opt(F make) {
    // make runs only when the coin lands on present, so an absent field consumes fewer draws than
    // a present one.
    if (coin()) return make();
    return std::nullopt;
  }

  // Each byte takes the low 8 bits of its own engine draw.
  Digest32 digest() {
    Digest32 d;
    for (auto& b : d) b = u8();
    return d;
  }
  SegmentRef segment_ref() { return SegmentRef{u64(), u64(), u64(), digest()}; }
  MetadataRef metadata_ref() { return MetadataRef{u64(), u64(), u64(), digest()}; }
  PayloadRef payload_ref() { return PayloadRef{u64(), u64(), u64()}; }

  CollectionDesc collection() {
    return CollectionDesc{u32(), str(), i64(), opt<uint32_t>([&] { return u32(); }),
                          opt<uint32_t>([&] { return u32(); }), u32(),
                          opt<MetadataRef>([&] { return metadata_ref(); })};
  }
  TextSpaceDesc text_space() { return TextSpaceDesc{u32(), str(), u32(), u32(), u32(), u32(), u32()}; }
  AnalyzerDesc analyzer() {
    AnalyzerDesc a;
    a.id = u32();
    a.normalization = enm<NormalizationMode>(3);
    a.lowercase = coin();
    a.nfc_per_token = coin();
    a.tokenizer = enm<Tokenizer>(4);
    a.stemmer = enm<StemmerLanguage>(2);
    a.metadata = opt<MetadataRef>([&] { return metadata_ref(); });
    a.raw_mode = coin();
    a.stop_words = enm<StopWordList>(2);
    a.strip_possessive = coin();
    a.min_token_len = u16();
    a.max_token_len = u16();
    a.spare_byte = u8();
    a.spare_opt_a = opt<uint8_t>([&] { return u8(); });
    a.spare_opt_b = opt<uint8_t>([&] { return u8(); });
    a.language = enm<AnalyzerLanguage>(2);
    return a;
  }
  FieldKind field_kind() {
    switch (below(5)) {
      // One kind in five is the named form, which carries a random string.
      case 0: return FieldKindCode<0>{};
      case 1: return FieldKindCode<1>{};
      case 2: return FieldKindCode<2>{};
      case 3: return FieldKindCode<3>{};
      default: return FieldKindNamed{str()};
    }
  }
  FieldSchemaDesc field_schema() {
    FieldSchemaDesc s;
    s.id = u32();
    size_t n = below(5);
    // Zero to four fields are made; their u16 ids are drawn independently, so a schema may repeat
    // an id.
    for (size_t i = 0; i < n; ++i)
      s.fields.push_back(FieldDesc{u16(), str(), field_kind(), coin(), coin(), coin(), f32()});
    return s;
  }
  ProfileParams profile_params() {
    switch (below(4)) {
      case 0: return Bm25Params{f32(), f32(), SpareCode::Zero};
      case 1: return TfidfParams{enm<TfMode>(2), SpareCode::Zero, enm<CosineNorm>(2)};
      case 2: return JaccardExactParams{enm<TokenSource>(2)};
      default: return JaccardWeightedParams{enm<SpareFlagCode>(2), enm<SpareFlagCode>(2)};
    }
  }
  // The type is drawn apart from the params: a mismatch must still carry.
  RetrievalProfileDesc retrieval_profile() {
    return RetrievalProfileDesc{u32(), enm<ProfileType>(4), profile_params()};
  }
  FusionProfileDesc fusion_profile() {
    FusionKind kind;
    switch (below(4)) {
      case 0: kind = FusionKindCode<0>{}; break;
      case 1: kind = FusionKindCode<1>{}; break;
      case 2: kind = FusionKindCode<2>{}; break;
      // One fusion kind in four is the open value form with an arbitrary u32.
      default: kind = FusionKindValue{u32()}; break;
    }
    return FusionProfileDesc{u32(), f32(), f32(), f32(), f32(), kind};
  }
  EmbeddingSpaceDesc embedding_space() {
    // The dtype is drawn from 1 to 5, so 0 never appears, while the metric takes only 0 to 2.
    return EmbeddingSpaceDesc{u32(),
                              str(),
                              str(),
                              u32(),
                              enm<Metric>(3),
                              coin(),
                              static_cast<Dtype>(1 + below(5)),
                              opt<uint32_t>([&] { return u32(); }),
                              opt<uint32_t>([&] { return u32(); }),
                              u32()};
  }
  CodecDesc codec() { return CodecDesc{u32(), enm<CodecFamily>(3), u16(), segment_ref(), digest()}; }
  VectorCatalogEntry vector() {
    return VectorCatalogEntry{u64(), u64(), u32(), u32(), u64(), u32(), enm<VectorStatus>(2)};
  }
  FrameDesc frame(uint64_t frame_id) {
    FrameDesc f;
    f.frame_id = frame_id;
    f.collection_id = u32();
    f.role = enm<FrameRole>(3);
    f.created_at = i64();
    f.updated_at = i64();
    f.metadata_ref = opt<MetadataRef>([&] { return metadata_ref(); });
    // The reserved fields are rare in real rows; here they appear often
    // enough to exercise the side storage.
    f.reserved_ref_1 = below(4) == 0 ? std::optional(metadata_ref()) : std::nullopt;
    f.payload_ref = opt<PayloadRef>([&] { return payload_ref(); });
    f.payload_encoding = enm<PayloadEncoding>(3);
    // Each reserved field is present about one row in four, against one in two for the opt fields,
    // and metadata_ref or u32 runs only when it is present.
    f.reserved_ref_2 = below(4) == 0 ? std::optional(metadata_ref()) : std::nullopt;
    f.parent_frame_id = opt<uint64_t>([&] { return u64(); });
    f.reserved_u32_1 = below(4) == 0 ? std::optional(u32()) : std::nullopt;
    f.reserved_u32_2 = below(4) == 0 ? std::optional(u32()) : std::nullopt;
    f.reserved_ref_3 = below(4) == 0 ? std::optional(metadata_ref()) : std::nullopt;
    f.status = enm<FrameStatus>(2);
    return f;
  }

 private:
  // This is the sole source of randomness; RowGen holds no other state.
  std::mt19937_64 rng_;
};

}  // namespace zorbet::test
