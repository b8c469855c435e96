// Descriptor rows of four catalog tables: collections, text spaces, analyzers
// and field schemas. Each row's fields are declared in wire order with
// ZORBET_RECORD, so the compact record codec writes and reads the body of its
// catalog record. Fields that no operation reads (the spares, the reserved
// references) are still carried unchanged: a row read from a file is written
// back byte for byte.
//
// Plain values; no locking or ownership beyond their own strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "format/compact_record.h"
#include "format/segment_ref.h"

namespace zorbet {

struct CollectionDesc {
  uint32_t id = 0;
  std::string name;
  int64_t created_at = 0;  // Unix seconds of the registration
  std::optional<uint32_t> spare_a;
  std::optional<uint32_t> spare_b;
  uint32_t flags = 0;  // bit 0: retired
  std::optional<MetadataRef> metadata;

  static constexpr uint32_t kRetiredFlag = 1;
  // Only live rows hold their name: a retired row never blocks a new one.
  bool is_live() const { return (flags & kRetiredFlag) == 0; }

  bool operator==(const CollectionDesc&) const = default;
  ZORBET_RECORD(id, name, created_at, spare_a, spare_b, flags, metadata)
};

struct TextSpaceDesc {
  uint32_t id = 0;
  std::string name;
  uint32_t analyzer_id = 0;
  uint32_t field_schema_id = 0;
  uint32_t default_profile_id = 0;  // a RetrievalProfileDesc
  uint32_t spare_a = 0;
  uint32_t spare_b = 0;

  bool operator==(const TextSpaceDesc&) const = default;
  ZORBET_RECORD(id, name, analyzer_id, field_schema_id, default_profile_id, spare_a, spare_b)
};

enum class NormalizationMode : uint8_t { None = 0, Nfc = 1, Nfkc = 2 };

// CharNgram and TokenShingle decode, but no analyzer can be built from them.
enum class Tokenizer : uint8_t { UnicodeWords = 0, Whitespace = 1, CharNgram = 2, TokenShingle = 3 };
const char* tokenizer_name(Tokenizer t);

enum class StemmerLanguage : uint8_t { None = 0, English = 1 };
enum class StopWordList : uint8_t { None = 0, English = 1 };
enum class AnalyzerLanguage : uint8_t { English = 0, Raw = 1 };

struct AnalyzerDesc {
  uint32_t id = 0;
  NormalizationMode normalization = NormalizationMode::None;
  bool lowercase = false;
  bool nfc_per_token = false;  // NFC again after lower-casing
  Tokenizer tokenizer = Tokenizer::UnicodeWords;
  StemmerLanguage stemmer = StemmerLanguage::None;
  std::optional<MetadataRef> metadata;
  bool raw_mode = false;
  StopWordList stop_words = StopWordList::None;
  bool strip_possessive = false;
  uint16_t min_token_len = 0;  // in code points; 0 keeps every length
  uint16_t max_token_len = 0;  // in code points; 0 is no upper limit
  uint8_t spare_byte = 0;
  std::optional<uint8_t> spare_opt_a;
  std::optional<uint8_t> spare_opt_b;
  AnalyzerLanguage language = AnalyzerLanguage::English;

  // The two analyzers the system defines for English and raw text spaces.
  static AnalyzerDesc english(uint32_t id);
  static AnalyzerDesc raw(uint32_t id);

  bool operator==(const AnalyzerDesc&) const = default;
  ZORBET_RECORD(id, normalization, lowercase, nfc_per_token, tokenizer, stemmer, metadata, raw_mode,
                stop_words, strip_possessive, min_token_len, max_token_len, spare_byte, spare_opt_a,
                spare_opt_b, language)
};

// A field kind: codes 0 to 3 carry nothing, code 4 carries a string. Nothing
// reads the kind; it is stored and carried unchanged.
template <int Code>
struct FieldKindCode {
  ZORBET_EMPTY_RECORD()
};
struct FieldKindNamed {
  std::string name;
  bool operator==(const FieldKindNamed&) const = default;
  ZORBET_RECORD(name)
};
using FieldKind =
    std::variant<FieldKindCode<0>, FieldKindCode<1>, FieldKindCode<2>, FieldKindCode<3>, FieldKindNamed>;

struct FieldDesc {
  uint16_t field_id = 0;
  std::string name;
  FieldKind kind;
  bool flag_1 = false;
  bool flag_2 = false;
  bool flag_3 = false;
  float weight = 0.0f;

  bool operator==(const FieldDesc&) const = default;
  ZORBET_RECORD(field_id, name, kind, flag_1, flag_2, flag_3, weight)
};

struct FieldSchemaDesc {
  uint32_t id = 0;
  std::vector<FieldDesc> fields;

  // The schema the system defines for each text space: one field "body".
  static FieldSchemaDesc single_body(uint32_t id);

  bool operator==(const FieldSchemaDesc&) const = default;
  ZORBET_RECORD(id, fields)
};

}  // namespace zorbet

ZORBET_ENUM_WIRE(zorbet::NormalizationMode, 3);
ZORBET_ENUM_WIRE(zorbet::Tokenizer, 4);
ZORBET_ENUM_WIRE(zorbet::StemmerLanguage, 2);
ZORBET_ENUM_WIRE(zorbet::StopWordList, 2);
ZORBET_ENUM_WIRE(zorbet::AnalyzerLanguage, 2);
