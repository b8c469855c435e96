/*
 * Implements the converters that run out of line. Each one checks the object's type, reads the
 * value through the interpreter's C API, and on failure returns false with an exception set. Every
 * TypeError comes through raise_argument_type, so the messages share one form. Integers pass
 * through read_index before the width check. F32 reuses F64, then narrows the result with
 * saturate_to_f32.
 */
#include "converters.h"

#include <cmath>

namespace zorbet::py {

bool raise_argument_type(const ArgName& at, const char* expected, PyObject* got) {
  PyObject* type_name = PyType_GetName(Py_TYPE(got));
  // If the type's name cannot be read, that exception stands in place of the TypeError. The result
  // is false either way.
  if (type_name == nullptr) return false;
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %U", at.function, at.param, expected, type_name);
  Py_DECREF(type_name);
  return false;
}

bool raise_not_instance(const ArgName& at, PyTypeObject* type, PyObject* got) {
  PyObject* expected = PyType_GetName(type);
  if (expected == nullptr) return false;
  const char* text = PyUnicode_AsUTF8AndSize(expected, nullptr);
  // This is false in every case: raise_argument_type always returns false, and text is used before
  // expected is released.
  bool result = text != nullptr && raise_argument_type(at, text, got);
  Py_DECREF(expected);
  return result;
}

bool Str::convert(PyObject* object, const ArgName& at, Value& out) {
  if (!PyUnicode_Check(object)) return raise_argument_type(at, "str", object);
  Py_ssize_t size = 0;
  // The UTF-8 form is cached in the str, so the view stays valid while the argument is alive.
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    // Only an encoding failure becomes the TypeError. Any other error, such as MemoryError, passes
    // as it is.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str encodable as UTF-8 (it holds a lone surrogate)",
                 at.function, at.param);
    return false;
  }
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

bool Path::convert(PyObject* object, const ArgName& at, Value& out) {
  PyObject* path = PyOS_FSPath(object);
  if (path == nullptr) {
    // Not path-like, or a `__fspath__` that gave neither str nor bytes; what
    // `__fspath__` itself raised otherwise passes as it is.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return raise_argument_type(at, "str, bytes or os.PathLike", object);
  }
  PyObject* bytes = path;
  if (PyUnicode_Check(path)) {
    bytes = PyUnicode_EncodeFSDefault(path);
    Py_DECREF(path);
    if (bytes == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a path the file-system encoding can encode",
                   at.function, at.param);
      return false;
    }
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  bool done = PyBytes_AsStringAndSize(bytes, &data, &size) == 0;
  // The bytes are copied into out, so releasing the bytes object next leaves the path intact.
  if (done) out.assign(data, static_cast<size_t>(size));
  Py_DECREF(bytes);
  return done;
}

namespace {

// A new reference to the int that `object`, not an int itself, stands for,
// or null: TypeError naming the parameter when it has no `__index__`, or
// whatever `__index__` raised.
PyObject* index_of(PyObject* object, const ArgName& at) {
  if (!PyIndex_Check(object)) {
    raise_argument_type(at, "int", object);
    return nullptr;
  }
  return PyNumber_Index(object);
}

}  // namespace

namespace {

// The int's value read by `as` (PyLong_AsLongLong or its unsigned twin);
// false with the exception set, the interpreter's OverflowError outside the
// width included.
template <class Wide>
bool read_index(PyObject* object, const ArgName& at, Wide (*as)(PyObject*), Wide& out) {
  // An int is read directly. Any other object goes through index_of first, so an object without
  // __index__ gets the named TypeError.
  if (PyLong_Check(object)) {
    out = as(object);
  } else {
    PyObject* index = index_of(object, at);
    if (index == nullptr) return false;
    out = as(index);
    Py_DECREF(index);
  }
  // -1 is a valid result, so only a pending exception marks failure. For the unsigned reader this
  // is the all-ones value, and a negative int raises OverflowError.
  return !(out == static_cast<Wide>(-1) && PyErr_Occurred());
}

}  // namespace

bool convert_u64(PyObject* object, const ArgName& at, uint64_t max, uint64_t& out) {
  unsigned long long value = 0;
  if (!read_index(object, at, PyLong_AsUnsignedLongLong, value)) return false;
  // Example: for U8, max is 255, so 300 reads fine as 64 bits and then fails here.
  if (value > max) {
    PyErr_Format(PyExc_OverflowError, "%s() argument '%s' is greater than maximum %llu", at.function, at.param,
                 static_cast<unsigned long long>(max));
    return false;
  }
  out = value;
  return true;
}

bool convert_i64(PyObject* object, const ArgName& at, int64_t& out) {
  long long value = 0;
  if (!read_index(object, at, PyLong_AsLongLong, value)) return false;
  out = value;
  return true;
}

bool Bool::convert(PyObject* object, const ArgName& at, Value& out) {
  if (!PyBool_Check(object)) return raise_argument_type(at, "bool", object);
  out = object == Py_True;
  return true;
}

bool F64::convert(PyObject* object, const ArgName& at, Value& out) {
  if (!PyFloat_Check(object) && !PyLong_Check(object)) {
    PyTypeObject* type = Py_TYPE(object);
    // A type with neither slot cannot give a float, so it gets the named TypeError. With either
    // slot, PyFloat_AsDouble does the reading.
    if (PyType_GetSlot(type, Py_nb_float) == nullptr && PyType_GetSlot(type, Py_nb_index) == nullptr) {
      return raise_argument_type(at, "float", object);
    }
  }
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

float saturate_to_f32(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Example: 1e39 is beyond float's largest finite value (about 3.4e38), so it becomes +inf.
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  // NaN fails both tests and converts as NaN.
  return static_cast<float>(value);
}

bool F32::convert(PyObject* object, const ArgName& at, Value& out) {
  double wide = 0;
  if (!F64::convert(object, at, wide)) return false;
  out = saturate_to_f32(wide);
  return true;
}

}  // namespace zorbet::py
