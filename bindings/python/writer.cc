// The Writer class: the owned single writer of a store, or nothing once closed.
#include "classes.h"
#include "native_class.h"

namespace zorbet::py {

namespace {

struct PyWriter {};

}  // namespace

PyTypeObject* writer_class() {
  static PyTypeObject* cache = nullptr;
  static constexpr NativeClassDef kDef =
      native_class_def<PyWriter>("builtins.Writer",
                                 "The single serialized writer of a store.\n\nBound to the thread that acquired it: "
                                 "the single-writer lock it holds must be\nreleased on that thread.",
                                 false);
  return native_class(cache, kDef);
}

}  // namespace zorbet::py
