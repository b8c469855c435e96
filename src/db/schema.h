// The in-memory model of a collection's declaration: a Schema is an ordered
// list of named fields, each a text field or a vector field, and each either
// inline (it brings its own spec and gets a private automatic space) or
// bound to a shared space defined beforehand.
//
// Plain values. Building them checks nothing and never fails: a repeated
// name, an empty name, a text field bound to a vector space, a dimension
// that is not a multiple of 64 and the like are all refused by whoever
// consumes the value (binding a schema, defining a space, fitting a codec),
// so the model carries exactly what those checks need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "db/space.h"
#include "format/codec_params.h"
#include "format/vector_records.h"

namespace zorbet::db {

// The analyzer preset of a text space defined from an inline spec.
enum class Lang : uint8_t { English = 0, Raw = 1 };

class Text {
 public:
  // The field is indexed in its own automatic text space.
  struct Inline {
    Lang lang = Lang::English;
    bool operator==(const Inline&) const = default;
  };
  // The field is indexed in a shared text space.
  struct Bound {
    Space space;
    bool operator==(const Bound&) const = default;
  };

  // Inline with English, the default of a text field and of a shared text
  // space.
  static Text english() { return Text(Inline{Lang::English}); }
  static Text with_lang(Lang lang) { return Text(Inline{lang}); }
  static Text bound(Space space) { return Text(Bound{std::move(space)}); }

  // Exactly one of the two is non-null.
  const Inline* as_inline() const { return std::get_if<Inline>(&shape_); }
  const Bound* as_bound() const { return std::get_if<Bound>(&shape_); }

  bool operator==(const Text&) const = default;

 private:
  explicit Text(std::variant<Inline, Bound> shape) : shape_(std::move(shape)) {}

  std::variant<Inline, Bound> shape_;
};

// How a UPQ codec's ring radii are fitted: to the radii of the sample, or
// from quantiles of the Rayleigh law. Becomes the design-source byte of the
// UpqParams that calibration produces.
enum class UpqDesignSource : uint8_t { Empirical = 0, Rayleigh = 1 };

// How a vector space's vectors are compressed.
struct Codec {
  // A QAM Lloyd-Max codec fitted to the space; 5 and 6 is what the sliding
  // engine serves.
  struct Qam {
    uint8_t amp_bits = 5;
    uint8_t phase_bits = 6;
    bool operator==(const Qam&) const = default;
  };
  // A UPQ codec fitted to the space with a budget of `cells` phase cells.
  struct Upq {
    uint32_t cells = 2048;
    UpqDesignSource design = UpqDesignSource::Empirical;
    bool operator==(const Upq&) const = default;
  };
  // Ready-made parameters, registered as they stand when the space is
  // defined; the calibration choice is then unused.
  struct Prebuilt {
    CodecParams params;
    bool operator==(const Prebuilt&) const = default;
  };

  std::variant<Qam, Upq, Prebuilt> choice = Qam{};

  static Codec qam(uint8_t amp_bits = 5, uint8_t phase_bits = 6) { return Codec{Qam{amp_bits, phase_bits}}; }
  // 2048 cells, empirical design.
  static Codec upq() { return Codec{Upq{}}; }
  static Codec upq_with(uint32_t cells, UpqDesignSource design) { return Codec{Upq{cells, design}}; }
  static Codec prebuilt(CodecParams params) { return Codec{Prebuilt{std::move(params)}}; }

  const Qam* as_qam() const { return std::get_if<Qam>(&choice); }
  const Upq* as_upq() const { return std::get_if<Upq>(&choice); }
  const Prebuilt* as_prebuilt() const { return std::get_if<Prebuilt>(&choice); }

  bool operator==(const Codec&) const = default;
};

// When, and from what, a vector space's codec is fitted.
struct Calibrate {
  // At the first commit that stages vectors for the space, from at most
  // `sample` of them in staging order (0 acts as 1).
  struct Auto {
    uint64_t sample = 50000;
    bool operator==(const Auto&) const = default;
  };
  // From these rows, when the space is defined. They live only in memory:
  // a persisted document records the mode alone.
  struct Now {
    std::vector<std::vector<float>> vectors;
    bool operator==(const Now&) const = default;
  };

  std::variant<Auto, Now> choice = Auto{};

  static Calibrate automatic(uint64_t sample = 50000) { return Calibrate{Auto{sample}}; }
  static Calibrate now(std::vector<std::vector<float>> vectors) { return Calibrate{Now{std::move(vectors)}}; }

  const Auto* as_auto() const { return std::get_if<Auto>(&choice); }
  const Now* as_now() const { return std::get_if<Now>(&choice); }

  bool operator==(const Calibrate&) const = default;
};

// The options a field bound to a shared space cannot carry: they belong to
// the space. The first one applied to a bound field is recorded and reported
// when the field is bound or defined.
enum class BindingOption : uint8_t { Metric, Codec, Calibrate };

// "metric", "codec" or "calibrate".
const char* binding_option_name(BindingOption option);

class Vector {
 public:
  // The field gets its own automatic vector space.
  struct Inline {
    uint32_t dim = 0;
    Metric metric = Metric::Cosine;
    Codec codec;
    Calibrate calibrate;
    bool operator==(const Inline&) const = default;
  };
  // The field uses a shared vector space, whose settings apply.
  struct Bound {
    Space space;
    bool operator==(const Bound&) const = default;
  };

  // Inline with the defaults of every inline field and shared vector space:
  // Cosine, QAM 5/6, automatic calibration from 50000 vectors.
  static Vector with_dim(uint32_t dim) {
    return Vector(Inline{dim, Metric::Cosine, Codec::qam(), Calibrate::automatic()});
  }
  static Vector bound(Space space) { return Vector(Bound{std::move(space)}); }

  // Exactly one of the two is non-null.
  const Inline* as_inline() const { return std::get_if<Inline>(&shape_); }
  const Bound* as_bound() const { return std::get_if<Bound>(&shape_); }
  // The first option applied to a bound spec; always empty on an inline one.
  std::optional<BindingOption> configured_on_binding() const { return configured_on_binding_; }

  // The setters. On an inline spec each replaces its value (the last call
  // wins). On a bound field the value is dropped and the option is recorded
  // unless an earlier one was: metric, then codec, then calibrate records
  // "metric". On a temporary they return the field by value, so a chain
  // never leaves a reference to a dead temporary.
  Vector& metric(Metric metric) &;
  Vector& codec(Codec codec) &;
  Vector& calibrate(Calibrate calibrate) &;
  Vector metric(Metric m) && { return std::move(metric(m)); }
  Vector codec(Codec c) && { return std::move(codec(std::move(c))); }
  Vector calibrate(Calibrate c) && { return std::move(calibrate(std::move(c))); }

  bool operator==(const Vector&) const = default;

 private:
  explicit Vector(std::variant<Inline, Bound> shape) : shape_(std::move(shape)) {}

  // True for an inline spec; on a bound one records `option` first.
  bool settable(BindingOption option);

  std::variant<Inline, Bound> shape_;
  std::optional<BindingOption> configured_on_binding_;
};

using FieldSpec = std::variant<Text, Vector>;

struct Field {
  std::string name;
  FieldSpec spec;

  bool operator==(const Field&) const = default;
};

// An ordered list of fields, in the order of the text and vector calls; the
// persisted document lists them in this order and a re-declaration is
// compared with it field by field.
class Schema {
 public:
  // Each appends (name, spec) at the end; no check.
  Schema& text(std::string name, Text spec) &;
  Schema& vector(std::string name, Vector spec) &;
  Schema text(std::string name, Text spec) && { return std::move(text(std::move(name), std::move(spec))); }
  Schema vector(std::string name, Vector spec) && { return std::move(vector(std::move(name), std::move(spec))); }

  const std::vector<Field>& fields() const { return fields_; }

  bool operator==(const Schema&) const = default;

 private:
  std::vector<Field> fields_;
};

}  // namespace zorbet::db
