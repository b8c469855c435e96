// The schema document of one collection: what is persisted of its
// declaration, so that a reopened store can use the collection without a
// new declaration and can compare a re-declaration with it.
//
// Six structures. A SchemaDoc holds the version and one FieldDoc per field,
// in schema order. A field's "spec" is kept as a plain JSON value (null when
// absent): the parse never reads it as a spec; TextSpecDoc::decode and
// VectorSpecDoc::decode do, on request, and answer nothing when it does not
// match. Of a calibration "now" only the mode is kept, never its rows; of a
// prebuilt codec its CodecParams body as lowercase hex.
//
// The text form and the parser are in schema_doc_text.h. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "db/schema.h"

namespace zorbet::db {

inline constexpr uint32_t kSchemaDocVersion = 1;

struct FieldDoc {
  std::string name;
  // "text" or "vector" as written; any string as read.
  std::string kind;
  // The automatic space of an inline field, the shared space of a bound one.
  std::string space;
  // The field's options, stored under the key "spec": a TextSpecDoc or
  // VectorSpecDoc for an inline field; null for a bound one (and when the
  // key is absent).
  nlohmann::json options;

  bool operator==(const FieldDoc&) const = default;
};

struct SchemaDoc {
  uint32_t zorbet_schema = kSchemaDocVersion;
  std::vector<FieldDoc> fields;

  bool operator==(const SchemaDoc&) const = default;
};

struct TextSpecDoc {
  // "english" or "raw" as written; any string as read.
  std::string lang;

  // The field's spec read as a TextSpecDoc; nothing when it has none or it
  // does not match.
  static std::optional<TextSpecDoc> decode(const FieldDoc& field);
  nlohmann::json to_json() const;

  bool operator==(const TextSpecDoc&) const = default;
};

// Tagged by "family".
struct CodecDoc {
  struct Qam {
    uint8_t amp_bits = 0;
    uint8_t phase_bits = 0;
    bool operator==(const Qam&) const = default;
  };
  struct Upq {
    uint32_t cells = 0;
    // "empirical" or "rayleigh" as written.
    std::string design;
    bool operator==(const Upq&) const = default;
  };
  struct Prebuilt {
    // "qam_lloyd_max" or "upq" as written.
    std::string params_family;
    // The CodecParams body, two lowercase hex digits a byte as written.
    std::string params_hex;
    bool operator==(const Prebuilt&) const = default;
  };

  std::variant<Qam, Upq, Prebuilt> choice;

  bool operator==(const CodecDoc&) const = default;
};

// Tagged by "mode".
struct CalibrateDoc {
  struct Auto {
    // As declared: 0 stays 0.
    uint64_t sample = 0;
    bool operator==(const Auto&) const = default;
  };
  struct Now {
    bool operator==(const Now&) const = default;
  };

  std::variant<Auto, Now> choice;

  bool operator==(const CalibrateDoc&) const = default;
};

struct VectorSpecDoc {
  uint32_t dim = 0;
  // "cosine", "dot" or "l2" as written; any string as read.
  std::string metric;
  CodecDoc codec;
  // Written for a prebuilt codec too, which does not use it.
  CalibrateDoc calibrate;

  // The field's spec read as a VectorSpecDoc; nothing when it has none or
  // it does not match.
  static std::optional<VectorSpecDoc> decode(const FieldDoc& field);
  nlohmann::json to_json() const;

  bool operator==(const VectorSpecDoc&) const = default;
};

// The document of `collection` with these fields; inline fields name their
// automatic spaces after `collection` (a partitioned collection passes its
// base name, so every partition names the same spaces). Fails only when a
// prebuilt codec's parameters do not encode: that Format error, unchanged.
// Nothing of a binding's configured option is written.
Result<SchemaDoc> schema_to_docs(std::string_view collection, std::span<const Field> fields);

// The spellings a document uses.
const char* metric_doc_name(Metric metric);
const char* lang_doc_name(Lang lang);
const char* upq_design_doc_name(UpqDesignSource design);
const char* codec_family_doc_name(CodecFamily family);

}  // namespace zorbet::db
