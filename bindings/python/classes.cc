// The classes that are still shells: each a final class of its own with the
// docstring it shows, holding no state and no methods of its own yet. Store, Writer,
// Reader, Schema, Space, Record and Search live in their own files.
#include "classes.h"

#include "native_class.h"

namespace zorbet::py {

namespace {

struct NoState {};

enum Shell : size_t { kStored, kPartitioned, kView, kCount };

constexpr NativeClassDef kShells[kCount] = {
    native_class_def<NoState>("builtins.Stored", nullptr, false),
    native_class_def<NoState>("builtins.Partitioned", nullptr, false),
    native_class_def<NoState>("builtins.View",
                              "A resolved set of physical partition collections (input to\n"
                              "`Store.search_view` / `Reader.search_view`).",
                              false),
};

PyTypeObject* shell_class(Shell which) {
  static PyTypeObject* cache[kCount] = {};
  return native_class(cache[which], kShells[which]);
}

}  // namespace

PyTypeObject* stored_class() { return shell_class(kStored); }
PyTypeObject* partitioned_class() { return shell_class(kPartitioned); }
PyTypeObject* view_class() { return shell_class(kView); }

}  // namespace zorbet::py
