#include "keys.h"

#include <algorithm>
#include <string>

#include "errors.h"

namespace zorbet::py {

namespace {

constexpr const char kNotAKey[] = "key must be str, int (non-negative, fits u64), or bytes";
constexpr const char kNotUtf8[] = "key must be str encodable as UTF-8 (it holds a lone surrogate)";

std::optional<db::Key> refuse(const char* message) {
  error_to_pyerr(Error::format(message));
  return std::nullopt;
}

// Drops the pending exception when it is an ordinary error, which the
// refusal of step 6 replaces; false when it must pass to the caller.
bool discard_ordinary_error() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

// The value of an int-like within [0, max]: 1 when it has one, 0 when it
// does not (ordinary errors dropped), -1 with an exception that must pass.
int index_within(PyObject* object, unsigned long long max, unsigned long long& out) {
  PyObject* index = PyLong_Check(object) ? Py_NewRef(object) : PyNumber_Index(object);
  if (index == nullptr) return discard_ordinary_error() ? 0 : -1;
  unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return discard_ordinary_error() ? 0 : -1;
  if (value > max) return 0;
  out = value;
  return 1;
}

// Step 5: 1 with the bytes, 0 when some item is not a byte value, -1 with
// an exception that must pass.
int sequence_bytes(PyObject* object, Bytes& out) {
  Py_ssize_t size = PySequence_Size(object);
  if (size < 0) return discard_ordinary_error() ? 0 : -1;
  // The length is the object's own word: reserve no more than a key needs.
  out.reserve(static_cast<size_t>(std::min<Py_ssize_t>(size, 4096)));
  // An item's __index__ may shrink the sequence; GetItem then fails rather
  // than reading past its end.
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PySequence_GetItem(object, i);
    if (item == nullptr) return discard_ordinary_error() ? 0 : -1;
    unsigned long long value = 0;
    int got = PyIndex_Check(item) ? index_within(item, 255, value) : 0;
    Py_DECREF(item);
    if (got <= 0) return got;
    out.push_back(static_cast<uint8_t>(value));
  }
  return 1;
}

Bytes bytes_of(const char* data, Py_ssize_t size) {
  const auto* begin = reinterpret_cast<const uint8_t*>(data);
  return Bytes(begin, begin + size);
}

}  // namespace

std::optional<db::Key> extract_key(PyObject* object) {
  if (PyUnicode_Check(object)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text != nullptr) return db::Key::str(std::string(text, static_cast<size_t>(size)));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return std::nullopt;
    PyErr_Clear();
    return refuse(kNotUtf8);
  }
  if (Py_IS_TYPE(object, &PyBool_Type)) return refuse("key must be str, int, or bytes (got bool)");
  if (PyIndex_Check(object)) {
    unsigned long long value = 0;
    int got = index_within(object, UINT64_MAX, value);
    if (got < 0) return std::nullopt;
    if (got > 0) return db::Key::u64(value);
  }
  if (PyBytes_Check(object)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return std::nullopt;
    return db::Key::bytes(bytes_of(data, size));
  }
  if (PyByteArray_Check(object)) {
    return db::Key::bytes(bytes_of(PyByteArray_AsString(object), PyByteArray_Size(object)));
  }
  if (PySequence_Check(object)) {
    Bytes bytes;
    int got = sequence_bytes(object, bytes);
    if (got < 0) return std::nullopt;
    if (got > 0) return db::Key::bytes(std::move(bytes));
  }
  return refuse(kNotAKey);
}

PyObject* key_to_py(const db::Key& key) {
  switch (key.kind()) {
    case db::Key::Kind::Str: {
      const std::string& text = key.str_value();
      return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    }
    case db::Key::Kind::U64: return PyLong_FromUnsignedLongLong(key.u64_value());
    case db::Key::Kind::Bytes: {
      const Bytes& bytes = key.bytes_value();
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                       static_cast<Py_ssize_t>(bytes.size()));
    }
  }
  raise_panic("BUG: key of unknown kind");
  return nullptr;
}

}  // namespace zorbet::py
