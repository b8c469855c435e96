// The module's seven exception classes, the binding layer's panic exception,
// and `error_to_pyerr`, the one road from an engine `Error` to Python.
//
// The exception classes are made by the interpreter's exception factory once
// per process ("_native.<Name>", no docstring, one argument: the message) and
// kept for its life. The panic exception is a `BaseException` subclass of its
// own, kept off the module, so that `except ZorbetError` and `except
// Exception` do not catch a failed internal assertion or another abnormal
// stop; the process keeps running.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace zorbet::py {

// In the order the module adds them.
enum class ExceptionClass : uint8_t {
  Zorbet,
  Corruption,
  Busy,
  Unsupported,
  Validation,
  NotCalibrated,
  SchemaMismatch,
};
inline constexpr size_t kExceptionClassCount = 7;

// The attribute name of an exception class ("ZorbetError").
const char* exception_class_name(ExceptionClass which);

// Borrowed reference to the class, made on first need; null with the panic
// exception set when the interpreter refuses to make it.
PyObject* exception_class(ExceptionClass which);

// Borrowed reference to the panic exception class, made on first need; null
// with the interpreter's exception set when it cannot be made.
PyObject* panic_class();

// Sets the panic exception with `message`.
void raise_panic(std::string_view message);

// Sets the Python exception for `error`: a bug flag first (the panic), then
// the class and message its kind maps to. An Io error with an error number
// becomes the OSError subclass Python raises for that number, with errno,
// strerror (the message) and filename (the error's path, or None) set; one
// without, an OSError of its message alone. OutOfMemory becomes MemoryError
// with `out_of_memory_text` (see raise_out_of_memory).
void error_to_pyerr(const Error& error, const char* out_of_memory_text = nullptr);

// Sets MemoryError with `text` ("put: out of memory"; "out of memory" when
// null), a text made beforehand so that raising asks for little memory; when
// even its str cannot be made, the interpreter's own MemoryError, which needs
// none.
void raise_out_of_memory(const char* text);

// A str from bytes an engine message holds; bytes that are not UTF-8 are
// replaced rather than failing the raise. New reference, or null.
PyObject* message_to_str(std::string_view message);

}  // namespace zorbet::py
