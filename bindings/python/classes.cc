// The ten classes as shells: each a final class of its own with the
// docstring it shows, holding no state and no methods of its own yet.
#include "classes.h"

#include "native_class.h"

namespace zorbet::py {

namespace {

struct NoState {};

enum Shell : size_t {
  kStore,
  kWriter,
  kReader,
  kSchema,
  kSpace,
  kRecord,
  kSearch,
  kStored,
  kPartitioned,
  kView,
  kCount
};

constexpr NativeClassDef kShells[kCount] = {
    native_class_def<NoState>("builtins.Store", nullptr, false),
    native_class_def<NoState>("builtins.Writer",
                              "The single serialized writer of a store.\n\n"
                              "Bound to the thread that acquired it: the single-writer lock it holds must be\n"
                              "released on that thread.",
                              false),
    native_class_def<NoState>("builtins.Reader", nullptr, false),
    native_class_def<NoState>("builtins.Schema",
                              "Schema()\n--\n\n"
                              "Native schema builder. The facade lowers its declarative field list into one\n"
                              "`text` or `vector` call per field and hands the whole object to\n"
                              "`Store.collection` or `Store.partitioned`.",
                              true),
    native_class_def<NoState>("builtins.Space",
                              "Opaque handle to a defined space (returned by `Store::define_space` /\n"
                              "`Store::space`, bound via `Text(space=...)` / `Vector(space=...)`).",
                              false),
    native_class_def<NoState>("builtins.Record", "Record()\n--\n\n", true),
    native_class_def<NoState>("builtins.Search", "Search()\n--\n\n", true),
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
PyTypeObject* schema_class() { return shell_class(kSchema); }
PyTypeObject* space_class() { return shell_class(kSpace); }
PyTypeObject* record_class() { return shell_class(kRecord); }
PyTypeObject* search_class() { return shell_class(kSearch); }
PyTypeObject* stored_class() { return shell_class(kStored); }
PyTypeObject* partitioned_class() { return shell_class(kPartitioned); }
PyTypeObject* view_class() { return shell_class(kView); }

}  // namespace zorbet::py
