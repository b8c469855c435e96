// The kinds of stored segment. Each has a u16 code, written in the segment
// header, and a registry index, written in the rows of the segment registry,
// which follows the order in which the kinds were declared rather than the
// codes: Metadata, code 25, came last and has index 26. kSegmentTypes is the
// one table of these facts; everything else about a kind is looked up there.
//
// Pure constants and lookups: no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "base/result.h"
#include "format/compact_record.h"

namespace zorbet {

enum class SegmentType : uint16_t {
  Payload = 1,
  FrameCatalog = 2,
  CollectionCatalog = 3,
  TextSpaceCatalog = 4,
  AnalyzerCatalog = 5,
  FieldSchemaCatalog = 6,
  RetrievalProfileCatalog = 7,
  EmbeddingSpaceCatalog = 8,
  CodecCatalog = 9,
  VectorCatalog = 10,
  FusionProfileCatalog = 12,
  TermDictionary = 16,
  Postings = 17,
  Positions = 18,
  DocStats = 19,
  TokenSet = 20,
  MinHashSignature = 21,
  ForwardIndex = 22,
  RawText = 23,
  RawTextDictionary = 24,
  Metadata = 25,
  VectorData = 32,
  CollectionFilter = 34,
  CodecParams = 35,
  TimeIndex = 48,
  SegmentRegistry = 254,
  Extension = 255,
};

struct SegmentTypeInfo {
  SegmentType type;
  const char* name;         // as messages print it
  uint32_t registry_index;  // the kind's index in segment registry rows
};

// Ascending by code. Positions, TokenSet, MinHashSignature, ForwardIndex,
// RawText, RawTextDictionary and Extension are reserved for later versions:
// read like any other kind, made by no writer of this one.
inline constexpr SegmentTypeInfo kSegmentTypes[] = {
    {SegmentType::Payload, "Payload", 0},
    {SegmentType::FrameCatalog, "FrameCatalog", 1},
    {SegmentType::CollectionCatalog, "CollectionCatalog", 2},
    {SegmentType::TextSpaceCatalog, "TextSpaceCatalog", 3},
    {SegmentType::AnalyzerCatalog, "AnalyzerCatalog", 4},
    {SegmentType::FieldSchemaCatalog, "FieldSchemaCatalog", 5},
    {SegmentType::RetrievalProfileCatalog, "RetrievalProfileCatalog", 6},
    {SegmentType::EmbeddingSpaceCatalog, "EmbeddingSpaceCatalog", 7},
    {SegmentType::CodecCatalog, "CodecCatalog", 8},
    {SegmentType::VectorCatalog, "VectorCatalog", 9},
    {SegmentType::FusionProfileCatalog, "FusionProfileCatalog", 10},
    {SegmentType::TermDictionary, "TermDictionary", 11},
    {SegmentType::Postings, "Postings", 12},
    {SegmentType::Positions, "Positions", 13},
    {SegmentType::DocStats, "DocStats", 14},
    {SegmentType::TokenSet, "TokenSet", 15},
    {SegmentType::MinHashSignature, "MinHashSignature", 16},
    {SegmentType::ForwardIndex, "ForwardIndex", 17},
    {SegmentType::RawText, "RawText", 18},
    {SegmentType::RawTextDictionary, "RawTextDictionary", 19},
    {SegmentType::Metadata, "Metadata", 26},
    {SegmentType::VectorData, "VectorData", 20},
    {SegmentType::CollectionFilter, "CollectionFilter", 21},
    {SegmentType::CodecParams, "CodecParams", 22},
    {SegmentType::TimeIndex, "TimeIndex", 23},
    {SegmentType::SegmentRegistry, "SegmentRegistry", 24},
    {SegmentType::Extension, "Extension", 25},
};

inline constexpr size_t kSegmentTypeCount = std::size(kSegmentTypes);

inline constexpr uint16_t segment_type_code(SegmentType t) { return static_cast<uint16_t>(t); }

// The table's row of a code, or null for a code no kind has.
constexpr const SegmentTypeInfo* find_segment_type(uint16_t code) {
  for (const SegmentTypeInfo& info : kSegmentTypes) {
    if (segment_type_code(info.type) == code) return &info;
  }
  return nullptr;
}

// The kind at a registry index below kSegmentTypeCount.
constexpr SegmentType segment_type_at_registry_index(uint32_t index) {
  for (const SegmentTypeInfo& info : kSegmentTypes) {
    if (info.registry_index == index) return info.type;
  }
  return SegmentType::Payload;  // not reached for an index below the count
}

namespace segment_type_detail {
// Codes strictly ascending and registry indexes exactly 0..count-1.
constexpr bool table_is_well_formed() {
  bool index_seen[kSegmentTypeCount] = {};
  for (size_t i = 0; i < kSegmentTypeCount; ++i) {
    const SegmentTypeInfo& info = kSegmentTypes[i];
    if (i > 0 && segment_type_code(kSegmentTypes[i - 1].type) >= segment_type_code(info.type)) return false;
    if (info.registry_index >= kSegmentTypeCount || index_seen[info.registry_index]) return false;
    index_seen[info.registry_index] = true;
  }
  return true;
}
}  // namespace segment_type_detail
static_assert(segment_type_detail::table_is_well_formed(),
              "kSegmentTypes: codes must ascend and registry indexes must be 0..count-1, each once");

// The kind of a code; a code no kind has is Format.
Result<SegmentType> segment_type_from_code(uint16_t code);
// The name messages print ("Payload", "SegmentRegistry", ...).
const char* segment_type_name(SegmentType t);
// Name of a known code, else the code as "0x000b"; for messages that name a
// type the caller asked for, which need not be a known one.
std::string segment_type_label(uint16_t code);
std::string segment_type_label(SegmentType t);

}  // namespace zorbet

// A segment type is stored in registry rows by its registry index.
template <>
struct zorbet::rc::EnumWire<zorbet::SegmentType> {
  static constexpr uint32_t count = static_cast<uint32_t>(zorbet::kSegmentTypeCount);
  static uint32_t to_index(zorbet::SegmentType v) {
    const zorbet::SegmentTypeInfo* info = zorbet::find_segment_type(zorbet::segment_type_code(v));
    return info != nullptr ? info->registry_index : count;  // count: not a declared kind, cannot happen
  }
  static zorbet::SegmentType from_index(uint32_t i) { return zorbet::segment_type_at_registry_index(i); }
};
