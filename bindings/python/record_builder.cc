#include "record_builder.h"

#include "keys.h"
#include "method.h"
#include "ndarray.h"

namespace zorbet::py {

namespace {

using RecordObject = Instance<RecordState>;

PyObject* self_ref(RecordObject& self) { return Py_NewRef(reinterpret_cast<PyObject*>(&self)); }

constexpr Signature<Str, Str> kText{"text", {{{"field"}, {"value"}}}, SelfHold::Exclusive};
Result<PyObject*> text(RecordObject& self, std::string_view field, std::string_view value) {
  self.state.texts.emplace_back(std::string(field), std::string(value));
  return self_ref(self);
}

constexpr Signature<Str, F32Vector> kVector{"vector", {{{"field"}, {"values"}}}, SelfHold::Exclusive};
Result<PyObject*> vector(RecordObject& self, std::string_view field, F32Array values) {
  ZORBET_TRY(check_f32_layout(values, "vector must be a C-contiguous float32 array"));
  std::pair<std::string, std::vector<float>> entry(std::string(field), copy_f32_rows(values));
  self.state.vectors.push_back(std::move(entry));
  return self_ref(self);
}

constexpr Signature<I64> kAt{"at", {{{"unix_secs"}}}, SelfHold::Exclusive};
Result<PyObject*> at(RecordObject& self, int64_t unix_secs) {
  self.state.created_at = unix_secs;
  return self_ref(self);
}

constexpr Signature<KeyArg> kChildOf{"child_of", {{{"parent"}}}, SelfHold::Exclusive};
Result<PyObject*> child_of(RecordObject& self, db::Key parent) {
  self.state.parent = std::move(parent);
  return self_ref(self);
}

PyMethodDef record_methods[] = {
    method_def<kText, text>(),        method_def<kVector, vector>(),  method_def<kAt, at>(),
    method_def<kChildOf, child_of>(), {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* record_class() {
  static PyTypeObject* cache = nullptr;
  static constexpr NativeClassDef kDef =
      native_class_def<RecordState>("builtins.Record", "Record()\n--\n\n", true, record_methods);
  return native_class(cache, kDef);
}

db::Record record_to_engine(const Borrowed<RecordState>& record) {
  const RecordState& state = record->state;
  db::Record lowered;
  lowered.created_at = state.created_at;
  lowered.parent = state.parent;
  lowered.entries.reserve(state.texts.size() + state.vectors.size());
  for (const auto& [field, value] : state.texts) lowered.text(field, value);
  for (const auto& [field, values] : state.vectors) lowered.vector(field, values);
  return lowered;
}

}  // namespace zorbet::py
