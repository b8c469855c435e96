#include "writer_object.h"

#include <utility>

namespace zorbet::py {

namespace {

using WriterObject = Instance<WriterState>;

void writer_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<WriterObject*>(object);
  if (self->state.writer && self->state.owner != std::this_thread::get_id()) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_SetString(PyExc_RuntimeError, "Writer collected on a thread other than the one that acquired it");
    // Named by its class: the object itself is past its last reference, and
    // the hook would take a new one.
    PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(Py_TYPE(object)));
    PyErr_Restore(type, value, traceback);
  }
  dealloc_instance<WriterState>(object);
}

constexpr NativeClassDef kWriterDef{"builtins.Writer",
                                    "The single serialized writer of a store.\n\n"
                                    "Bound to the thread that acquired it: the single-writer lock it holds must be\n"
                                    "released on that thread.",
                                    static_cast<int>(sizeof(WriterObject)),
                                    &writer_dealloc,
                                    nullptr,
                                    nullptr,
                                    nullptr};

}  // namespace

PyTypeObject* writer_class() {
  static PyTypeObject* cache = nullptr;
  return native_class(cache, kWriterDef);
}

PyObject* new_py_writer(db::OwnedWriter&& writer) {
  PyTypeObject* type = writer_class();
  if (type == nullptr) return nullptr;
  WriterObject* object = new_instance<WriterState>(type);
  if (object == nullptr) return nullptr;
  object->state.writer.emplace(std::move(writer));
  object->state.owner = std::this_thread::get_id();
  return reinterpret_cast<PyObject*>(object);
}

}  // namespace zorbet::py
