/*
 * Turns a collection's declared fields into SchemaDoc values, and reads the "spec" JSON kept in a
 * FieldDoc back into a TextSpecDoc or VectorSpecDoc. schema_to_docs walks the fields in order. An
 * inline field gets an automatic space and a spec built by the to_json methods; a bound field gets
 * only its space name, and its options stay null. The decode methods go the other way on request:
 * Parts lets each structure be an object keyed by name or an array in table order, and tag_of
 * picks the codec family or calibration mode. Any mismatch gives nothing rather than an error.
 */
#include "db/schema_doc.h"

#include <limits>
#include <utility>

#include "base/uuid.h"
#include "db/space.h"

namespace zorbet::db {

namespace {

using Json = nlohmann::json;

// An unsigned integer no wider than `max`. The reader stores every
// non-negative integer as unsigned.
std::optional<uint64_t> unsigned_of(const Json& value, uint64_t max) {
  // get_ptr answers null unless the value is stored as number_unsigned, so a float, string or
  // negative integer fails. With max 255, the value 256 fails too instead of being narrowed.
  const auto* u = value.get_ptr<const Json::number_unsigned_t*>();
  if (u == nullptr || *u > max) return std::nullopt;
  return *u;
}

std::optional<std::string> string_of(const Json& value) {
  const auto* s = value.get_ptr<const Json::string_t*>();
  if (s == nullptr) return std::nullopt;
  return *s;
}

// A structure given as an object (by key) or an array (by position, in
// table order). `at(i, key)` is its i-th part, or nothing when missing; an
// array must have exactly `count` parts after `skip` leading ones.
class Parts {
 public:
  // `skip` counts leading array elements that are not parts. A codec array ["qam", 4, 3] uses skip
  // 1 and count 2, so it must have exactly 3 elements.
  Parts(const Json& value, size_t skip, size_t count) : value_(value), skip_(skip) {
    if (value.is_object()) {
      ok_ = true;
    } else if (value.is_array()) {
      // Any other JSON type leaves ok_ false, so every at() answers nothing, and null options
      // decode to nothing.
      ok_ = value.size() == skip + count;
    }
  }
  bool ok() const { return ok_; }
  const Json* at(size_t index, const char* key) const {
    if (!ok_) return nullptr;
    // In array form the key is ignored. The index stays in bounds because ok_ guarantees the size
    // is skip + count, provided index < count.
    if (value_.is_array()) return &value_[skip_ + index];
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }

 private:
  // Held by reference: a Parts must not outlive the JSON value it was built from.
  const Json& value_;
  size_t skip_;
  bool ok_ = false;
};

// The tag of an internally tagged object, or the first element of an array.
std::optional<std::string> tag_of(const Json& value, const char* key) {
  // An empty array, or a first element that is not a string, has no tag. For an object, only the
  // tag key is read here; Parts looks up the other keys.
  if (value.is_array()) return value.empty() ? std::nullopt : string_of(value[0]);
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  return it == value.end() ? std::nullopt : string_of(*it);
}

std::optional<CodecDoc> decode_codec(const Json& value) {
  std::optional<std::string> family = tag_of(value, "family");
  if (!family) return std::nullopt;
  // Built before the family is known because every family has two parts after the tag, as in
  // ["upq", 256, "rayleigh"].
  Parts parts(value, 1, 2);
  if (*family == "qam") {
    const Json* amp = parts.at(0, "amp_bits");
    const Json* phase = parts.at(1, "phase_bits");
    if (amp == nullptr || phase == nullptr) return std::nullopt;
    // Each bit count must fit a uint8, so 300 gives nothing rather than wrapping.
    auto a = unsigned_of(*amp, std::numeric_limits<uint8_t>::max());
    auto p = unsigned_of(*phase, std::numeric_limits<uint8_t>::max());
    if (!a || !p) return std::nullopt;
    return CodecDoc{CodecDoc::Qam{static_cast<uint8_t>(*a), static_cast<uint8_t>(*p)}};
  }
  if (*family == "upq") {
    const Json* cells = parts.at(0, "cells");
    const Json* design = parts.at(1, "design");
    if (cells == nullptr || design == nullptr) return std::nullopt;
    auto c = unsigned_of(*cells, std::numeric_limits<uint32_t>::max());
    // Any string is taken as the design here; its spelling is not checked.
    auto d = string_of(*design);
    if (!c || !d) return std::nullopt;
    return CodecDoc{CodecDoc::Upq{static_cast<uint32_t>(*c), std::move(*d)}};
  }
  if (*family == "prebuilt") {
    const Json* params_family = parts.at(0, "params_family");
    const Json* params_hex = parts.at(1, "params_hex");
    if (params_family == nullptr || params_hex == nullptr) return std::nullopt;
    auto f = string_of(*params_family);
    auto h = string_of(*params_hex);
    if (!f || !h) return std::nullopt;
    return CodecDoc{CodecDoc::Prebuilt{std::move(*f), std::move(*h)}};
  }
  // An unknown family string gives nothing.
  return std::nullopt;
}

std::optional<CalibrateDoc> decode_calibrate(const Json& value) {
  std::optional<std::string> mode = tag_of(value, "mode");
  if (!mode) return std::nullopt;
  if (*mode == "now") {
    // Further keys of an object are skipped; an array holds the tag alone.
    if (value.is_array() && value.size() != 1) return std::nullopt;
    return CalibrateDoc{CalibrateDoc::Now{}};
  }
  if (*mode == "auto") {
    // Array form ["auto", 1000] or object form {"mode":"auto","sample":1000}.
    const Json* sample = Parts(value, 1, 1).at(0, "sample");
    if (sample == nullptr) return std::nullopt;
    // The whole uint64 range is allowed, so only a value not stored as unsigned fails; 0 is
    // accepted and kept.
    auto s = unsigned_of(*sample, std::numeric_limits<uint64_t>::max());
    if (!s) return std::nullopt;
    return CalibrateDoc{CalibrateDoc::Auto{*s}};
  }
  return std::nullopt;
}

}  // namespace

std::optional<TextSpecDoc> TextSpecDoc::decode(const FieldDoc& field) {
  // Array form is ["english"]. A bound field's null options make Parts not ok, so the answer is
  // nothing.
  const Json* lang = Parts(field.options, 0, 1).at(0, "lang");
  if (lang == nullptr) return std::nullopt;
  std::optional<std::string> l = string_of(*lang);
  if (!l) return std::nullopt;
  return TextSpecDoc{std::move(*l)};
}

// Always writes the object form, although decode also reads arrays.
Json TextSpecDoc::to_json() const {
  Json spec = Json::object();
  spec["lang"] = lang;
  return spec;
}

// In array form the four parts come in this order, not in the key order the text form writes.
std::optional<VectorSpecDoc> VectorSpecDoc::decode(const FieldDoc& field) {
  Parts parts(field.options, 0, 4);
  const Json* dim = parts.at(0, "dim");
  const Json* metric = parts.at(1, "metric");
  const Json* codec = parts.at(2, "codec");
  const Json* calibrate = parts.at(3, "calibrate");
  // No part has a default; any absent one fails the whole decode.
  if (dim == nullptr || metric == nullptr || codec == nullptr || calibrate == nullptr) return std::nullopt;
  auto d = unsigned_of(*dim, std::numeric_limits<uint32_t>::max());
  auto m = string_of(*metric);
  auto co = decode_codec(*codec);
  auto ca = decode_calibrate(*calibrate);
  // The metric may be any string; only the codec and calibration tags are checked against known
  // values.
  if (!d || !m || !co || !ca) return std::nullopt;
  return VectorSpecDoc{static_cast<uint32_t>(*d), std::move(*m), std::move(*co), std::move(*ca)};
}

Json VectorSpecDoc::to_json() const {
  Json codec_json = Json::object();
  if (const auto* qam = std::get_if<CodecDoc::Qam>(&codec.choice)) {
    codec_json["family"] = "qam";
    codec_json["amp_bits"] = qam->amp_bits;
    codec_json["phase_bits"] = qam->phase_bits;
  } else if (const auto* upq = std::get_if<CodecDoc::Upq>(&codec.choice)) {
    codec_json["family"] = "upq";
    codec_json["cells"] = upq->cells;
    codec_json["design"] = upq->design;
  } else if (const auto* prebuilt = std::get_if<CodecDoc::Prebuilt>(&codec.choice)) {
    codec_json["family"] = "prebuilt";
    codec_json["params_family"] = prebuilt->params_family;
    codec_json["params_hex"] = prebuilt->params_hex;
  }
  // Any choice other than Auto is written as "now", with no further keys.
  Json calibrate_json = Json::object();
  if (const auto* automatic = std::get_if<CalibrateDoc::Auto>(&calibrate.choice)) {
    calibrate_json["mode"] = "auto";
    calibrate_json["sample"] = automatic->sample;
  } else {
    calibrate_json["mode"] = "now";
  }
  Json spec = Json::object();
  spec["dim"] = dim;
  spec["metric"] = metric;
  spec["codec"] = std::move(codec_json);
  spec["calibrate"] = std::move(calibrate_json);
  return spec;
}

const char* metric_doc_name(Metric metric) {
  switch (metric) {
    case Metric::Cosine: return "cosine";
    case Metric::Dot: return "dot";
    case Metric::L2: return "l2";
  }
  // Reached only for a value outside the three enumerators above.
  return "?";
}

const char* lang_doc_name(Lang lang) { return lang == Lang::Raw ? "raw" : "english"; }

const char* upq_design_doc_name(UpqDesignSource design) {
  return design == UpqDesignSource::Rayleigh ? "rayleigh" : "empirical";
}

// Any family other than Upq is written "qam_lloyd_max".
const char* codec_family_doc_name(CodecFamily family) { return family == CodecFamily::Upq ? "upq" : "qam_lloyd_max"; }

namespace {

// The QAM and UPQ cases cannot fail. For a prebuilt codec, a params encode error is returned
// unchanged; otherwise the bytes become hex.
Result<CodecDoc> codec_doc_of(const Codec& codec) {
  if (const Codec::Qam* qam = codec.as_qam()) return CodecDoc{CodecDoc::Qam{qam->amp_bits, qam->phase_bits}};
  if (const Codec::Upq* upq = codec.as_upq()) {
    return CodecDoc{CodecDoc::Upq{upq->cells, upq_design_doc_name(upq->design)}};
  }
  const CodecParams& params = codec.as_prebuilt()->params;
  ZORBET_ASSIGN_OR_RETURN(Bytes body, params.encode());
  return CodecDoc{CodecDoc::Prebuilt{codec_family_doc_name(params.family()), to_hex(body.data(), body.size())}};
}

CalibrateDoc calibrate_doc_of(const Calibrate& calibrate) {
  if (const Calibrate::Auto* automatic = calibrate.as_auto())
    return CalibrateDoc{CalibrateDoc::Auto{automatic->sample}};
  return CalibrateDoc{CalibrateDoc::Now{}};
}

}  // namespace

Result<SchemaDoc> schema_to_docs(std::string_view collection, std::span<const Field> fields) {
  SchemaDoc doc;
  // One FieldDoc per field, pushed in the same order as `fields`.
  doc.fields.reserve(fields.size());
  for (const Field& field : fields) {
    FieldDoc out;
    out.name = field.name;
    if (const Text* text = std::get_if<Text>(&field.spec)) {
      out.kind = "text";
      if (const Text::Inline* inl = text->as_inline()) {
        out.space = auto_space_name(collection, field.name);
        out.options = TextSpecDoc{lang_doc_name(inl->lang)}.to_json();
      } else {
        // A bound field records only the shared space; its options stay null.
        out.space = text->as_bound()->space.name;
      }
    } else {
      // Every spec that is not Text is handled as a Vector.
      const Vector& vector = std::get<Vector>(field.spec);
      out.kind = "vector";
      if (const Vector::Inline* inl = vector.as_inline()) {
        out.space = auto_space_name(collection, field.name);
        // A failing codec abandons the whole document; fields already built are dropped with
        // `doc`.
        ZORBET_ASSIGN_OR_RETURN(CodecDoc codec, codec_doc_of(inl->codec));
        out.options =
            VectorSpecDoc{inl->dim, metric_doc_name(inl->metric), std::move(codec), calibrate_doc_of(inl->calibrate)}
                .to_json();
      } else {
        out.space = vector.as_bound()->space.name;
      }
    }
    doc.fields.push_back(std::move(out));
  }
  return doc;
}

}  // namespace zorbet::db
