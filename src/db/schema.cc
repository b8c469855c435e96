/*
 * Implements the Schema appends and the Vector setters, which all go through settable so that a
 * bound spec keeps its shared space untouched and only remembers the first option tried on it.
 */
#include "db/schema.h"

namespace zorbet::db {

const char* binding_option_name(BindingOption option) {
  switch (option) {
    case BindingOption::Metric: return "metric";
    case BindingOption::Codec: return "codec";
    case BindingOption::Calibrate: return "calibrate";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

bool Vector::settable(BindingOption option) {
  if (as_inline() != nullptr) return true;
  // Example: on a bound field, codec then metric records Codec, and both values are dropped.
  if (!configured_on_binding_) configured_on_binding_ = option;
  return false;
}

Vector& Vector::metric(Metric metric) & {
  if (settable(BindingOption::Metric)) std::get<Inline>(shape_).metric = metric;
  return *this;
}

Vector& Vector::codec(Codec codec) & {
  if (settable(BindingOption::Codec)) std::get<Inline>(shape_).codec = std::move(codec);
  return *this;
}

Vector& Vector::calibrate(Calibrate calibrate) & {
  if (settable(BindingOption::Calibrate)) std::get<Inline>(shape_).calibrate = std::move(calibrate);
  return *this;
}

Schema& Schema::text(std::string name, Text spec) & {
  fields_.push_back(Field{std::move(name), FieldSpec(std::in_place_type<Text>, std::move(spec))});
  return *this;
}

Schema& Schema::vector(std::string name, Vector spec) & {
  fields_.push_back(Field{std::move(name), FieldSpec(std::in_place_type<Vector>, std::move(spec))});
  return *this;
}

}  // namespace zorbet::db
