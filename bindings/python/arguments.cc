/*
 * Matches a vectorcall's positional arguments and keyword names to a CallShape's parameters, one
 * borrowed slot per parameter, and builds a docstring that starts with a text signature. The
 * shape's parameter names are interned into it on the first call that passes a keyword, and later
 * calls reuse them.
 */
#include "arguments.h"

namespace zorbet::py {

namespace {

bool intern_names(const CallShape& shape) {
  // Interning is all or nothing: a non-null first slot means every name is done. A failure clears
  // the slots already made, so the next keyword call tries again.
  if (shape.count == 0 || shape.interned_names[0] != nullptr) return true;
  for (size_t i = 0; i < shape.count; ++i) {
    PyObject* name = PyUnicode_InternFromString(shape.params[i].name);
    if (name == nullptr) {
      for (size_t j = 0; j < i; ++j) Py_CLEAR(shape.interned_names[j]);
      return false;
    }
    shape.interned_names[i] = name;
  }
  return true;
}

// The parameter a keyword names, or -1; -2 with an exception set.
Py_ssize_t find_keyword(const CallShape& shape, PyObject* keyword) {
  // The compiler interns keyword names in calls: identity finds them.
  for (size_t i = 0; i < shape.count; ++i) {
    if (shape.interned_names[i] == keyword) return static_cast<Py_ssize_t>(i);
  }
  // A keyword that equals a name but is a different object, such as one built at run time, is
  // found by value here.
  for (size_t i = 0; i < shape.count; ++i) {
    int cmp = PyUnicode_Compare(keyword, shape.interned_names[i]);
    if (cmp == 0) return static_cast<Py_ssize_t>(i);
    // PyUnicode_Compare also returns -1 for "less than", so only a pending exception makes this an
    // error.
    if (cmp == -1 && PyErr_Occurred()) return -2;
  }
  return -1;
}

}  // namespace

bool match_arguments_slow(const CallShape& shape, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          PyObject** slots) {
  auto count = static_cast<Py_ssize_t>(shape.count);
  // Example: with two parameters and three positionals, the message is "f() takes at most 2
  // arguments (3 given)".
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd argument%s (%zd given)", shape.function, count,
                 count == 1 ? "" : "s", nargs);
    return false;
  }
  // A null slot marks a parameter not yet given. The duplicate check and the required check both
  // rely on this.
  for (Py_ssize_t i = 0; i < count; ++i) slots[i] = i < nargs ? args[i] : nullptr;
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    if (nkw < 0) return false;
    if (nkw > 0 && !intern_names(shape)) return false;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* keyword = PyTuple_GetItem(kwnames, k);
      if (keyword == nullptr) return false;
      Py_ssize_t at = find_keyword(shape, keyword);
      if (at == -2) return false;
      if (at == -1) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", shape.function, keyword);
        return false;
      }
      if (slots[at] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", shape.function,
                     shape.params[at].name);
        return false;
      }
      // In vectorcall layout, keyword values follow the nargs positionals, in kwnames order.
      slots[at] = args[nargs + k];
    }
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    // An omitted parameter that has a default stays null. Only a required one fails here, numbered
    // from 1.
    if (slots[i] == nullptr && shape.params[i].default_text == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", shape.function,
                   shape.params[i].name, i + 1);
      return false;
    }
  }
  return true;
}

std::string signature_doc(const char* name, bool with_self, const ParamDef* params, size_t count, const char* summary) {
  std::string doc = name;
  doc += '(';
  // With no parameters, no comma trails, giving "name($self)".
  if (with_self) doc += count > 0 ? "$self, " : "$self";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) doc += ", ";
    doc += params[i].name;
    if (params[i].default_text != nullptr) {
      doc += '=';
      doc += params[i].default_text;
    }
  }
  doc += ")\n--\n\n";
  if (summary != nullptr) doc += summary;
  return doc;
}

}  // namespace zorbet::py
