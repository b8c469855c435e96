// Descriptor rows of the two scoring-settings tables: retrieval profiles (a
// text scorer and its parameters; every text space names one as its default)
// and fusion profiles (stored and carried only; nothing creates or reads
// them). Fields are declared in wire order with ZORBET_RECORD.
//
// The small codes inside the parameters are enumerations, not booleans: on
// the wire they are variant indices, and a bad value is Serde as a bad variant
// index rather than as a bad boolean.
//
// Plain values; no locking.
#pragma once

#include <cstdint>
#include <variant>

#include "format/compact_record.h"

namespace zorbet {

enum class ProfileType : uint8_t { Bm25 = 0, Tfidf = 1, JaccardExact = 2, JaccardWeighted = 3 };
// "Bm25", "Tfidf", "JaccardExact", "JaccardWeighted": the names messages use.
const char* profile_type_name(ProfileType t);

// A one-valued code that no scorer reads; always 0.
enum class SpareCode : uint8_t { Zero = 0 };
// A two-valued code that no scorer reads.
enum class SpareFlagCode : uint8_t { Zero = 0, One = 1 };

// Raw: a term's weight is its frequency; Log: 1 + ln(frequency).
enum class TfMode : uint8_t { Raw = 0, Log = 1 };
enum class CosineNorm : uint8_t { Off = 0, On = 1 };
// Shingles needs a token-set index this version does not build.
enum class TokenSource : uint8_t { Tokens = 0, Shingles = 1 };

struct Bm25Params {
  float k1 = 1.2f;
  float b = 0.75f;
  SpareCode spare_code = SpareCode::Zero;
  bool operator==(const Bm25Params&) const = default;
  ZORBET_RECORD(k1, b, spare_code)
};

struct TfidfParams {
  TfMode tf_mode = TfMode::Raw;
  SpareCode spare_code = SpareCode::Zero;
  CosineNorm cosine = CosineNorm::Off;
  bool operator==(const TfidfParams&) const = default;
  ZORBET_RECORD(tf_mode, spare_code, cosine)
};

struct JaccardExactParams {
  TokenSource token_source = TokenSource::Tokens;
  bool operator==(const JaccardExactParams&) const = default;
  ZORBET_RECORD(token_source)
};

struct JaccardWeightedParams {
  SpareFlagCode code_a = SpareFlagCode::Zero;
  SpareFlagCode code_b = SpareFlagCode::Zero;
  bool operator==(const JaccardWeightedParams&) const = default;
  ZORBET_RECORD(code_a, code_b)
};

// The alternative's position is its wire index and matches ProfileType.
using ProfileParams = std::variant<Bm25Params, TfidfParams, JaccardExactParams, JaccardWeightedParams>;

struct RetrievalProfileDesc {
  uint32_t id = 0;
  ProfileType profile_type = ProfileType::Bm25;
  // Decoding does not compare the variant with profile_type; a query through
  // a profile whose two disagree is refused.
  ProfileParams params;

  // True when params holds the variant of profile_type.
  bool params_match_type() const { return params.index() == static_cast<size_t>(profile_type); }

  // The profile registered for every text space the system defines.
  static RetrievalProfileDesc default_bm25(uint32_t id);

  bool operator==(const RetrievalProfileDesc&) const = default;
  ZORBET_RECORD(id, profile_type, params)
};

// A fusion profile's kind: codes 0 to 2 carry nothing, code 3 carries a u32.
template <int Code>
struct FusionKindCode {
  ZORBET_EMPTY_RECORD()
};
struct FusionKindValue {
  uint32_t value = 0;
  bool operator==(const FusionKindValue&) const = default;
  ZORBET_RECORD(value)
};
using FusionKind = std::variant<FusionKindCode<0>, FusionKindCode<1>, FusionKindCode<2>, FusionKindValue>;

struct FusionProfileDesc {
  uint32_t id = 0;
  float param_1 = 0.0f;
  float param_2 = 0.0f;
  float param_3 = 0.0f;
  float param_4 = 0.0f;
  FusionKind kind;

  bool operator==(const FusionProfileDesc&) const = default;
  ZORBET_RECORD(id, param_1, param_2, param_3, param_4, kind)
};

}  // namespace zorbet

ZORBET_ENUM_WIRE(zorbet::ProfileType, 4);
ZORBET_ENUM_WIRE(zorbet::SpareCode, 1);
ZORBET_ENUM_WIRE(zorbet::SpareFlagCode, 2);
ZORBET_ENUM_WIRE(zorbet::TfMode, 2);
ZORBET_ENUM_WIRE(zorbet::CosineNorm, 2);
ZORBET_ENUM_WIRE(zorbet::TokenSource, 2);
