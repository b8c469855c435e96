/*
 * Turns engine errors into Python exceptions. error_to_pyerr checks the bug flag first and sends a
 * bug to the panic exception; otherwise it maps each error kind to OSError, MemoryError or one of
 * seven classes built from the kExceptions table. The classes and the panic class are created on
 * first use and cached for the life of the process in exception_cache and panic_cache. ZorbetError
 * is always created before any other class, since the rest derive from it. Messages are decoded as
 * UTF-8 with replacement, so bad bytes never fail a raise.
 */
#include "errors.h"

#include <string>

namespace zorbet::py {

namespace {

// Name, qualified name and docstring handed to the interpreter's exception factory for one class.
struct ExceptionDef {
  const char* name;
  const char* full_name;
  const char* doc;
};

// Indexed by static_cast<size_t>(ExceptionClass), so the rows must stay in the enum's order; row 0
// is the base ZorbetError.
constexpr ExceptionDef kExceptions[kExceptionClassCount] = {
    {"ZorbetError", "_native.ZorbetError",
     "The base class of the store's errors; str(error) is the message. Raised itself for a\n"
     "failure with no class of its own, such as \"compression: ...\"."},
    {"CorruptionError", "_native.CorruptionError",
     "The file's bytes fail a check: a checksum, a signature or a cross-reference between\n"
     "its parts. Opening a damaged file raises it, and so may reading a damaged record."},
    {"BusyError", "_native.BusyError",
     "Something else holds what the call needs: a compaction while a writer of the store is\n"
     "open, a key changed through another `Store` of the file, a commit after another\n"
     "process committed to the file (open the store again)."},
    {"UnsupportedError", "_native.UnsupportedError",
     "A call the store does not do: a closed writer (\"writer is closed\"), a second text\n"
     "field, a vector dimension that is not a positive multiple of 64 or above 4096,\n"
     "replacing or deleting a key whose vectors are not committed yet (\"commit() first\")."},
    {"ValidationError", "_native.ValidationError",
     "A value the store refuses: a key, option word, array layout, record or request that\n"
     "does not fit; an unknown collection or field; a staged vector read before its commit\n"
     "(\"read_vector: ... not yet committed\"); and a file whose bytes break the format\n"
     "(for example \"header magic mismatch\")."},
    {"NotCalibratedError", "_native.NotCalibratedError",
     "A vector search on a space whose codec no commit has fitted yet: commit a batch\n"
     "containing vectors first."},
    {"SchemaMismatchError", "_native.SchemaMismatchError",
     "A collection declared again with a schema that differs from the one kept in the file."},
};

// Process-wide; see exception_class.
PyObject* exception_cache[kExceptionClassCount] = {};
// Holds the panic class once panic_class has made it, kept for the process's life like the entries
// of exception_cache.
PyObject* panic_cache = nullptr;

void raise_with_message(PyObject* type, std::string_view message) {
  PyObject* text = message_to_str(message);
  // A failed decode leaves the interpreter's own exception set, and that is what the caller sees
  // instead of `type`.
  if (text == nullptr) return;
  // One argument, the message: str(exc) is the message.
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

// OSError(errno, strerror[, filename]): called so, OSError itself picks the
// subclass of the error number (FileExistsError, PermissionError, ...) and
// fills errno, strerror and filename, as open() raises them. The path is
// decoded as os functions decode one. Without an error number (a file too
// short to read) errno is None and the class OSError.
void raise_os_error(const Error& error) {
  // An error number of 0 means none, so errno becomes None; with a real number OSError picks the
  // matching subclass, e.g. FileNotFoundError for a missing file.
  PyObject* number = error.io_errno() != 0 ? PyLong_FromLong(error.io_errno()) : Py_NewRef(Py_None);
  PyObject* text = message_to_str(error.message());
  PyObject* filename = nullptr;
  if (!error.path().empty()) {
    filename = PyUnicode_DecodeFSDefaultAndSize(error.path().data(), static_cast<Py_ssize_t>(error.path().size()));
  }
  PyObject* args = nullptr;
  // The arguments are built only when every needed piece exists: a path that failed to decode
  // stops the raise rather than dropping the filename, leaving the decode's exception set.
  if (number != nullptr && text != nullptr && (error.path().empty() || filename != nullptr)) {
    args = filename != nullptr ? PyTuple_Pack(3, number, text, filename) : PyTuple_Pack(2, number, text);
  }
  // The parts are released before the check below so every exit stays balanced; PyTuple_Pack took
  // its own references.
  Py_XDECREF(number);
  Py_XDECREF(text);
  Py_XDECREF(filename);
  if (args == nullptr) return;
  PyObject* made = PyObject_CallObject(PyExc_OSError, args);
  Py_DECREF(args);
  if (made == nullptr) return;
  // Raised with the instance's own type rather than PyExc_OSError, so except clauses see the
  // subclass OSError chose.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(made)), made);
  Py_DECREF(made);
}

void raise_class(ExceptionClass which, std::string_view message) {
  PyObject* type = exception_class(which);
  // Null means creating the class failed and the panic exception is already set.
  if (type == nullptr) return;
  raise_with_message(type, message);
}

}  // namespace

const char* exception_class_name(ExceptionClass which) { return kExceptions[static_cast<size_t>(which)].name; }

// The class derives from BaseException, so `except Exception` does not catch it; a failed creation
// leaves panic_cache null and is tried again on the next call.
PyObject* panic_class() {
  if (panic_cache == nullptr) {
    panic_cache = PyErr_NewException("_native.PanicException", PyExc_BaseException, nullptr);
  }
  return panic_cache;
}

void raise_panic(std::string_view message) {
  PyObject* type = panic_class();
  if (type == nullptr) return;
  raise_with_message(type, message);
}

PyObject* exception_class(ExceptionClass which) {
  auto index = static_cast<size_t>(which);
  // A cached class is returned borrowed; the cache keeps the one strong reference.
  if (exception_cache[index] != nullptr) return exception_cache[index];
  PyObject* base = PyExc_Exception;
  // Every class other than ZorbetError derives from ZorbetError, which this recursion creates on
  // first need.
  if (which != ExceptionClass::Zorbet) {
    base = exception_class(ExceptionClass::Zorbet);
    if (base == nullptr) return nullptr;
  }
  PyObject* made = PyErr_NewExceptionWithDoc(kExceptions[index].full_name, kExceptions[index].doc, base, nullptr);
  if (made == nullptr) {
    // The factory's exception is replaced by the panic; if the panic class cannot be made either,
    // its creation error is what stays set.
    PyErr_Clear();
    raise_panic(std::string("cannot create exception class ") + kExceptions[index].name);
    return nullptr;
  }
  exception_cache[index] = made;
  return made;
}

PyObject* message_to_str(std::string_view message) {
  return PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
}

void raise_out_of_memory(const char* text) {
  PyObject* message = PyUnicode_FromString(text != nullptr ? text : "out of memory");
  // When even the message str cannot be built, the interpreter's own MemoryError is raised
  // instead.
  if (message == nullptr) {
    PyErr_Clear();
    PyErr_NoMemory();
    return;
  }
  PyErr_SetObject(PyExc_MemoryError, message);
  Py_DECREF(message);
}

void error_to_pyerr(const Error& error, const char* out_of_memory_text) {
  // The bug flag wins over the kind: a bug of any kind becomes the panic.
  if (error.is_bug()) {
    raise_panic(error.message());
    return;
  }
  // Each case returns, so only a kind value the switch does not list reaches the fallback after
  // it.
  switch (error.kind()) {
    case ErrorKind::Io:
      // Without an error number and a path (a NUL byte in a path) the
      // message alone, and errno stays None.
      if (error.io_errno() != 0 || !error.path().empty()) {
        raise_os_error(error);
      } else {
        raise_with_message(PyExc_OSError, error.message());
      }
      return;
    case ErrorKind::Format:
    case ErrorKind::Serde: raise_class(ExceptionClass::Validation, error.message()); return;
    case ErrorKind::Integrity: raise_class(ExceptionClass::Corruption, error.message()); return;
    // The engine's message is dropped for a fixed text, so every signature failure reads the same.
    case ErrorKind::Signature: raise_class(ExceptionClass::Corruption, "signature verification failed"); return;
    // Prefixed so the base class's message names its source: a message "bad frame" becomes
    // "compression: bad frame".
    case ErrorKind::Compression: raise_class(ExceptionClass::Zorbet, "compression: " + error.message()); return;
    case ErrorKind::Unsupported: raise_class(ExceptionClass::Unsupported, error.message()); return;
    // Only these two keep the engine's display text.
    case ErrorKind::NotCalibrated: raise_class(ExceptionClass::NotCalibrated, error.to_string()); return;
    case ErrorKind::SchemaMismatch: raise_class(ExceptionClass::SchemaMismatch, error.to_string()); return;
    case ErrorKind::Busy: raise_class(ExceptionClass::Busy, error.message()); return;
    case ErrorKind::Other: raise_class(ExceptionClass::Zorbet, error.message()); return;
    // Forwards the caller's prepared text, which may be null for the default "out of memory".
    case ErrorKind::OutOfMemory: raise_out_of_memory(out_of_memory_text); return;
  }
  // Reached only by a kind value the switch does not list; it raises the base class with the
  // message.
  raise_class(ExceptionClass::Zorbet, error.message());
}

}  // namespace zorbet::py
