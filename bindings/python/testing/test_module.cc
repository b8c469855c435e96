// _native_test: a test-only module on the binding's own tables. Each function
// exercises one piece of the calling rules (a converter, a failure of the
// entry guard, a hold, work without the interpreter lock) so the Python
// tests can reach it without a store; the call-shape benchmark uses the
// `top_k` and `text` shapes beside the same shapes parsed by
// PyArg_ParseTupleAndKeywords and an empty function. Never installed.
#include <Python.h>

#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "errors.h"
#include "keys.h"
#include "method.h"
#include "native_class.h"
#include "ndarray.h"
#include "without_gil.h"

namespace zorbet::py {

namespace {

PyObject* none() { Py_RETURN_NONE; }

PyObject* str_of(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Converters, one function each: the value as converted.

constexpr Signature<Str> kTakeStr{"take_str", {{{"value"}}}};
Result<PyObject*> take_str(std::string_view value) { return str_of(value); }

constexpr Signature<U8> kTakeU8{"take_u8", {{{"value"}}}};
Result<PyObject*> take_u8(uint8_t value) { return PyLong_FromUnsignedLong(value); }

constexpr Signature<U32> kTakeU32{"take_u32", {{{"value"}}}};
Result<PyObject*> take_u32(uint32_t value) { return PyLong_FromUnsignedLong(value); }

constexpr Signature<U64> kTakeU64{"take_u64", {{{"value"}}}};
Result<PyObject*> take_u64(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

constexpr Signature<I64> kTakeI64{"take_i64", {{{"value"}}}};
Result<PyObject*> take_i64(int64_t value) { return PyLong_FromLongLong(value); }

constexpr Signature<F64> kTakeF64{"take_f64", {{{"value"}}}};
Result<PyObject*> take_f64(double value) { return PyFloat_FromDouble(value); }

constexpr Signature<F32> kTakeF32{"take_f32", {{{"value"}}}};
Result<PyObject*> take_f32(float value) { return PyFloat_FromDouble(value); }

// A vector copied out of its array, handed back as a new array.
constexpr Signature<F32Vector> kTakeVector{"take_vector", {{{"values"}}}};
Result<PyObject*> take_vector(F32Array values) {
  ZORBET_TRY(check_f32_layout(values, "vector must be a C-contiguous float32 array"));
  return f32_vec_into_ndarray(copy_f32_rows(values));
}

// Rows copied in row order: (rows, columns, the values as one flat array).
constexpr Signature<F32Matrix> kTakeMatrix{"take_matrix", {{{"rows"}}}};
Result<PyObject*> take_matrix(F32Array rows) {
  ZORBET_TRY(check_f32_layout(rows, "rows must be a C-contiguous float32 2-D array"));
  PyObject* flat = f32_vec_into_ndarray(copy_f32_rows(rows));
  if (flat == nullptr) return nullptr;
  return Py_BuildValue("(nnN)", static_cast<Py_ssize_t>(rows.rows()), static_cast<Py_ssize_t>(rows.columns()), flat);
}

// n floats 0, 1, ..., n - 1 adopted by a new array.
constexpr Signature<U32> kF32Vec{"f32_vec", {{{"n"}}}};
Result<PyObject*> f32_vec(uint32_t n) {
  std::vector<float> values(n);
  for (uint32_t i = 0; i < n; ++i) values[i] = static_cast<float>(i);
  return f32_vec_into_ndarray(std::move(values));
}

// The method shapes of the benchmark, and the `text` shape's values.

constexpr Signature<U64> kTopK{"top_k", {{{"k"}}}};
Result<PyObject*> top_k(uint64_t /*k*/) { return none(); }

constexpr std::array<ParamDef, 6> kTextParams = {
    {{"field"}, {"query"}, {"scorer", "\"bm25\""}, {"k1", "None"}, {"b", "None"}, {"tf_mode", "None"}}};
using TextSignature = Signature<Str, Str, Str, Optional<F64>, Optional<F64>, Optional<Str>>;

constexpr TextSignature kText{"text", kTextParams};
Result<PyObject*> text(std::string_view, std::string_view, std::string_view, std::optional<double>,
                       std::optional<double>, std::optional<std::string_view>) {
  return none();
}

PyObject* optional_float(std::optional<double> value) { return value ? PyFloat_FromDouble(*value) : none(); }

constexpr TextSignature kTextValues{"text_values", kTextParams};
Result<PyObject*> text_values(std::string_view field, std::string_view query, std::string_view scorer,
                              std::optional<double> k1, std::optional<double> b,
                              std::optional<std::string_view> tf_mode) {
  return Py_BuildValue("(NNNNNN)", str_of(field), str_of(query), str_of(scorer), optional_float(k1), optional_float(b),
                       tf_mode ? str_of(*tf_mode) : none());
}

// The floor of the benchmark: one positional argument, no matching at all.
PyObject* empty(PyObject*, PyObject* const*, Py_ssize_t) { Py_RETURN_NONE; }

PyObject* parsed_top_k(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"k", nullptr};
  PyObject* k = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:parsed_top_k", const_cast<char**>(keywords), &k)) {
    return nullptr;
  }
  unsigned long long value = PyLong_AsUnsignedLongLong(k);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* parsed_text(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"field", "query", "scorer", "k1", "b", "tf_mode", nullptr};
  const char* field = nullptr;
  const char* query = nullptr;
  const char* scorer = "bm25";
  PyObject* k1 = Py_None;
  PyObject* b = Py_None;
  PyObject* tf_mode = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ss|sOOO:parsed_text", const_cast<char**>(keywords), &field, &query,
                                   &scorer, &k1, &b, &tf_mode)) {
    return nullptr;
  }
  for (PyObject* number : {k1, b}) {
    if (number != Py_None && PyFloat_AsDouble(number) == -1.0 && PyErr_Occurred()) return nullptr;
  }
  if (tf_mode != Py_None && PyUnicode_AsUTF8AndSize(tf_mode, nullptr) == nullptr) return nullptr;
  Py_RETURN_NONE;
}

// Failures through the entry guard.

Error error_of_kind(uint8_t kind, std::string_view message, std::string_view detail, int64_t errnum) {
  std::string text(message);
  switch (static_cast<ErrorKind>(kind)) {
    case ErrorKind::Io: return errnum != 0 ? Error::io(static_cast<int>(errnum), text) : Error::io_message(text);
    case ErrorKind::Format: return Error::format(text);
    case ErrorKind::Serde: return Error::serde(text);
    case ErrorKind::Integrity: return Error::integrity(text);
    case ErrorKind::Signature: return Error::signature();
    case ErrorKind::Compression: return Error::compression(text);
    case ErrorKind::Unsupported: return Error::unsupported(text);
    case ErrorKind::NotCalibrated: return Error::not_calibrated(text);
    case ErrorKind::SchemaMismatch: return Error::schema_mismatch(text, std::string(detail));
    case ErrorKind::Busy: return Error::busy(text);
    case ErrorKind::Other: return Error::other(text);
  }
  return Error::bug("no error kind " + std::to_string(kind));
}

// kind: the ErrorKind's number; message: its text (for NotCalibrated the
// space, for SchemaMismatch the collection); detail: SchemaMismatch's
// detail; errnum: Io's error number (0 for none).
constexpr Signature<U8, Str, Str, I64> kRaiseError{"raise_error",
                                                   {{{"kind"}, {"message"}, {"detail", "\"\""}, {"errnum", "0"}}}};
Result<PyObject*> raise_error(uint8_t kind, std::string_view message, std::string_view detail, int64_t errnum) {
  return error_of_kind(kind, message, detail, errnum);
}

constexpr Signature<Str> kRaiseBug{"raise_bug", {{{"what"}}}};
Result<PyObject*> raise_bug(std::string_view what) { return Error::bug(what); }

constexpr Signature<> kRaiseBadAlloc{"raise_bad_alloc", {}};
Result<PyObject*> raise_bad_alloc() { throw std::bad_alloc(); }

constexpr Signature<Str> kRaiseCppException{"raise_cpp_exception", {{{"what"}}}};
Result<PyObject*> raise_cpp_exception(std::string_view what) { throw std::runtime_error(std::string(what)); }

// A key as (kind, value): ("str", str), ("u64", int) or ("bytes", bytes).
constexpr Signature<KeyArg> kExtractKey{"extract_key", {{{"key"}}}};
Result<PyObject*> extract_key_fn(db::Key key) {
  switch (key.kind()) {
    case db::Key::Kind::Str: return Py_BuildValue("(sN)", "str", str_of(key.str_value()));
    case db::Key::Kind::U64: return Py_BuildValue("(sK)", "u64", static_cast<unsigned long long>(key.u64_value()));
    case db::Key::Kind::Bytes: {
      const Bytes& bytes = key.bytes_value();
      return Py_BuildValue("(sN)", "bytes",
                           PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<Py_ssize_t>(bytes.size())));
    }
  }
  return Error::bug("unknown key kind");
}

// Work without the interpreter lock.
constexpr Signature<F64> kSleepWithoutGil{"sleep_without_gil", {{{"seconds"}}}};
Result<PyObject*> sleep_without_gil(double seconds) {
  without_gil([seconds] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
  return none();
}

// Probe: a class with a counter, for the holds.
struct ProbeState {
  uint64_t total = 0;
};

PyTypeObject* probe_class();

constexpr Signature<U64> kProbeAdd{"add", {{{"n"}}}, SelfHold::Exclusive, "Add n to the total."};
Result<PyObject*> probe_add(Instance<ProbeState>& self, uint64_t n) {
  self.state.total += n;
  return none();
}

constexpr Signature<> kProbeTotal{"total", {}, SelfHold::Shared};
Result<PyObject*> probe_total(Instance<ProbeState>& self) { return PyLong_FromUnsignedLongLong(self.state.total); }

PyMethodDef probe_methods[] = {
    method_def<kProbeAdd, probe_add>(),
    method_def<kProbeTotal, probe_total>(),
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* probe_class() {
  static PyTypeObject* cache = nullptr;
  static constexpr NativeClassDef kDef =
      native_class_def<ProbeState>("builtins.Probe", "Probe()\n--\n\n", true, probe_methods);
  return native_class(cache, kDef);
}

// An instance argument, held shared for the call.
constexpr Signature<Object<ProbeState, probe_class>, U64> kAddTo{"add_to", {{{"probe"}, {"n"}}}};
Result<PyObject*> add_to(Borrowed<ProbeState> probe, uint64_t n) {
  return PyLong_FromUnsignedLongLong(probe->state.total + n);
}

PyMethodDef module_methods[] = {
    method_def<kTakeStr, take_str>(),
    method_def<kTakeU8, take_u8>(),
    method_def<kTakeU32, take_u32>(),
    method_def<kTakeU64, take_u64>(),
    method_def<kTakeI64, take_i64>(),
    method_def<kTakeF64, take_f64>(),
    method_def<kTakeF32, take_f32>(),
    method_def<kTakeVector, take_vector>(),
    method_def<kTakeMatrix, take_matrix>(),
    method_def<kF32Vec, f32_vec>(),
    method_def<kTopK, top_k>(),
    method_def<kText, text>(),
    method_def<kTextValues, text_values>(),
    {"empty", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&empty)), METH_FASTCALL, nullptr},
    {"parsed_top_k", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&parsed_top_k)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"parsed_text", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&parsed_text)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    method_def<kRaiseError, raise_error>(),
    method_def<kRaiseBug, raise_bug>(),
    method_def<kRaiseBadAlloc, raise_bad_alloc>(),
    method_def<kRaiseCppException, raise_cpp_exception>(),
    method_def<kExtractKey, extract_key_fn>(),
    method_def<kSleepWithoutGil, sleep_without_gil>(),
    method_def<kAddTo, add_to>(),
    {nullptr, nullptr, 0, nullptr},
};

int add_borrowed(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  return PyModule_AddObjectRef(module, name, value);
}

int test_module_exec(PyObject* module) {
  if (add_borrowed(module, "Probe", reinterpret_cast<PyObject*>(probe_class())) < 0) return -1;
  for (size_t i = 0; i < kExceptionClassCount; ++i) {
    auto which = static_cast<ExceptionClass>(i);
    if (add_borrowed(module, exception_class_name(which), exception_class(which)) < 0) return -1;
  }
  return add_borrowed(module, "PanicException", panic_class());
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(test_module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_native_test",
    "Test-only probes of the zorbet._native binding.",
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace zorbet::py

PyMODINIT_FUNC PyInit__native_test(void) { return PyModuleDef_Init(&zorbet::py::module_def); }
