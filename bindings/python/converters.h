// The argument converters, one per expected type. A method's parameter table
// names one for each parameter; they run in signature order after the
// arguments are matched.
//
// Each converter has a `Value` (what the method body receives), and
// `convert(object, at, value)`, false with the exception set on failure. A
// failed conversion is a TypeError naming the parameter, an integer outside
// its width the interpreter's OverflowError, and an exception raised by user
// code (`__index__`, `__float__`) passes as it is. Converters whose parameter
// may have a default also have `fallback(text)`, the value of the default as
// the text signature shows it. Only `Optional` accepts None, and only a
// parameter whose default is None takes it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "borrow.h"
#include "native_class.h"

namespace zorbet::py {

// Where a conversion happens, for its messages.
struct ArgName {
  const char* function;
  const char* param;
};

// Sets "<function>() argument '<param>' must be <expected>, not <type>" and
// returns false.
bool raise_argument_type(const ArgName& at, const char* expected, PyObject* got);

// str, as UTF-8 borrowed from the object for the call. A str with no UTF-8
// form (a lone surrogate) is a TypeError like any other failed conversion.
struct Str {
  using Value = std::string_view;
  static bool convert(PyObject* object, const ArgName& at, Value& out);
  static constexpr Value fallback(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
      throw std::logic_error("a str default is written in double quotes");
    }
    return text.substr(1, text.size() - 2);
  }
};

// A file path: a str, a bytes, or an object whose `__fspath__` gives one of
// them. A str is encoded in the interpreter's file-system encoding (its
// error handler turns the surrogates of undecodable bytes back into those
// bytes), a bytes taken byte for byte. A NUL byte stays in the path, for the
// storage core to refuse. Anything else, a str the encoding cannot take (a
// lone surrogate outside the escaped bytes) included, is a TypeError naming
// the parameter.
struct Path {
  using Value = std::string;
  static bool convert(PyObject* object, const ArgName& at, Value& out);
};

// The value of an integer default written in decimal digits, "-" first for
// a negative one.
constexpr int64_t parse_default_int(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) throw std::logic_error("an integer default is written in digits");
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw std::logic_error("an integer default is written in digits");
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

bool convert_u64(PyObject* object, const ArgName& at, uint64_t max, uint64_t& out);
bool convert_i64(PyObject* object, const ArgName& at, int64_t& out);

// An unsigned integer of the width of `Int`, through `__index__`.
template <class Int>
struct Unsigned {
  using Value = Int;
  static bool convert(PyObject* object, const ArgName& at, Value& out) {
    uint64_t wide = 0;
    if (!convert_u64(object, at, std::numeric_limits<Int>::max(), wide)) return false;
    out = static_cast<Int>(wide);
    return true;
  }
  static constexpr Value fallback(std::string_view text) { return static_cast<Value>(parse_default_int(text)); }
};
using U8 = Unsigned<uint8_t>;
using U32 = Unsigned<uint32_t>;
using U64 = Unsigned<uint64_t>;

struct I64 {
  using Value = int64_t;
  static bool convert(PyObject* object, const ArgName& at, Value& out) { return convert_i64(object, at, out); }
  static constexpr Value fallback(std::string_view text) { return parse_default_int(text); }
};

// True or False only: an int, None or any other object is a TypeError naming
// the parameter, as the interpreter's own flags are not truth-tested here.
struct Bool {
  using Value = bool;
  static bool convert(PyObject* object, const ArgName& at, Value& out);
  static constexpr Value fallback(std::string_view text) {
    if (text != "True" && text != "False") throw std::logic_error("a bool default is True or False");
    return text == "True";
  }
};

// A float, an int, or anything with `__float__` or `__index__`.
struct F64 {
  using Value = double;
  static bool convert(PyObject* object, const ArgName& at, Value& out);
};

// As F64, then narrowed: a finite value beyond float's range becomes an
// infinity of its sign (the plain cast is undefined there); NaN stays NaN.
struct F32 {
  using Value = float;
  static bool convert(PyObject* object, const ArgName& at, Value& out);
};
float saturate_to_f32(double value);

// None (or an omitted argument) as no value; anything else through `Conv`.
template <class Conv>
struct Optional {
  using Value = std::optional<typename Conv::Value>;
  static bool convert(PyObject* object, const ArgName& at, Value& out) {
    if (object == Py_None) {
      out.reset();
      return true;
    }
    typename Conv::Value inner{};
    if (!Conv::convert(object, at, inner)) return false;
    out.emplace(std::move(inner));
    return true;
  }
  static constexpr Value fallback(std::string_view text) {
    if (text != "None") throw std::logic_error("an optional parameter defaults to None");
    return std::nullopt;
  }
};

// An instance of one of the module's classes, held shared until the call
// returns.
template <class State>
class Borrowed {
 public:
  Borrowed() = default;
  Instance<State>& operator*() const { return *object_; }
  Instance<State>* operator->() const { return object_; }
  PyObject* object() const { return reinterpret_cast<PyObject*>(object_); }

  bool take(PyObject* object) {
    auto* instance = reinterpret_cast<Instance<State>*>(object);
    if (!hold_.acquire(object, instance->borrow)) return false;
    object_ = instance;
    return true;
  }

 private:
  Instance<State>* object_ = nullptr;
  SharedHold hold_;
};

// Sets the TypeError for an argument that is not an instance of `type`.
bool raise_not_instance(const ArgName& at, PyTypeObject* type, PyObject* got);

// `Class` returns the class (borrowed; null with the exception set).
template <class State, PyTypeObject* (*Class)()>
struct Object {
  using Value = Borrowed<State>;
  static bool convert(PyObject* object, const ArgName& at, Value& out) {
    PyTypeObject* type = Class();
    if (type == nullptr) return false;
    // The classes are final: the exact type is the only one.
    if (Py_TYPE(object) != type) return raise_not_instance(at, type, object);
    return out.take(object);
  }
};

}  // namespace zorbet::py
