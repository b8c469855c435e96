// _native_test: a test-only module on the binding's own tables. Each function
// exercises one piece of the calling rules (a converter, a failure of the
// entry guard, a hold, work without the interpreter lock) so the Python
// tests can reach it without a store, except `hold_gate`, which holds the
// gate of a file opened through this module's own `Store` class (its engines
// are this module's, apart from those of zorbet._native); the call-shape
// benchmark uses the `top_k` and `text` shapes beside the same shapes parsed
// by PyArg_ParseTupleAndKeywords and an empty function. Never installed.
#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "classes.h"
#include "db/file_key_map.h"
#include "errors.h"
#include "file/store/segment_zstd.h"
#include "keys.h"
#include "method.h"
#include "native_class.h"
#include "ndarray.h"
#include "record_builder.h"
#include "schema_builder.h"
#include "search_builder.h"
#include "space_object.h"
#include "store_object.h"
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
    case ErrorKind::Io: {
      if (errnum == 0) return Error::io_message(text);
      Error io = Error::io(static_cast<int>(errnum), text);
      return detail.empty() ? io : std::move(io).at_path(std::string(detail));
    }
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
    case ErrorKind::OutOfMemory: return Error::out_of_memory(text);
  }
  return Error::bug("no error kind " + std::to_string(kind));
}

// kind: the ErrorKind's number; message: its text (for NotCalibrated the
// space, for SchemaMismatch the collection); detail: SchemaMismatch's
// detail, or the path of an Io with an error number; errnum: Io's error
// number (0 for none).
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

PyObject* key_data(const db::Key& key);

// A key as (kind, value): ("str", str), ("u64", int) or ("bytes", bytes).
constexpr Signature<KeyArg> kExtractKey{"extract_key", {{{"key"}}}};
Result<PyObject*> extract_key_fn(db::Key key) { return key_data(key); }

PyObject* key_data(const db::Key& key) {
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
  PyErr_SetString(PyExc_ValueError, "unknown key kind");
  return nullptr;
}

// Work without the interpreter lock.
constexpr Signature<F64> kSleepWithoutGil{"sleep_without_gil", {{{"seconds"}}}};
Result<PyObject*> sleep_without_gil(double seconds) {
  without_gil([seconds] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
  return none();
}

// The gate of a store's file (the one a commit holds while it calibrates
// and flushes), held by a thread of this module's own from `hold_gate(store)`
// until `release_gate()`. The store is one of this module's `Store`s: the
// engines it opens are its own. So that a put that keeps the interpreter
// lock while it waits cannot hang the test run, the thread lets go after
// kGateHoldLimit in any case.
constexpr std::chrono::seconds kGateHoldLimit{10};

struct GateHolder {
  std::mutex mu;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  std::thread thread;
};

GateHolder* gate_holder() {
  static GateHolder holder;
  return &holder;
}

constexpr Signature<Object<StoreState, store_class>> kHoldGate{"hold_gate", {{{"store"}}}};
Result<PyObject*> hold_gate(Borrowed<StoreState> store) {
  GateHolder& holder = *gate_holder();
  if (holder.thread.joinable()) return Error::other("hold_gate: the gate is held already");
  const std::shared_ptr<const db::StoreState> state = store->state.store->state();
  std::shared_ptr<db::FileKeyMap> file_keys = db::FileKeyMap::of(*state->engine, *state->keys);
  if (!file_keys) return Error::other("hold_gate: the file has no key map");
  holder.held = false;
  holder.release = false;
  holder.thread = std::thread([&holder, file_keys] {
    MutexLock gate(file_keys->gate());
    std::unique_lock<std::mutex> lock(holder.mu);
    holder.held = true;
    holder.changed.notify_all();
    holder.changed.wait_for(lock, kGateHoldLimit, [&holder] { return holder.release; });
  });
  std::unique_lock<std::mutex> lock(holder.mu);
  holder.changed.wait(lock, [&holder] { return holder.held; });
  return none();
}

constexpr Signature<> kReleaseGate{"release_gate", {}};
Result<PyObject*> release_gate() {
  GateHolder& holder = *gate_holder();
  if (!holder.thread.joinable()) return Error::other("release_gate: the gate is not held");
  {
    std::lock_guard<std::mutex> lock(holder.mu);
    holder.release = true;
  }
  holder.changed.notify_all();
  holder.thread.join();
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

// The builders' values as plain Python data.
//
// This module links its own copy of the binding, and with it its own class
// objects; the builders a test makes are zorbet._native's. Their layout is
// the same code's, so the functions below take (and make) instances of the
// classes that zorbet._native exports.
PyTypeObject* exported_class(const char* name, PyTypeObject*& cache) {
  if (cache != nullptr) return cache;
  PyObject* module = PyImport_ImportModule("zorbet._native");
  if (module == nullptr) return nullptr;
  PyObject* type = PyObject_GetAttrString(module, name);
  Py_DECREF(module);
  if (type == nullptr) return nullptr;
  if (!PyType_Check(type)) {
    Py_DECREF(type);
    PyErr_Format(PyExc_TypeError, "zorbet._native.%s is not a class", name);
    return nullptr;
  }
  // Kept for the life of the process, as the module keeps it.
  cache = reinterpret_cast<PyTypeObject*>(type);
  return cache;
}

PyTypeObject* native_record() {
  static PyTypeObject* cache = nullptr;
  return exported_class("Record", cache);
}
PyTypeObject* native_search() {
  static PyTypeObject* cache = nullptr;
  return exported_class("Search", cache);
}
PyTypeObject* native_schema() {
  static PyTypeObject* cache = nullptr;
  return exported_class("Schema", cache);
}
PyTypeObject* native_space() {
  static PyTypeObject* cache = nullptr;
  return exported_class("Space", cache);
}

// Any object, as it is.
struct AnyObject {
  using Value = PyObject*;
  static bool convert(PyObject* object, const ArgName&, Value& out) {
    out = object;
    return true;
  }
};

// A new list of `make(item)` for each item; null (and nothing leaked) when
// one of them fails.
template <class Range, class Make>
PyObject* list_of(const Range& items, Make make) {
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  for (const auto& item : items) {
    PyObject* value = make(item);
    if (value == nullptr || PyList_Append(list, value) < 0) {
      Py_XDECREF(value);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(value);
  }
  return list;
}

PyObject* float_list(std::span<const float> values) {
  return list_of(values, [](float v) { return PyFloat_FromDouble(v); });
}

PyObject* optional_i64(std::optional<int64_t> value) { return value ? PyLong_FromLongLong(*value) : none(); }

// (name, kind tag, dim): the whole handle a Space keeps.
PyObject* space_data(const db::Space& space) {
  return Py_BuildValue("(NiI)", str_of(space.name), static_cast<int>(space.kind.tag),
                       static_cast<unsigned>(space.kind.dim));
}

// A Space from its handle: kind "text" or "vector".
constexpr Signature<Str, Str, U32> kMakeSpace{"make_space", {{{"name"}, {"kind"}, {"dim", "0"}}}};
Result<PyObject*> make_space(std::string_view name, std::string_view kind, uint32_t dim) {
  if (kind != "text" && kind != "vector") return Error::format("kind must be text or vector");
  PyTypeObject* type = native_space();
  if (type == nullptr) return nullptr;
  Instance<SpaceState>* space = new_instance<SpaceState>(type);
  if (space == nullptr) return nullptr;
  space->state.space =
      db::Space{std::string(name), kind == "text" ? db::SpaceKind::text() : db::SpaceKind::vector(dim)};
  return reinterpret_cast<PyObject*>(space);
}

constexpr Signature<Object<SpaceState, native_space>> kSpaceHandle{"space_handle", {{{"space"}}}};
Result<PyObject*> space_handle(Borrowed<SpaceState> space) { return space_data(space->state.space); }

// (created_at, parent key or None, [(field, value)]) with a text value a str
// and a vector value a list of floats.
constexpr Signature<Object<RecordState, native_record>> kLowerRecord{"lower_record", {{{"record"}}}};
Result<PyObject*> lower_record(Borrowed<RecordState> record) {
  db::Record lowered = record_to_engine(record);
  PyObject* entries = list_of(lowered.entries, [](const db::Record::Entry& entry) {
    PyObject* value = entry.text() != nullptr ? str_of(*entry.text()) : float_list(*entry.vector());
    return value == nullptr ? nullptr : Py_BuildValue("(NN)", str_of(entry.field), value);
  });
  if (entries == nullptr) return nullptr;
  return Py_BuildValue("(NNN)", optional_i64(lowered.created_at), lowered.parent ? key_data(*lowered.parent) : none(),
                       entries);
}

// The lowering, dropped: what a put pays for it.
constexpr Signature<Object<RecordState, native_record>> kLowerRecordDrop{"lower_record_drop", {{{"record"}}}};
Result<PyObject*> lower_record_drop(Borrowed<RecordState> record) {
  db::Record lowered = record_to_engine(record);
  return none();
}

PyObject* scorer_data(const db::TextScorer& scorer) {
  return std::visit(
      [](const auto& s) -> PyObject* {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, db::TextScorer::Bm25>) {
          return Py_BuildValue("(sdd)", "bm25", static_cast<double>(s.k1), static_cast<double>(s.b));
        } else if constexpr (std::is_same_v<S, db::TextScorer::TfidfCosine>) {
          return Py_BuildValue("(si)", "tfidf_cosine", static_cast<int>(s.tf_mode));
        } else if constexpr (std::is_same_v<S, db::TextScorer::TfidfCosineApprox>) {
          return Py_BuildValue("(si)", "tfidf_cosine_approx", static_cast<int>(s.tf_mode));
        } else if constexpr (std::is_same_v<S, db::TextScorer::CountCosine>) {
          return Py_BuildValue("(s)", "count_cosine");
        } else if constexpr (std::is_same_v<S, db::TextScorer::CountCosineApprox>) {
          return Py_BuildValue("(s)", "count_cosine_approx");
        } else if constexpr (std::is_same_v<S, db::TextScorer::Dice>) {
          return Py_BuildValue("(s)", "dice");
        } else if constexpr (std::is_same_v<S, db::TextScorer::Overlap>) {
          return Py_BuildValue("(s)", "overlap");
        } else {
          return Py_BuildValue("(s)", "containment");
        }
      },
      scorer.choice);
}

PyObject* fusion_data(const db::Fusion& fusion) {
  if (const auto* rrf = std::get_if<db::Fusion::Rrf>(&fusion.choice)) {
    return Py_BuildValue("(sI)", "rrf", static_cast<unsigned>(rrf->k));
  }
  const auto& w = std::get<db::Fusion::Weighted>(fusion.choice);
  return Py_BuildValue("(sdd)", "weighted", static_cast<double>(w.text), static_cast<double>(w.vector));
}

PyObject* recency_data(const std::optional<db::Recency>& recency) {
  if (!recency) return none();
  if (const auto* range = std::get_if<db::Recency::Range>(&recency->choice)) {
    return Py_BuildValue("(sLL)", "range", static_cast<long long>(range->from), static_cast<long long>(range->to));
  }
  if (const auto* half = std::get_if<db::Recency::HalfLife>(&recency->choice)) {
    return Py_BuildValue("(sd)", "half_life", half->days);
  }
  const auto& channel = std::get<db::Recency::RrfChannel>(recency->choice);
  return Py_BuildValue("(sdd)", "rrf_channel", channel.half_life_days, static_cast<double>(channel.weight));
}

// A dict: top_k, fusion, recency, now, text (None or (field, query,
// scorer)), vectors ([(field, [floats], rerank)]).
PyObject* search_data(const db::Search& lowered) {
  PyObject* vectors = list_of(lowered.vector_channels, [](const db::VectorChannel& channel) {
    return Py_BuildValue("(NNi)", str_of(channel.field), float_list(channel.query), static_cast<int>(channel.rerank));
  });
  if (vectors == nullptr) return nullptr;
  PyObject* text = none();
  if (lowered.text_channel) {
    const db::TextChannel& channel = *lowered.text_channel;
    Py_DECREF(text);
    text = Py_BuildValue("(NNN)", str_of(channel.field), str_of(channel.query), scorer_data(channel.scorer));
  }
  return Py_BuildValue("{s:K,s:N,s:N,s:N,s:N,s:N}", "top_k", static_cast<unsigned long long>(lowered.top_k), "fusion",
                       fusion_data(lowered.fusion), "recency", recency_data(lowered.recency), "now",
                       optional_i64(lowered.now), "text", text, "vectors", vectors);
}

// The request a store's search gets, as plain data.
constexpr Signature<Object<SearchState, native_search>> kLowerSearch{"lower_search", {{{"search"}}}};
Result<PyObject*> lower_search(Borrowed<SearchState> search) {
  const LoweredSearch lowered(search);
  return search_data(lowered.request());
}

// The same lowered into a new request.
constexpr Signature<Object<SearchState, native_search>> kLowerSearchFresh{"lower_search_fresh", {{{"search"}}}};
Result<PyObject*> lower_search_fresh(Borrowed<SearchState> search) { return search_data(search_to_engine(search)); }

// `search` lowered as a store's search does, `callback()` called while the
// request is in use, then the request as plain data.
constexpr Signature<Object<SearchState, native_search>, AnyObject> kLowerSearchAround{"lower_search_around",
                                                                                      {{{"search"}, {"callback"}}}};
Result<PyObject*> lower_search_around(Borrowed<SearchState> search, PyObject* callback) {
  const LoweredSearch lowered(search);
  PyObject* called = PyObject_CallNoArgs(callback);
  if (called == nullptr) return nullptr;
  Py_DECREF(called);
  return search_data(lowered.request());
}

constexpr Signature<Object<SearchState, native_search>> kLowerSearchDrop{"lower_search_drop", {{{"search"}}}};
Result<PyObject*> lower_search_drop(Borrowed<SearchState> search) {
  const LoweredSearch lowered(search);
  return none();
}

// Holds `search` shared while `callback()` runs; returns what it returns.
constexpr Signature<Object<SearchState, native_search>, AnyObject> kHoldSearch{"hold_search",
                                                                               {{{"search"}, {"callback"}}}};
Result<PyObject*> hold_search(Borrowed<SearchState> /*search*/, PyObject* callback) {
  return PyObject_CallNoArgs(callback);
}

PyObject* codec_data(const db::Codec& codec) {
  if (const auto* qam = codec.as_qam()) return Py_BuildValue("(sii)", "qam", qam->amp_bits, qam->phase_bits);
  if (const auto* upq = codec.as_upq()) {
    return Py_BuildValue("(sIi)", "upq", static_cast<unsigned>(upq->cells), static_cast<int>(upq->design));
  }
  return Py_BuildValue("(s)", "prebuilt");
}

PyObject* calibrate_data(const db::Calibrate& calibrate) {
  if (const auto* automatic = calibrate.as_auto()) {
    return Py_BuildValue("(sK)", "auto", static_cast<unsigned long long>(automatic->sample));
  }
  PyObject* list = list_of(calibrate.as_now()->vectors, [](const std::vector<float>& row) { return float_list(row); });
  if (list == nullptr) return nullptr;
  return Py_BuildValue("(sN)", "now", list);
}

PyObject* spec_data(const db::FieldSpec& spec) {
  if (const auto* text = std::get_if<db::Text>(&spec)) {
    if (const auto* bound = text->as_bound()) return Py_BuildValue("(ssN)", "text", "bound", space_data(bound->space));
    return Py_BuildValue("(ssi)", "text", "inline", static_cast<int>(text->as_inline()->lang));
  }
  const auto& vector = std::get<db::Vector>(spec);
  if (const auto* bound = vector.as_bound()) {
    auto option = vector.configured_on_binding();
    return Py_BuildValue("(ssNN)", "vector", "bound", space_data(bound->space),
                         option ? PyUnicode_FromString(db::binding_option_name(*option)) : none());
  }
  const auto& spec_inline = *vector.as_inline();
  return Py_BuildValue("(ssIiNN)", "vector", "inline", static_cast<unsigned>(spec_inline.dim),
                       static_cast<int>(spec_inline.metric), codec_data(spec_inline.codec),
                       calibrate_data(spec_inline.calibrate));
}

// The copied field list: [(name, spec)], a text spec ("text", "inline",
// lang) or ("text", "bound", space), a vector spec ("vector", "inline", dim,
// metric, codec, calibrate) or ("vector", "bound", space, recorded option).
constexpr Signature<Object<SchemaState, native_schema>> kSchemaFields{"schema_fields", {{{"schema"}}}};
Result<PyObject*> schema_fields(Borrowed<SchemaState> schema) {
  db::Schema copy = schema_of(schema);
  return list_of(copy.fields(), [](const db::Field& field) {
    return Py_BuildValue("(NN)", str_of(field.name), spec_data(field.spec));
  });
}

// zstd without memory: every allocation it makes from the `nth` on fails
// (0: the next) until `stop_failing_zstd_allocations`, which returns how many
// failed.
constexpr Signature<U64> kFailZstdAllocations{"fail_zstd_allocations_from", {{{"nth"}}}};
Result<PyObject*> fail_zstd_allocations(uint64_t nth) {
  fail_zstd_allocations_from(nth);
  Py_RETURN_NONE;
}

constexpr Signature<> kStopFailingZstd{"stop_failing_zstd_allocations", {}};
Result<PyObject*> stop_failing_zstd() {
  stop_failing_zstd_allocations();
  return PyLong_FromUnsignedLongLong(zstd_allocations_refused());
}

// The benchmark's floor: nanoseconds per memcpy of `nbytes`, the best of
// `rounds` runs of `reps` copies.
constexpr Signature<U64, U64, U64> kMemcpyNs{"memcpy_ns", {{{"nbytes"}, {"reps", "100000"}, {"rounds", "5"}}}};
Result<PyObject*> memcpy_ns(uint64_t nbytes, uint64_t reps, uint64_t rounds) {
  std::vector<char> from(nbytes, 1);
  std::vector<char> to(nbytes);
  double best = 0;
  without_gil([&] {
    for (uint64_t r = 0; r < rounds; ++r) {
      auto start = std::chrono::steady_clock::now();
      for (uint64_t i = 0; i < reps; ++i) {
        std::memcpy(to.data(), from.data(), nbytes);
        // Keeps the copies from being folded into one.
        asm volatile("" : : "r"(to.data()) : "memory");
      }
      double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                  static_cast<double>(reps == 0 ? 1 : reps);
      if (r == 0 || ns < best) best = ns;
    }
  });
  return PyFloat_FromDouble(best);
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
    method_def<kHoldGate, hold_gate>(),
    method_def<kReleaseGate, release_gate>(),
    method_def<kAddTo, add_to>(),
    method_def<kMakeSpace, make_space>(),
    method_def<kSpaceHandle, space_handle>(),
    method_def<kLowerRecord, lower_record>(),
    method_def<kLowerRecordDrop, lower_record_drop>(),
    method_def<kLowerSearch, lower_search>(),
    method_def<kLowerSearchFresh, lower_search_fresh>(),
    method_def<kLowerSearchAround, lower_search_around>(),
    method_def<kLowerSearchDrop, lower_search_drop>(),
    method_def<kHoldSearch, hold_search>(),
    method_def<kSchemaFields, schema_fields>(),
    method_def<kMemcpyNs, memcpy_ns>(),
    method_def<kFailZstdAllocations, fail_zstd_allocations>(),
    method_def<kStopFailingZstd, stop_failing_zstd>(),
    {nullptr, nullptr, 0, nullptr},
};

int add_borrowed(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  return PyModule_AddObjectRef(module, name, value);
}

int test_module_exec(PyObject* module) {
  if (add_borrowed(module, "Probe", reinterpret_cast<PyObject*>(probe_class())) < 0) return -1;
  // This module's own store classes, for hold_gate.
  for (const auto& [name, get] :
       {std::pair{"Store", &store_class}, std::pair{"Schema", &schema_class}, std::pair{"Record", &record_class}}) {
    if (add_borrowed(module, name, reinterpret_cast<PyObject*>(get())) < 0) return -1;
  }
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
