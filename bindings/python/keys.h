// User keys from Python values. `extract_key` tries, in order:
//   1. a str (or subclass): a string key, UTF-8; a str with no UTF-8 form
//      (a lone surrogate) is refused, "key must be str encodable as UTF-8
//      (it holds a lone surrogate)";
//   2. exactly a bool: refused, "key must be str, int, or bytes (got bool)";
//   3. anything with an integer index that fits 64 unsigned bits: an integer
//      key;
//   4. bytes or bytearray (or a subclass of either): a byte key;
//   5. any other sequence whose items are all integers 0 to 255: a byte key
//      of those items in order (a list or tuple of small ints, a memoryview
//      of bytes);
//   6. anything else: refused, "key must be str, int (non-negative, fits
//      u64), or bytes".
// The refusals are Format errors, raised through `error_to_pyerr` (so
// ValidationError, without the argument's name). What steps 3 to 5 raise on
// the way gives way to step 6's refusal only when it is an ordinary error:
// an exception that is not an Exception subclass (KeyboardInterrupt,
// SystemExit) and MemoryError pass as they are.
#pragma once

#include <Python.h>

#include <optional>

#include "converters.h"
#include "db/key.h"

namespace zorbet::py {

// The key, or nothing with the exception set.
std::optional<db::Key> extract_key(PyObject* object);

// The Python value a key was written as: str, int or bytes. New reference,
// or null with the exception set.
PyObject* key_to_py(const db::Key& key);

// A key argument, through `extract_key`.
struct KeyArg {
  using Value = db::Key;
  static std::optional<Value> convert_new(PyObject* object, const ArgName& /*at*/) { return extract_key(object); }
};

}  // namespace zorbet::py
