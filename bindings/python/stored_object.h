// The `Stored` class: one record read back. Its key object and its arrays
// are made once, when the record is read, and every access returns those
// same objects (in new lists and tuples); the other attributes are made
// afresh at each access. Each array adopts the buffer the read produced.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/read_record.h"
#include "native_class.h"

namespace zorbet::py {

// A strong reference, dropped with its holder (which runs with the
// interpreter lock held).
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* stolen) : object_(stolen) {}
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }
  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

struct PyStored {
  PyRef key;
  std::optional<std::string> text;
  // (field name, one-dimensional float32 array), in the record's order.
  std::vector<std::pair<std::string, PyRef>> vectors;
  std::string collection;
  int64_t created_at = 0;
};

struct StoredState {
  std::optional<PyStored> stored;
};

PyTypeObject* stored_class();

// The record's Python form: its key as written, its vectors adopted by
// arrays. Nothing with the exception set.
std::optional<PyStored> stored_from_record(db::Stored&& record);

// A new Stored object, or None for no record; null with the exception set.
PyObject* new_py_stored(std::optional<PyStored>&& stored);

}  // namespace zorbet::py
