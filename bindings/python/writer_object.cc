#include "writer_object.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/vector_values.h"
#include "errors.h"
#include "keys.h"
#include "method.h"
#include "ndarray.h"
#include "partitioned_object.h"
#include "record_builder.h"
#include "without_gil.h"

namespace zorbet::py {

namespace {

using WriterObject = Instance<WriterState>;

// The thread check every method makes first: a Writer holds the store's
// single-writer lock for the thread that took it, so it cannot be lent to
// another thread, not even to be closed.
bool bind_to_owner(PyObject* self) {
  if (reinterpret_cast<WriterObject*>(self)->state.owner == std::this_thread::get_id()) return true;
  raise_panic("Writer used on a thread other than the one that acquired it");
  return false;
}

Error closed_error() { return Error::unsupported("writer is closed"); }

// Hands the vectors held for uncalibrated spaces to the store file and
// gives the slot back, in that order (OwnedWriter::close), so a waiting
// writer can go on and its commit writes them; then drops the references to
// the store's state. Everything staged stays for the next commit.
void release(WriterState& state) {
  if (!state.writer) return;
  state.writer->close();
  state.writer.reset();
}

// Any object, as given: for a key whose conversion runs in the body, after
// the arguments its method checks first.
struct AnyObject {
  using Value = PyObject*;
  static bool convert(PyObject* object, const ArgName& /*at*/, Value& out) {
    out = object;
    return true;
  }
};

// A list, or an instance of a subclass of list.
struct ListArg {
  using Value = PyObject*;
  static bool convert(PyObject* object, const ArgName& at, Value& out) {
    if (!PyList_Check(object)) return raise_argument_type(at, "list", object);
    out = object;
    return true;
  }
};

using RecordArg = Object<RecordState, record_class>;

constexpr Signature<Str, AnyObject, RecordArg> kPut{
    "put",
    {{{"coll"}, {"key"}, {"record"}}},
    SelfHold::Exclusive,
    "Stage `record` under `key` in the collection `coll`, replacing the key's earlier record.\n"
    "\n"
    "The record is written by the next commit of the file; until then `get` through this\n"
    "store returns it, searches do not find it and `Reader.keys` does not list it.\n"
    "\n"
    "A record with vectors of a space not calibrated yet waits while a commit or a compaction\n"
    "of the file through another `Store` runs; it waits without the interpreter lock, so\n"
    "other Python threads run meanwhile.\n"
    "\n"
    "Args:\n"
    "    coll: the collection's name.\n"
    "    key: a str, an int from 0 to 2**64 - 1, or bytes (a bytearray or a sequence of\n"
    "        byte values is stored as bytes).\n"
    "    record: a `Record`; only read, so it can be put again.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    ValidationError: a refused key, an unknown collection or field, a vector of the\n"
    "        wrong dimension or with NaN or infinity, a vector of all zeros or whose squared\n"
    "        length overflows float32 (the message names the field and the key), a parent\n"
    "        key not in the collection.\n"
    "    UnsupportedError: the writer is closed (\"writer is closed\"), or the key's staged\n"
    "        record holds vectors of a calibrated space (\"... commit() first\").\n"
    "    BusyError: another `Store` of the file put, deleted or committed the key since\n"
    "        this store was opened, or had it staged then (\"... reopen the store\").",
    &bind_to_owner};
// A put that must wait for the file's gate, which a commit or compaction
// through another `Store` holds (through a calibration and a flush), waits
// without the interpreter lock, as the commit runs; the common put never
// lets go of it. Meanwhile the writer is held exclusively, bound to this
// thread, and the record shared, so what the put reads stays as it is.
template <class Put>
Status put_waiting_without_gil(Put&& put) {
  return without_gil([&put] { return put(); });
}

Result<PyObject*> put(WriterObject& self, std::string_view coll, PyObject* key_object, Borrowed<RecordState> record) {
  std::optional<db::Key> key = extract_key(key_object);
  if (!key) return nullptr;
  const db::Record lowered = record_to_engine(record);
  if (!self.state.writer) return closed_error();
  db::OwnedWriter& writer = *self.state.writer;
  ZORBET_ASSIGN_OR_RETURN(const bool done, writer.try_put(coll, *key, lowered));
  if (!done) ZORBET_TRY(put_waiting_without_gil([&] { return writer.put(coll, *key, lowered); }));
  Py_RETURN_NONE;
}

constexpr Signature<Str, RecordArg> kPutAuto{
    "put_auto",
    {{{"coll"}, {"record"}}},
    SelfHold::Exclusive,
    "Stage `record` in the collection `coll` under a new random key, as `put` does.\n"
    "\n"
    "Args:\n"
    "    coll: the collection's name.\n"
    "    record: a `Record`; only read.\n"
    "\n"
    "Returns:\n"
    "    The new key, a str (a lower-case hyphenated UUID).\n"
    "\n"
    "Raises:\n"
    "    ValidationError, UnsupportedError: as `put`.",
    &bind_to_owner};
Result<PyObject*> put_auto(WriterObject& self, std::string_view coll, Borrowed<RecordState> record) {
  const db::Record lowered = record_to_engine(record);
  if (!self.state.writer) return closed_error();
  db::OwnedWriter& writer = *self.state.writer;
  ZORBET_ASSIGN_OR_RETURN(std::optional<db::Key> key, writer.try_put_auto(coll, lowered));
  if (!key) {
    Result<db::Key> waited = without_gil([&] { return writer.put_auto(coll, lowered); });
    if (!waited.ok()) return std::move(waited).error();
    key.emplace(std::move(waited).value());
  }
  return key_to_py(*key);
}

constexpr Signature<Object<PartitionedState, partitioned_class>, AnyObject, RecordArg> kPutInto{
    "put_into",
    {{{"partitioned"}, {"key"}, {"record"}}},
    SelfHold::Exclusive,
    "Route a record into a partitioned logical collection: the partition follows from the\n"
    "record's creation time, now when it has none.\n"
    "\n"
    "The partition's collection is made when the first record needs it; one that another\n"
    "`Store` of the file made, committed or not, is opened as `Store.collection` opens it.\n"
    "Staged as `put` stages.\n"
    "\n"
    "Args:\n"
    "    partitioned: a `Partitioned` of this store.\n"
    "    key: a str, an int from 0 to 2**64 - 1, or bytes.\n"
    "    record: a `Record`; its `at(...)` time picks the partition.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    SchemaMismatchError: the partition's schema, persisted or declared through another\n"
    "        `Store` of the file, differs from the `Partitioned`'s (fields may be appended, as\n"
    "        for `Store.collection`); nothing is staged.\n"
    "    ValidationError, UnsupportedError: as `put`.",
    &bind_to_owner};
Result<PyObject*> put_into(WriterObject& self, Borrowed<PartitionedState> partitioned, PyObject* key_object,
                           Borrowed<RecordState> record) {
  std::optional<db::Key> key = extract_key(key_object);
  if (!key) return nullptr;
  const db::Record lowered = record_to_engine(record);
  if (!self.state.writer) return closed_error();
  db::OwnedWriter& writer = *self.state.writer;
  const db::Partitioned& into = *partitioned->state.partitioned;
  ZORBET_ASSIGN_OR_RETURN(const bool done, writer.try_put_into(into, *key, lowered));
  if (!done) ZORBET_TRY(put_waiting_without_gil([&] { return writer.put_into(into, *key, lowered); }));
  Py_RETURN_NONE;
}

constexpr Signature<Str, KeyArg> kDelete{
    "delete",
    {{{"coll"}, {"key"}}},
    SelfHold::Exclusive,
    "Stage the deletion of `key` from the collection `coll`; the next commit of the file\n"
    "writes it. From now on `get` through this store returns None for the key.\n"
    "\n"
    "Args:\n"
    "    coll: the collection's name.\n"
    "    key: a str, an int from 0 to 2**64 - 1, or bytes.\n"
    "\n"
    "Returns:\n"
    "    True if the key had a record, False if it had none (nothing is staged then).\n"
    "\n"
    "Raises:\n"
    "    ValidationError: a refused key or an unknown collection.\n"
    "    UnsupportedError: the writer is closed, or the key's staged record holds vectors\n"
    "        of a calibrated space that no commit of the file has written yet\n"
    "        (\"... commit() first\").\n"
    "    BusyError: another `Store` of the file put, deleted or committed the key since\n"
    "        this store was opened, or had it staged then, its vectors included\n"
    "        (\"... reopen the store\").",
    &bind_to_owner};
Result<PyObject*> delete_method(WriterObject& self, std::string_view coll, db::Key key) {
  if (!self.state.writer) return closed_error();
  ZORBET_ASSIGN_OR_RETURN(const bool existed, self.state.writer->delete_key(coll, key));
  return PyBool_FromLong(existed ? 1 : 0);
}

// A snapshot of `list`'s items, so that what a key's `__index__` does to the
// caller's list cannot change the batch being converted. New reference.
PyObject* snapshot(PyObject* list) { return PyList_GetSlice(list, 0, PyList_Size(list)); }

constexpr Signature<Str, ListArg, F32Matrix, Str, Optional<ListArg>, Str> kPutMany{
    "put_many",
    {{{"coll"}, {"keys"}, {"vectors"}, {"field", "\"dense\""}, {"texts", "None"}, {"text_field", "\"body\""}}},
    SelfHold::Exclusive,
    "Zero-copy bulk ingest of an `[N, dim]` C-contiguous float32 array with length-N lists of keys\n"
    "and optional texts.\n"
    "\n"
    "Row i becomes the record of `keys[i]`: the vector field `field` holds row i and, when\n"
    "`texts` is given, the text field `text_field` holds `texts[i]`; each row is staged as\n"
    "`put` stages it. The keys, texts, the array's layout and every row's vector (not all\n"
    "zeros, its squared length within float32) are checked before any row is staged; then\n"
    "the rows go in order and the first row the store refuses stops the call:\n"
    "the rows before it stay staged (the next commit writes them unless they are deleted\n"
    "or replaced), the rows after it are not put.\n"
    "\n"
    "Args:\n"
    "    coll: the collection's name.\n"
    "    keys: a list of N keys (str, int from 0 to 2**64 - 1, or bytes).\n"
    "    vectors: a C-contiguous float32 NumPy array of shape (N, dim); only read.\n"
    "    field: the vector field's name.\n"
    "    texts: None, or a list of N str.\n"
    "    text_field: the text field's name.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    TypeError: `keys` or `texts` not a list; `vectors` not a 2-D float32 array.\n"
    "    ValidationError: a non-contiguous array, lengths that differ from N, a refused key,\n"
    "        a text that is not a str, a row of all zeros or whose squared length overflows\n"
    "        float32 (nothing staged); or the first refused row, as `put`.\n"
    "    UnsupportedError: the writer is closed, or as `put` for the first refused row.",
    &bind_to_owner};
// The batch's shape: the array's layout, then as many keys and texts (when
// given) as it has rows.
Status check_batch(const F32Array& vectors, size_t key_count, std::optional<size_t> text_count) {
  ZORBET_TRY(check_f32_layout(vectors, "put_many: vectors must be a C-contiguous float32 2-D array"));
  const size_t rows = vectors.rows();
  if (key_count != rows) {
    return Error::format("put_many: keys has " + std::to_string(key_count) + " items but vectors has " +
                         std::to_string(rows) + " rows");
  }
  if (text_count && *text_count != rows) {
    return Error::format("put_many: texts has " + std::to_string(*text_count) + " items but vectors has " +
                         std::to_string(rows) + " rows");
  }
  return ok_status();
}

constexpr ArgName kPutManyVectors{"put_many", "vectors"};

Result<PyObject*> put_many(WriterObject& self, std::string_view coll, PyObject* keys_list, F32Array vectors,
                           std::string_view field, std::optional<PyObject*> texts_list, std::string_view text_field) {
  std::optional<size_t> text_count;
  if (texts_list) text_count = static_cast<size_t>(PyList_Size(*texts_list));
  ZORBET_TRY(check_batch(vectors, static_cast<size_t>(PyList_Size(keys_list)), text_count));
  const size_t rows = vectors.rows();
  // Both lists are taken as they are now: a key's `__index__` runs Python
  // code, which may change either of them.
  PyObject* key_items = snapshot(keys_list);
  if (key_items == nullptr) return nullptr;
  PyObject* text_items = nullptr;
  if (texts_list) {
    text_items = snapshot(*texts_list);
    if (text_items == nullptr) {
      Py_DECREF(key_items);
      return nullptr;
    }
  }
  // The texts' UTF-8 forms live in their str objects, which `text_items`
  // keeps until the end.
  struct Release {
    PyObject* a;
    PyObject* b;
    ~Release() {
      Py_XDECREF(a);
      Py_XDECREF(b);
    }
  } release_items{key_items, text_items};

  std::vector<db::Key> keys;
  keys.reserve(rows);
  for (size_t i = 0; i < rows; ++i) {
    std::optional<db::Key> key = extract_key(PyList_GetItem(key_items, static_cast<Py_ssize_t>(i)));
    if (!key) return nullptr;
    keys.push_back(std::move(*key));
  }
  std::vector<std::string_view> texts;
  if (text_items != nullptr) {
    texts.reserve(rows);
    for (size_t i = 0; i < rows; ++i) {
      PyObject* text = PyList_GetItem(text_items, static_cast<Py_ssize_t>(i));
      if (!PyUnicode_Check(text)) return Error::format("put_many: texts must be a list of str");
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(text, &size);
      if (data == nullptr) {
        // A lone surrogate has no UTF-8 form: not a text the store can hold.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
        PyErr_Clear();
        return Error::format("put_many: texts must be a list of str");
      }
      texts.emplace_back(data, static_cast<size_t>(size));
    }
  }

  // A key's `__index__` may have resized the array or replaced its buffer
  // (`resize(..., refcheck=False)`, `__setstate__`), freeing the memory
  // read above; NumPy keeps no count of buffer exports that would stop it.
  // No Python code runs from here to the last put, so the layout read now
  // is the one the rows are lent from, checked as before.
  if (!F32Matrix::convert(vectors.object, kPutManyVectors, vectors)) return nullptr;
  ZORBET_TRY(check_batch(vectors, rows, text_count ? std::optional(rows) : std::nullopt));

  if (!self.state.writer) return closed_error();
  const size_t columns = vectors.columns();
  if (rows >= 1 && columns >= 2 && vectors.strides[1] != static_cast<ptrdiff_t>(sizeof(float))) {
    return Error::format("put_many: vectors must be C-contiguous");
  }
  // A row with no usable length refuses the batch before any row is staged,
  // as a refused key or text does.
  for (size_t i = 0; i < rows; ++i) {
    const auto* row = reinterpret_cast<const float*>(vectors.data + static_cast<ptrdiff_t>(i) * vectors.strides[0]);
    const db::VectorFault fault = db::stored_vector_fault(std::span<const float>(row, columns));
    if (std::optional<Error> refused = db::stored_vector_error("put_many", coll, field, keys[i], fault)) {
      return *std::move(refused);
    }
  }
  db::OwnedWriter& writer = *self.state.writer;
  size_t columns_now = columns;
  // One warning of vectors stored shorter than put for the whole batch.
  const db::OwnedWriter::PutBatch batch(writer);
  for (size_t i = 0; i < rows; ++i) {
    // A view of row i in the caller's array: lent for the one put, which
    // copies what it keeps.
    const auto* row = reinterpret_cast<const float*>(vectors.data + static_cast<ptrdiff_t>(i) * vectors.strides[0]);
    db::Record record;
    record.entries.reserve(2);
    record.vector(field, std::span<const float>(row, columns_now));
    if (!texts.empty()) record.text(text_field, texts[i]);
    ZORBET_ASSIGN_OR_RETURN(const bool done, writer.try_put(coll, keys[i], record));
    if (done) continue;
    // It waits without the interpreter lock, so Python code may change the
    // array meanwhile: the put gets a copy of the row, and the layout is
    // read again after it, as above (each later row is checked by its put).
    const std::vector<float> copy(row, row + columns_now);
    record.entries.clear();
    record.vector(field, std::span<const float>(copy));
    if (!texts.empty()) record.text(text_field, texts[i]);
    ZORBET_TRY(put_waiting_without_gil([&] { return writer.put(coll, keys[i], record); }));
    if (!F32Matrix::convert(vectors.object, kPutManyVectors, vectors)) return nullptr;
    ZORBET_TRY(check_batch(vectors, rows, text_count ? std::optional(rows) : std::nullopt));
    columns_now = vectors.columns();
    if (rows >= 1 && columns_now >= 2 && vectors.strides[1] != static_cast<ptrdiff_t>(sizeof(float))) {
      return Error::format("put_many: vectors must be C-contiguous");
    }
  }
  Py_RETURN_NONE;
}

constexpr Signature<> kCommit{"commit",
                              {},
                              SelfHold::Exclusive,
                              "Commit all staged mutations. Returns the new snapshot generation.\n\n"
                              "The commit (calibration and the flush to stable storage included) runs without\n"
                              "the interpreter lock, so other Python threads run meanwhile.\n"
                              "\n"
                              "It writes everything staged in the file by this process, not only this\n"
                              "writer's puts: what earlier writers of any `Store` of the file staged and did not\n"
                              "commit, and the collections and spaces declared since the last commit, each\n"
                              "record whole. A vector space's codec is fitted at the first commit that has\n"
                              "vectors for it, whichever `Store` put them; every `Store` of the file then sees\n"
                              "the space calibrated. Commits of one file through several `Store`s run one\n"
                              "after another.\n"
                              "\n"
                              "Generations count the file's commits: a new file is at 1 and a compacted one\n"
                              "at 2, so the first commit after a compaction returns 3. A commit with nothing\n"
                              "staged writes nothing and returns the current generation.\n"
                              "\n"
                              "Returns:\n"
                              "    The new snapshot generation, an int.\n"
                              "\n"
                              "Raises:\n"
                              "    UnsupportedError: the writer is closed.\n"
                              "    BusyError: another process has committed to the file, or compacted it,\n"
                              "        since this store opened it (nothing was written), or a compaction\n"
                              "        through another `Store` of the file replaced it (\"store file was\n"
                              "        replaced by compaction; open it again\"): the compaction wrote what\n"
                              "        was staged before it, this writer's puts and deletes too, and this\n"
                              "        commit writes nothing. Open the store again to write on.\n"
                              "    OSError: the file cannot be written or flushed.\n"
                              "    ZorbetError: any other failure of the commit.",
                              &bind_to_owner};
Result<PyObject*> commit(WriterObject& self) {
  if (!self.state.writer) return closed_error();
  db::OwnedWriter& writer = *self.state.writer;
  // The exclusive hold and the thread check keep every other call off this
  // writer while the lock is released.
  Result<uint64_t> generation = without_gil([&writer] { return writer.commit(); });
  if (!generation.ok()) return std::move(generation).error();
  return PyLong_FromUnsignedLongLong(*generation);
}

constexpr Signature<> kClose{"close",
                             {},
                             SelfHold::Exclusive,
                             "Drop the underlying writer, releasing the single-writer lock. Idempotent.\n"
                             "\n"
                             "Closing is not a rollback: what this writer staged (records, their texts and\n"
                             "vectors, deletes) stays staged and is written by the next commit of the file,\n"
                             "by any writer of any `Store` of it, each record whole: vectors of a space not\n"
                             "calibrated yet wait with the file from the put on, so such a commit writes\n"
                             "them while this writer is still open too. Leaving a `with` block closes the\n"
                             "writer the same way, also when an exception leaves it.\n"
                             "\n"
                             "Returns:\n"
                             "    None.",
                             &bind_to_owner,
                             true};
Result<PyObject*> close(WriterObject& self) {
  release(self.state);
  Py_RETURN_NONE;
}

constexpr Signature<> kEnter{"__enter__",
                             {},
                             SelfHold::Shared,
                             "Enter a `with` block that closes the writer at its end.\n"
                             "\n"
                             "Returns:\n"
                             "    The writer itself.",
                             &bind_to_owner};
Result<PyObject*> enter(WriterObject& self) { return Py_NewRef(reinterpret_cast<PyObject*>(&self)); }

// `__exit__(*_args)`: any positional arguments, ignored; no keywords.
PyObject* exit_entry(PyObject* self, PyObject* const* /*args*/, Py_ssize_t /*nargs*/, PyObject* kwnames) {
  if (kwnames != nullptr && PyTuple_Size(kwnames) > 0) {
    PyErr_SetString(PyExc_TypeError, "__exit__() takes no keyword arguments");
    return nullptr;
  }
  auto close_writer = [self]() -> Result<PyObject*> {
    auto* writer = reinterpret_cast<WriterObject*>(self);
    // Closes as `close` does: nothing at all in a child made by fork().
    if (!made_here(writer->state)) Py_RETURN_FALSE;
    if (!bind_to_owner(self)) return nullptr;
    ExclusiveHold hold;
    if (!hold.acquire(self, writer->borrow)) return nullptr;
    release(writer->state);
    Py_RETURN_FALSE;
  };
  return run_guarded(close_writer, "__exit__: out of memory");
}

PyMethodDef writer_methods[] = {
    method_def<kPut, put>(),
    method_def<kPutAuto, put_auto>(),
    method_def<kPutInto, put_into>(),
    method_def<kPutMany, put_many>(),
    method_def<kDelete, delete_method>(),
    method_def<kCommit, commit>(),
    method_def<kClose, close>(),
    method_def<kEnter, enter>(),
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&exit_entry)),
     METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, *_args)\n--\n\n"
     "Close the writer as `close` does; what the `with` block staged stays staged for the next\n"
     "commit of the file, also when an exception leaves the block.\n"
     "\n"
     "Returns:\n"
     "    False, so an exception raised in the block goes on."},
    {nullptr, nullptr, 0, nullptr},
};

void writer_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<WriterObject*>(object);
  if (!made_here(self->state)) {
    // Inherited across fork(): its slot and references are the parent's.
    dealloc_instance<WriterState>(object);
    return;
  }
  if (self->state.writer && self->state.owner != std::this_thread::get_id()) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_SetString(PyExc_RuntimeError, "Writer collected on a thread other than the one that acquired it");
    // Named by its class: the object itself is past its last reference, and
    // the hook would take a new one.
    PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(Py_TYPE(object)));
    PyErr_Restore(type, value, traceback);
  }
  release(self->state);
  dealloc_instance<WriterState>(object);
}

constexpr NativeClassDef kWriterDef{"builtins.Writer",
                                    "The single serialized writer of a store.\n\n"
                                    "Bound to the thread that acquired it: every method called on another thread\n"
                                    "fails with the binding's panic exception.\n\n"
                                    "Made by `Store.writer()`; one at a time per `Store`. Puts and deletes are\n"
                                    "staged and written by the next commit of the file; `commit()` makes them\n"
                                    "durable. Close it with `close()` or use it in a `with` block; closing is not\n"
                                    "a rollback.",
                                    static_cast<int>(sizeof(WriterObject)),
                                    &writer_dealloc,
                                    nullptr,
                                    writer_methods,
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
