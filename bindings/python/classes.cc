// The classes that are still shells: each a final class of its own with the
// docstring it shows, holding no state and no methods of its own yet. Schema,
// Space, Record and Search live in their own files.
#include "classes.h"

#include "native_class.h"

namespace zorbet::py {

namespace {

struct NoState {};

enum Shell : size_t { kStore, kWriter, kReader, kStored, kPartitioned, kView, kCount };

constexpr NativeClassDef kShells[kCount] = {
    native_class_def<NoState>("builtins.Store", nullptr, false),
    native_class_def<NoState>("builtins.Writer",
                              "The single serialized writer of a store.\n\n"
                              "Bound to the thread that acquired it: the single-writer lock it holds must be\n"
                              "released on that thread.",
                              false),
    native_class_def<NoState>("builtins.Reader", nullptr, false),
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

PyTypeObject* store_class() { return shell_class(kStore); }
PyTypeObject* writer_class() { return shell_class(kWriter); }
PyTypeObject* reader_class() { return shell_class(kReader); }
PyTypeObject* stored_class() { return shell_class(kStored); }
PyTypeObject* partitioned_class() { return shell_class(kPartitioned); }
PyTypeObject* view_class() { return shell_class(kView); }

}  // namespace zorbet::py
