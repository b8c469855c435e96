// The matching of a call's arguments to a method's parameters, before any of
// them is converted. Every parameter is positional-or-keyword; those with a
// default may be omitted. A surplus positional argument, an unknown keyword,
// an argument given twice or a missing required one is a TypeError, raised
// before anything else happens.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>

namespace zorbet::py {

struct ParamDef {
  const char* name = nullptr;
  // The default as the text signature shows it ("None", "\"bm25\""); null
  // for a required parameter.
  const char* default_text = nullptr;
};

struct CallShape {
  // The name messages show ("top_k").
  const char* function;
  const ParamDef* params;
  size_t count;
  // `count` slots for the parameter names as interned str, made on the first
  // call that passes a keyword.
  PyObject** interned_names;
};

// Fills `slots[0..count)` with the borrowed argument of each parameter, null
// for an omitted one. False with TypeError set when the call does not match.
// (method.h matches the common call in line and comes here for the others.)
bool match_arguments_slow(const CallShape& shape, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          PyObject** slots);

// The docstring: the text signature (with "$self" first for a method), a
// line "--", a blank line, then the summary if there is one.
std::string signature_doc(const char* name, bool with_self, const ParamDef* params, size_t count, const char* summary);

}  // namespace zorbet::py
