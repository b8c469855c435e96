/*
 * Turns a database-layer record into a Python Stored object. stored_from_record builds the key
 * object and one NumPy array per vector up front. new_py_stored moves that result into an instance
 * of the cached class, and the read-only getters serve it from there. The key and the arrays come
 * back as new references to the same objects, while collection and text are converted to str
 * afresh at each access.
 */
#include "stored_object.h"

#include "errors.h"
#include "keys.h"
#include "ndarray.h"

namespace zorbet::py {

namespace {

using StoredObject = Instance<StoredState>;

// Relies on new_py_stored having filled `stored` before any getter can run.
const PyStored& stored_of(PyObject* self) { return *reinterpret_cast<StoredObject*>(self)->state.stored; }

PyObject* get_key(PyObject* self, void* /*closure*/) { return Py_NewRef(stored_of(self).key.get()); }

PyObject* get_collection(PyObject* self, void* /*closure*/) { return message_to_str(stored_of(self).collection); }

PyObject* get_created_at(PyObject* self, void* /*closure*/) { return PyLong_FromLongLong(stored_of(self).created_at); }

PyObject* get_text(PyObject* self, void* /*closure*/) {
  const std::optional<std::string>& text = stored_of(self).text;
  // A record without text reads as None, kept apart from an empty str.
  if (!text) Py_RETURN_NONE;
  return message_to_str(*text);
}

PyObject* get_vectors(PyObject* self, void* /*closure*/) {
  const auto& vectors = stored_of(self).vectors;
  // The list is pre-sized and filled slot by slot. On failure it is dropped with its later slots
  // still null.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(vectors.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < vectors.size(); ++i) {
    PyObject* name = message_to_str(vectors[i].first);
    // The tuple is only made once the name exists, so one null check covers both failures.
    // Py_XDECREF copes with a null name.
    PyObject* pair = name != nullptr ? PyTuple_New(2) : nullptr;
    if (pair == nullptr) {
      Py_XDECREF(name);
      Py_DECREF(list);
      return nullptr;
    }
    // PyTuple_SetItem steals the name and the pair, while the array gets a new reference so the
    // held PyRef keeps its own.
    PyTuple_SetItem(pair, 0, name);
    PyTuple_SetItem(pair, 1, Py_NewRef(vectors[i].second.get()));
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

PyGetSetDef stored_getset[] = {
    {"key", get_key, nullptr, "The key, the str, int or bytes it was written as.", nullptr},
    {"collection", get_collection, nullptr,
     "The name of the record's collection, a str (for a partitioned one, the partition's).", nullptr},
    {"created_at", get_created_at, nullptr, "The creation time in Unix seconds (int).", nullptr},
    {"text", get_text, nullptr, "The record's text (str), or None when it has none.", nullptr},
    {"vectors", get_vectors, nullptr,
     "A list of (field, array) pairs: each array a 1-D float32 NumPy array holding the\n"
     "codec's reconstruction of the vector put (unit length in a cosine space), not the\n"
     "values put. A new list each time, of the same arrays.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only getset descriptors are added, with null setters, so every attribute is read-only.
const PyType_Slot stored_slots[] = {
    {Py_tp_getset, stored_getset},
    {0, nullptr},
};

}  // namespace

PyTypeObject* stored_class() {
  static PyTypeObject* cache = nullptr;
  static constexpr NativeClassDef kDef =
      native_class_def<StoredState>("builtins.Stored",
                                    "One record as read by `get` or `get_many`: a snapshot that later writes\n"
                                    "do not change.",
                                    false, nullptr, stored_slots);
  return native_class(cache, kDef);
}

// Consumes the record: vector buffers, text and collection are moved out. On the first failure
// (key or any array) it returns nullopt with the exception set, and PyRef destructors release
// whatever was already built, e.g. the first array when the second of two fails.
std::optional<PyStored> stored_from_record(db::Stored&& record) {
  PyStored out;
  out.key = PyRef(key_to_py(record.key));
  if (!out.key) return std::nullopt;
  out.vectors.reserve(record.vectors.size());
  for (auto& [field, values] : record.vectors) {
    PyRef array(f32_vec_into_ndarray(std::move(values)));
    if (!array) return std::nullopt;
    out.vectors.emplace_back(std::move(field), std::move(array));
  }
  out.text = std::move(record.text);
  out.collection = std::move(record.collection);
  out.created_at = record.created_at;
  return out;
}

PyObject* new_py_stored(std::optional<PyStored>&& stored) {
  // An empty optional becomes None, so a lookup with no record returns None rather than raising.
  if (!stored) Py_RETURN_NONE;
  PyTypeObject* type = stored_class();
  if (type == nullptr) return nullptr;
  StoredObject* object = new_instance<StoredState>(type);
  if (object == nullptr) return nullptr;
  // The built key and arrays move into the instance, which then holds their references.
  object->state.stored.emplace(std::move(*stored));
  return reinterpret_cast<PyObject*>(object);
}

}  // namespace zorbet::py
