// Descriptor rows of the vector side of the catalog: embedding spaces (one
// per vector space), codecs (one per calibrated codec; the parameters sit in
// a CodecParams segment of their own) and vectors (one per stored vector,
// pointing at its record in a VectorData segment). Fields are declared in
// wire order with ZORBET_RECORD.
//
// Enumerations are written as their variant index; for Dtype the index is the
// code minus one (the code selects a bit of the contract's allowed dtypes).
//
// Plain values; no locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/blake3/blake3.h"
#include "format/compact_record.h"
#include "base/result.h"
#include "format/segment_ref.h"

namespace zorbet {

enum class Metric : uint8_t { Cosine = 0, Dot = 1, L2 = 2 };
// "Cosine", "Dot", "L2".
const char* metric_name(Metric m);

// The code in memory; the wire index is code - 1.
enum class Dtype : uint8_t { F32 = 1, F16 = 2, BF16 = 3, F8E4M3 = 4, F8E5M2 = 5 };
// "F32", "F16", "BF16", "F8E4M3", "F8E5M2": the names messages use.
const char* dtype_name(Dtype d);
// The 8-bit types have no primary codec.
inline bool dtype_is_8bit(Dtype d) { return d == Dtype::F8E4M3 || d == Dtype::F8E5M2; }
// Bit of the create contract's allowed-dtypes mask that admits the type.
inline uint32_t dtype_contract_bit(Dtype d) { return 1u << (static_cast<uint32_t>(d) - 1); }

// Int4PcaZero is a removed family: it decodes, but is never registered and
// its parameters are refused (Unsupported).
enum class CodecFamily : uint8_t { Int4PcaZero = 0, QamLloydMax = 1, Upq = 2 };

enum class VectorStatus : uint8_t { Active = 0, Deleted = 1 };

struct EmbeddingSpaceDesc {
  uint32_t id = 0;
  std::string producer;  // "zorbet-db" for the spaces the database layer owns
  std::string name;
  uint32_t dim = 0;
  Metric metric = Metric::Cosine;
  bool normalized = false;  // stored and carried; nothing acts on it
  Dtype dtype = Dtype::F32;
  std::optional<uint32_t> primary_codec_id;    // absent exactly for the 8-bit types
  std::optional<uint32_t> secondary_codec_id;  // never written present, kept if read
  uint32_t reserved = 0;

  bool operator==(const EmbeddingSpaceDesc&) const = default;
  ZORBET_RECORD(id, producer, name, dim, metric, normalized, dtype, primary_codec_id,
                secondary_codec_id, reserved)
};

struct CodecDesc {
  uint32_t id = 0;
  CodecFamily family = CodecFamily::QamLloydMax;
  uint16_t params_version = 1;
  SegmentRef params_ref;  // the CodecParams segment; length includes the header
  Digest32 digest{};      // see codec_params_digest; written, never used

  // The params-reference rule, applied at registration and before the open
  // reads a codec's parameters (decoding does not apply it): a zero length,
  // then an all-zero checksum, are Format errors.
  Status check_params_ref() const;

  bool operator==(const CodecDesc&) const = default;
  ZORBET_RECORD(id, family, params_version, params_ref, digest)
};

// BLAKE3 over the family code (u32 LE), the params version (u16 LE) and the
// encoded parameter bytes: the digest a codec row carries.
Digest32 codec_params_digest(CodecFamily family, uint16_t params_version, ByteSpan params);

struct VectorCatalogEntry {
  uint64_t vector_id = 0;
  uint64_t frame_id = 0;
  uint32_t collection_id = 0;  // the frame's collection at the time of the put
  uint32_t embedding_space_id = 0;
  uint64_t segment_id = 0;  // the VectorData segment, assigned when staged
  uint32_t ordinal = 0;     // position of the record in that segment
  VectorStatus status = VectorStatus::Active;

  bool operator==(const VectorCatalogEntry&) const = default;
  ZORBET_RECORD(vector_id, frame_id, collection_id, embedding_space_id, segment_id, ordinal, status)
};

}  // namespace zorbet

ZORBET_ENUM_WIRE(zorbet::Metric, 3);
ZORBET_ENUM_WIRE(zorbet::CodecFamily, 3);
ZORBET_ENUM_WIRE(zorbet::VectorStatus, 2);

template <>
struct zorbet::rc::EnumWire<zorbet::Dtype> {
  static constexpr uint32_t count = 5;
  static uint32_t to_index(zorbet::Dtype v) { return static_cast<uint32_t>(v) - 1; }
  static zorbet::Dtype from_index(uint32_t i) { return static_cast<zorbet::Dtype>(i + 1); }
};
