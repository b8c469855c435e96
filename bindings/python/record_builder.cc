/*
 * Backs the Python Record builder. text and vector append tagged entries to the state's entry log,
 * at and child_of overwrite the creation time and the parent, and each returns a new reference to
 * the record so that calls chain. Every builder method takes the object exclusively.
 * record_to_engine later reads the state without changing it and lowers it into a db::Record with
 * all texts placed before all vectors, so the same Record can be lowered again.
 */
#include "record_builder.h"

#include <cstring>
#include <utility>

#include "keys.h"
#include "method.h"
#include "ndarray.h"

namespace zorbet::py {

namespace {

using RecordObject = Instance<RecordState>;

// Returns a new reference to the record for chaining; the caller's own reference is untouched.
PyObject* self_ref(RecordObject& self) { return Py_NewRef(reinterpret_cast<PyObject*>(&self)); }

constexpr Signature<Str, Str> kText{"text",
                                    {{{"field"}, {"value"}}},
                                    SelfHold::Exclusive,
                                    "Set the text of the text field `field`.\n"
                                    "\n"
                                    "Args:\n"
                                    "    field: the field's name; checked when the record is put.\n"
                                    "    value: the text.\n"
                                    "\n"
                                    "Returns:\n"
                                    "    The record itself."};
Result<PyObject*> text(RecordObject& self, std::string_view field, std::string_view value) {
  // Each call appends, so a second text for the same field adds another entry rather than
  // replacing the first. The lambda copies the payload into the log, so value need not outlive the
  // call.
  self.state.entries.append(RecordState::kText, field, value.size(),
                            [&](char* out) { std::memcpy(out, value.data(), value.size()); });
  // text_count must match the text entries in the log, because record_to_engine uses it to decide
  // where the vectors start.
  ++self.state.text_count;
  return self_ref(self);
}

constexpr Signature<Str, F32Vector> kVector{
    "vector",
    {{{"field"}, {"values"}}},
    SelfHold::Exclusive,
    "Set the vector of the vector field `field` to a copy of `values`.\n"
    "\n"
    "Args:\n"
    "    field: the field's name; it, the dimension and the values' being finite are\n"
    "        checked when the record is put.\n"
    "    values: a 1-D C-contiguous float32 NumPy array.\n"
    "\n"
    "Returns:\n"
    "    The record itself.\n"
    "\n"
    "Raises:\n"
    "    TypeError: not a 1-D float32 array.\n"
    "    ValidationError: \"vector must be a C-contiguous float32 array\"."};
Result<PyObject*> vector(RecordObject& self, std::string_view field, F32Array values) {
  // The layout is checked before anything is appended, so a refused array leaves the record
  // unchanged.
  ZORBET_TRY(check_f32_layout(values, "vector must be a C-contiguous float32 array"));
  // The entry is sized in bytes: 384 floats take 1536.
  self.state.entries.append(RecordState::kVector, field, values.size() * sizeof(float),
                            [&](char* out) { copy_f32_rows(values, reinterpret_cast<float*>(out)); });
  return self_ref(self);
}

constexpr Signature<I64> kAt{"at",
                             {{{"unix_secs"}}},
                             SelfHold::Exclusive,
                             "Set the record's creation time, which recency and partitions use; without\n"
                             "it the store takes the time of the put.\n"
                             "\n"
                             "Args:\n"
                             "    unix_secs: seconds since the Unix epoch, an int.\n"
                             "\n"
                             "Returns:\n"
                             "    The record itself."};
Result<PyObject*> at(RecordObject& self, int64_t unix_secs) {
  // A later call replaces the earlier time, so the last call wins.
  self.state.created_at = unix_secs;
  return self_ref(self);
}

constexpr Signature<KeyArg> kChildOf{"child_of",
                                     {{{"parent"}}},
                                     SelfHold::Exclusive,
                                     "Make the record a child of the record `parent` of the same collection.\n"
                                     "\n"
                                     "Args:\n"
                                     "    parent: the parent's key; it must have a record when this one is put.\n"
                                     "\n"
                                     "Returns:\n"
                                     "    The record itself.\n"
                                     "\n"
                                     "Raises:\n"
                                     "    ValidationError: a refused key (a bool, a negative int, ...)."};
Result<PyObject*> child_of(RecordObject& self, db::Key parent) {
  // Only stored here; whether the parent has a record is checked when this record is put.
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
      native_class_def<RecordState>("builtins.Record",
                                    "Record()\n--\n\n"
                                    "A record to put: a text, named vectors, a creation time and a parent.\n"
                                    "Each method changes the record and returns it, so calls chain; the store\n"
                                    "copies what it takes, so a record can be put again.",
                                    true, record_methods);
  return native_class(cache, kDef);
}

db::Record record_to_engine(const Borrowed<RecordState>& record) {
  const RecordState& state = record->state;
  db::Record lowered;
  lowered.created_at = state.created_at;
  // The parent is copied, not moved, since the same record may be lowered again.
  lowered.parent = state.parent;
  // One pass: each entry goes straight to its place among the texts or
  // among the vectors after them.
  lowered.entries.resize(state.entries.count());
  // Example: text a, vector v, text b give text_count 2 and three entries; the texts fill slots 0
  // and 1 as a then b, and v lands in slot 2, so each kind keeps its own order.
  db::Record::Entry* next_text = lowered.entries.data();
  db::Record::Entry* next_vector = next_text + state.text_count;
  for (const EntryLog::Entry entry : state.entries) {
    if (entry.tag == RecordState::kText) {
      *next_text++ = db::Record::Entry{entry.field, db::Record::Value(std::in_place_index<0>, entry.value)};
    } else {
      *next_vector++ = db::Record::Entry{entry.field, db::Record::Value(std::in_place_index<1>, entry.floats())};
    }
  }
  return lowered;
}

}  // namespace zorbet::py
