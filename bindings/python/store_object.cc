/*
 * Exposes the database store to Python as the Store class. Each method pairs a constexpr Signature
 * (Python name, argument names with their defaults, docstring) with a function whose parameters
 * match it, and method_def turns each pair into an entry of store_methods. store_class hands that
 * table to native_class with the StoreState layout. Each instance function reaches the database
 * store through store_of, calls one store operation, and turns the result into Python values with
 * list_of, tuple_of, dict_of or a new_py_* constructor. Failures come back as Result errors, or as
 * a null object with a Python exception already set.
 */
#include "store_object.h"

#include <cstring>
#include <string>
#include <utility>

#include "db/quoted_name.h"
#include "errors.h"
#include "field_builders.h"
#include "keys.h"
#include "method.h"
#include "ndarray.h"
#include "options.h"
#include "partitioned_object.h"
#include "reader_object.h"
#include "schema_builder.h"
#include "search_builder.h"
#include "signal_wait.h"
#include "space_object.h"
#include "store_open.h"
#include "view_object.h"
#include "writer_object.h"

namespace zorbet::py {

namespace {

using StoreObject = Instance<StoreState>;

// Dereferences the optional without a check; objects made by new_py_store have it filled before
// they are returned to Python.
const db::Store& store_of(const StoreObject& self) { return *self.state.store; }

// The new object over `store`; null with the exception set (the store's
// references are then dropped).
PyObject* new_py_store(db::Store&& store) {
  PyTypeObject* type = store_class();
  if (type == nullptr) return nullptr;
  StoreObject* object = new_instance<StoreState>(type);
  // If allocation fails, `store` is not moved from, so the caller's value drops its references
  // when it goes out of scope.
  if (object == nullptr) return nullptr;
  // The store is moved in only once the object exists, so a failure never leaves a half-built
  // object holding a store.
  object->state.store.emplace(std::move(store));
  return reinterpret_cast<PyObject*>(object);
}

// Shared by open and create, which differ only in `mode`; an open failure returns as the Result's
// error before any Python object is made.
Result<PyObject*> open_or_create(const std::string& path, std::string_view durability, OpenMode mode) {
  ZORBET_ASSIGN_OR_RETURN(db::Store store, open_store(path, durability, mode));
  return new_py_store(std::move(store));
}

// Registered as a static method in store_methods, so open_method takes no StoreObject.
constexpr Signature<Path, Str> kOpen{
    "open",
    {{{"path"}, {"durability", "\"buffered\""}}},
    SelfHold::None,
    "Open an existing store or create one if the path does not exist.\n"
    "\n"
    "The file is made with a vector dimension limit of 4096. Opening needs read and\n"
    "write access to the file. A second open of a file already open in this process\n"
    "shares its state, but each `Store` keeps its own collections and keys until it is\n"
    "opened again.\n"
    "\n"
    "Args:\n"
    "    path: a str, bytes or path-like object.\n"
    "    durability: \"buffered\" (flush when the OS chooses), \"full_sync\" or\n"
    "        \"sync_all\" (flush at every commit); for every handle of the file in\n"
    "        this process from now on.\n"
    "\n"
    "Returns:\n"
    "    A new `Store`.\n"
    "\n"
    "Raises:\n"
    "    ValidationError: an unknown durability; a file whose bytes break the format\n"
    "        (for example \"header magic mismatch\").\n"
    "    CorruptionError: a file whose checksums or cross-references do not hold.\n"
    "        Damage in the newest commit alone raises nothing: the store opens at\n"
    "        the newest intact commit before it, as a file cut short opens at the\n"
    "        newest commit it holds whole; a warning on the \"zorbet.recovery\"\n"
    "        logger then names both generations and the bytes left unread.\n"
    "    OSError: the file cannot be opened for reading and writing: the subclass of\n"
    "        its errno, as open() raises it, with errno, strerror and filename set\n"
    "        (PermissionError without write access, IsADirectoryError for a\n"
    "        directory, FileNotFoundError when a missing directory stops the create);\n"
    "        a file shorter than its 4096-byte header (\"failed to fill whole\n"
    "        buffer\", errno None)."};
// The Path argument arrives already converted to a std::string, so str, bytes and path-like
// objects all reach the same call.
Result<PyObject*> open_method(std::string path, std::string_view durability) {
  return open_or_create(path, durability, OpenMode::OpenOrCreate);
}

constexpr Signature<Path, Str> kCreate{"create",
                                       {{{"path"}, {"durability", "\"buffered\""}}},
                                       SelfHold::None,
                                       "Create a new store, failing if the path already exists.\n"
                                       "\n"
                                       "Args:\n"
                                       "    path: a str, bytes or path-like object.\n"
                                       "    durability: as for `Store.open`.\n"
                                       "\n"
                                       "Returns:\n"
                                       "    A new `Store` with no collections.\n"
                                       "\n"
                                       "Raises:\n"
                                       "    ValidationError: an unknown durability.\n"
                                       "    OSError: the path exists (FileExistsError, also for a directory) or\n"
                                       "        cannot be created (FileNotFoundError for a missing directory,\n"
                                       "        PermissionError without write access to it): the subclass of its\n"
                                       "        errno, with errno, strerror and filename set, as open() raises it."};
// Same as open_method except that OpenMode::Create turns an existing path into an error.
Result<PyObject*> create_method(std::string path, std::string_view durability) {
  return open_or_create(path, durability, OpenMode::Create);
}

// The Signature types fix the converted parameters: a str, and a Schema object checked against
// schema_class, which collection receives as Borrowed<SchemaState>.
constexpr Signature<Str, Object<SchemaState, schema_class>> kCollection{
    "collection",
    {{{"name"}, {"schema"}}},
    SelfHold::Shared,
    "Create or open the collection `name` with `schema`, binding its fields to their spaces and\n"
    "persisting the schema in the file, so a reopen needs no re-declaration. A re-declaration\n"
    "that differs from the persisted schema raises SchemaMismatchError. A collection that\n"
    "another `Store` of the file declared since this one was opened, committed or not, is\n"
    "opened the same way: records put through either `Store` go into the one collection.\n"
    "\n"
    "The declaration is staged and written by the next commit of the file. A collection has\n"
    "at most one text field and any number of vector fields, each in a space of its own.\n"
    "\n"
    "Args:\n"
    "    name: the collection's name; names starting with \"~\" are reserved.\n"
    "    schema: a `Schema`.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    SchemaMismatchError: the schema differs from the persisted one, or from the one\n"
    "        another `Store` of the file declared and has not committed yet.\n"
    "    ValidationError: a reserved name, a duplicate field name, a field bound to a space\n"
    "        of the other kind or to a space another field uses.\n"
    "    UnsupportedError: a second text field; a vector dimension that is not a positive\n"
    "        multiple of 64."};
Result<PyObject*> collection(StoreObject& self, std::string_view name, Borrowed<SchemaState> schema) {
  // `fields` is taken from the schema object before the store call; the call's error, if any,
  // returns through ZORBET_TRY, and None is returned only on success.
  const db::Schema fields = schema_of(schema);
  ZORBET_TRY(store_of(self).collection(name, fields));
  Py_RETURN_NONE;
}

constexpr Signature<Str> kSpace{"space",
                                {{{"name"}}},
                                SelfHold::Shared,
                                "Look up a previously defined space by name.\n"
                                "\n"
                                "Args:\n"
                                "    name: the space's name.\n"
                                "\n"
                                "Returns:\n"
                                "    A `Space`, or None when no space has that name."};
// An unknown name is not an error: the empty lookup becomes None, and a found handle is moved into
// a new Space object.
Result<PyObject*> space(StoreObject& self, std::string_view name) {
  std::optional<db::Space> found = store_of(self).space(name);
  if (!found) Py_RETURN_NONE;
  return new_py_space(std::move(*found));
}

// A list of `count` items made by `item(i)` (new references); null with the
// exception set.
template <class Item>
PyObject* list_of(size_t count, Item&& item) {
  // PyList_New leaves every slot null, so releasing the list after a failure part way through
  // frees only the items already stored.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    PyObject* value = item(i);
    if (value == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SetItem steals `value`, so the list owns it from here and nothing else may release
    // it.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), value);
  }
  return list;
}

// A tuple of `n` new references (stolen, null ones included); null with the
// exception set.
PyObject* tuple_of(std::initializer_list<PyObject*> items) {
  // Checks every item before making the tuple, so a failure in any converter, such as
  // message_to_str, yields null with that converter's exception still set.
  bool complete = true;
  for (PyObject* item : items) complete = complete && item != nullptr;
  PyObject* tuple = complete ? PyTuple_New(static_cast<Py_ssize_t>(items.size())) : nullptr;
  Py_ssize_t i = 0;
  // Each item is consumed either way, stolen into the tuple by PyTuple_SetItem or released when no
  // tuple was made, so the caller never cleans up.
  for (PyObject* item : items) {
    if (tuple != nullptr) {
      PyTuple_SetItem(tuple, i++, item);
    } else {
      Py_XDECREF(item);
    }
  }
  return tuple;
}

constexpr Signature<> kSpaces{"spaces",
                              {},
                              SelfHold::Shared,
                              "Every space as a `(name, dim_or_None, auto)` row: no dimension means a text\n"
                              "space; `auto` marks the automatic space of an inline field. A wrapping facade\n"
                              "turns the rows into `SpaceInfo` objects.\n"
                              "\n"
                              "Returns:\n"
                              "    A list of (name, dim or None, auto) tuples."};
Result<PyObject*> spaces(StoreObject& self) {
  const std::vector<db::SpaceRow> rows = store_of(self).spaces();
  // Each row becomes (name, dim, automatic): a vector space v of dim 128 gives ('v', 128, False),
  // a text space gives its name, None and its flag.
  return list_of(rows.size(), [&](size_t i) {
    const db::SpaceRow& row = rows[i];
    PyObject* dim = nullptr;
    if (row.kind.is_vector()) {
      dim = PyLong_FromUnsignedLong(row.kind.dim);
    } else {
      // Py_NewRef adds the reference that tuple_of will steal, as the other parts are new
      // references too.
      dim = Py_NewRef(Py_None);
    }
    return tuple_of({message_to_str(row.name), dim, PyBool_FromLong(row.automatic)});
  });
}

constexpr Signature<> kCollections{
    "collections",
    {},
    SelfHold::Shared,
    "Every user collection as a `(name, id)` row; the hidden schema collection is not listed.\n"
    "\n"
    "Returns:\n"
    "    A list of (name, id) tuples, a partitioned collection's partitions among them."};
Result<PyObject*> collections(StoreObject& self) {
  // The id goes out as an unsigned int, e.g. ('docs', 3); a failed conversion of one row makes the
  // whole list null.
  const std::vector<std::pair<std::string, uint32_t>> rows = store_of(self).collections();
  return list_of(rows.size(), [&](size_t i) {
    return tuple_of({message_to_str(rows[i].first), PyLong_FromUnsignedLong(rows[i].second)});
  });
}

// The checks every space definition makes before the database layer: the
// spec first, then the name, so a bad spec is reported before a reserved
// name.
Result<PyObject*> define_space(const db::Store& store, std::string_view name, const db::FieldSpec& spec) {
  // Callers have already built `spec`, so a spec error is returned before this name check runs; an
  // empty name is not rejected here.
  if (!name.empty() && name.front() == '~') {
    return Error::format("define_space: space name " + db::in_quotes(name) +
                         " is reserved: names starting with '~' are internal");
  }
  // A store error returns as it is; on success the returned handle is moved into a new Space.
  ZORBET_ASSIGN_OR_RETURN(db::Space defined, store.define_space(name, spec));
  return new_py_space(std::move(defined));
}

constexpr Signature<Str, Optional<Str>> kDefineSpaceText{
    "define_space_text",
    {{{"name"}, {"lang", "None"}}},
    SelfHold::Shared,
    "Define (or return the existing) shared **text** space.\n"
    "\n"
    "Fields bound to it with `Schema.text(name, space=...)` share one text index and its\n"
    "statistics. The definition is staged and written by the next commit of the file. A\n"
    "text space defined before is returned as it is, its language unchanged whatever `lang`\n"
    "says; text and vector spaces are named apart.\n"
    "\n"
    "Args:\n"
    "    name: the space's name; names starting with \"~\" are reserved.\n"
    "    lang: None or \"english\" (stemmed English words), or \"raw\".\n"
    "\n"
    "Returns:\n"
    "    The `Space`.\n"
    "\n"
    "Raises:\n"
    "    ValidationError: an unknown `lang` or a reserved name."};
Result<PyObject*> define_space_text(StoreObject& self, std::string_view name, std::optional<std::string_view> lang) {
  // build_text validates `lang` first, so an unknown language is reported even for a reserved
  // name.
  const Result<db::Text> spec = build_text(lang, nullptr);
  if (!spec.ok()) return spec.error();
  // Wraps the built text spec in the Text alternative of FieldSpec.
  return define_space(store_of(self), name, db::FieldSpec(std::in_place_type<db::Text>, *spec));
}

// The eleven types match, in order, define_space_vector's parameters after self and the eleven
// names listed below; an F32Matrix argument arrives as an optional F32Array.
constexpr Signature<Str, U32, Optional<Str>, Optional<Str>, Optional<U8>, Optional<U8>, Optional<U32>, Optional<Str>,
                    Optional<Str>, Optional<U64>, Optional<F32Matrix>>
    kDefineSpaceVector{"define_space_vector",
                       {{{"name"},
                         {"dim"},
                         {"metric", "None"},
                         {"codec_family", "None"},
                         {"qam_amp_bits", "None"},
                         {"qam_phase_bits", "None"},
                         {"upq_cells", "None"},
                         {"upq_design", "None"},
                         {"cal_mode", "None"},
                         {"cal_sample", "None"},
                         {"cal_vectors", "None"}}},
                       SelfHold::Shared,
                       "Define (or return the existing) shared vector space `name` from the same\n"
                       "arguments as `Schema.vector`.\n"
                       "\n"
                       "Vectors are float32 with a dimension that is a positive multiple of 64, up to\n"
                       "4096. The codec is fitted now with cal_mode=\"now\", else at the first commit with\n"
                       "vectors for the space.\n"
                       "\n"
                       "Args:\n"
                       "    name: the space's name; names starting with \"~\" are reserved.\n"
                       "    dim: the vectors' dimension.\n"
                       "    metric, codec_family, qam_amp_bits, qam_phase_bits: as for `Schema.vector`.\n"
                       "    upq_cells, upq_design, cal_mode, cal_sample, cal_vectors: likewise.\n"
                       "\n"
                       "Returns:\n"
                       "    The `Space`.\n"
                       "\n"
                       "Raises:\n"
                       "    ValidationError: an unknown option word, options that do not go together,\n"
                       "        a reserved name, a vector space of that name with another dim or metric.\n"
                       "    UnsupportedError: a dimension that is not a positive multiple of 64, or\n"
                       "        above 4096."};
Result<PyObject*> define_space_vector(StoreObject& self, std::string_view name, uint32_t dim,
                                      std::optional<std::string_view> metric,
                                      std::optional<std::string_view> codec_family, std::optional<uint8_t> qam_amp_bits,
                                      std::optional<uint8_t> qam_phase_bits, std::optional<uint32_t> upq_cells,
                                      std::optional<std::string_view> upq_design,
                                      std::optional<std::string_view> cal_mode, std::optional<uint64_t> cal_sample,
                                      std::optional<F32Array> cal_vectors) {
  // The initializer follows VectorArgs' member order; cal_vectors, when given, is passed as a
  // pointer into this call's optional, which outlives build_vector below.
  VectorArgs args{dim,
                  nullptr,
                  metric,
                  codec_family,
                  qam_amp_bits,
                  qam_phase_bits,
                  upq_cells,
                  upq_design,
                  cal_mode,
                  cal_sample,
                  cal_vectors ? &*cal_vectors : nullptr,
                  name};
  // Option words, option combinations and the dimension are checked here, before the reserved-name
  // check in define_space.
  const Result<db::Vector> spec = build_vector(args);
  if (!spec.ok()) return spec.error();
  return define_space(store_of(self), name, db::FieldSpec(std::in_place_type<db::Vector>, *spec));
}

constexpr Signature<Str, Object<SchemaState, schema_class>, Str> kPartitioned{
    "partitioned",
    {{{"base"}, {"schema"}, {"by"}}},
    SelfHold::Shared,
    "Create or open the logical partitioned collection `base`, routed by `by` (\"day\" or\n"
    "\"month\") into one collection per period, each bound with `schema`.\n"
    "\n"
    "Args:\n"
    "    base: the logical collection's name.\n"
    "    schema: a `Schema`, every partition's.\n"
    "    by: \"day\" or \"month\", in any case.\n"
    "\n"
    "Returns:\n"
    "    A `Partitioned`, for `Writer.put_into` and its views.\n"
    "\n"
    "Raises:\n"
    "    ValidationError: `by` is not \"day\" or \"month\"; the schema's errors as for\n"
    "        `collection`.\n"
    "    SchemaMismatchError: a partition the store holds under `base` is of the other\n"
    "        period, or its schema differs from `schema` (fields may be appended, as for\n"
    "        `collection`); the message names the partition and what differs."};
Result<PyObject*> partitioned(StoreObject& self, std::string_view base, Borrowed<SchemaState> schema,
                              std::string_view by) {
  // The period is parsed first, so a bad `by` is reported before any schema or store error.
  ZORBET_ASSIGN_OR_RETURN(const db::PartitionPeriod period, parse_partition_period(by));
  const db::Schema fields = schema_of(schema);
  ZORBET_ASSIGN_OR_RETURN(db::Partitioned made, store_of(self).partitioned(base, fields, period));
  // The partitioned handle from the store is moved into a new Partitioned object.
  return new_py_partitioned(std::move(made));
}

constexpr Signature<> kReader{"reader",
                              {},
                              SelfHold::Shared,
                              "A cheap, cloneable read handle.\n"
                              "\n"
                              "Returns:\n"
                              "    A `Reader` sharing this store's state."};
// The Reader is built over the store's shared state, so it reads the same file state as this
// Store.
Result<PyObject*> reader(StoreObject& self) { return new_py_reader(store_of(self).shared()); }

constexpr Signature<> kWriter{"writer",
                              {},
                              SelfHold::Shared,
                              "Acquire the single serialized writer, blocking until any earlier writer is released.\n"
                              "Close it with `close()` or use it as a context manager.\n"
                              "\n"
                              "The wait releases the interpreter lock, so the thread holding the writer can\n"
                              "close it. Another `Store` of the same file has a writer of its own.\n"
                              "\n"
                              "Returns:\n"
                              "    The `Writer`, bound to the calling thread.\n"
                              "\n"
                              "Raises:\n"
                              "    BusyError: the calling thread already holds this store's writer (\"writer:\n"
                              "        this thread already holds the writer of this store; close it first\")."};
Result<PyObject*> writer(StoreObject& self) {
  const db::Store& store = store_of(self);
  // The non-blocking attempt comes first, so an uncontended writer is taken without releasing the
  // interpreter lock or entering the wait loop.
  std::optional<db::OwnedWriter> owned = store.try_writer();
  if (!owned) {
    // A wait by the thread that holds the slot fails at once.
    auto got = wait_with_signals([&](const db::StopCheck& stop) { return store.writer(stop); });
    // No value means a signal handler raised, e.g. KeyboardInterrupt on Ctrl-C; that exception is
    // already set, so null is returned for it.
    if (!got) return nullptr;
    // Otherwise the wait ended with the store's own error, which is returned unchanged.
    if (!got->ok()) return std::move(*got).error();
    owned.emplace(std::move(*got).value());
  }
  return new_py_writer(std::move(*owned));
}

constexpr Signature<Str, Object<SearchState, search_class>> kSearch{
    "search", {{{"coll"}, {"search"}}}, SelfHold::Shared, kSearchDoc};
Result<PyObject*> search(StoreObject& self, std::string_view coll, Borrowed<SearchState> request) {
  // The search itself runs in run_search over the store's shared state; get and search_view below
  // pass the same shared state to their helpers.
  return run_search(store_of(self).shared(), coll, request);
}

constexpr Signature<Str, KeyArg> kGet{"get", {{{"coll"}, {"key"}}}, SelfHold::Shared, kGetDoc};
Result<PyObject*> get(StoreObject& self, std::string_view coll, db::Key key) {
  return get_stored(store_of(self).shared(), coll, key);
}

constexpr Signature<Object<ViewState, view_class>, Object<SearchState, search_class>> kSearchView{
    "search_view", {{{"view"}, {"search"}}}, SelfHold::Shared, kSearchViewDoc};
Result<PyObject*> search_view(StoreObject& self, Borrowed<ViewState> view, Borrowed<SearchState> request) {
  return run_search_view(store_of(self).shared(), view, request);
}

// A dict of `entries` in their order; each value is a new reference,
// stolen, null ones included. Null with the exception set: a null value's,
// or the panic when a store fails, which only a broken interpreter state
// can make it do.
PyObject* dict_of(std::initializer_list<std::pair<const char*, PyObject*>> entries) {
  // As in tuple_of, every value is checked first, so a failed converter makes no dict and all
  // values are still released below.
  bool complete = true;
  for (const auto& entry : entries) complete = complete && entry.second != nullptr;
  PyObject* dict = complete ? PyDict_New() : nullptr;
  for (const auto& [key, value] : entries) {
    // PyDict_SetItemString adds its own reference instead of stealing, which is why each value is
    // released after its step whether or not it was stored.
    if (dict != nullptr && PyDict_SetItemString(dict, key, value) != 0) {
      // After the first failure `dict` is null, so the remaining entries are only released; the
      // set_item error is cleared and replaced by the panic exception.
      Py_CLEAR(dict);
      PyErr_Clear();
      raise_panic("BUG: dict set_item failed");
    }
    Py_XDECREF(value);
  }
  return dict;
}

// The keys of the returned dict keep the order of the dict_of call in stats.
constexpr Signature<> kStats{"stats",
                             {},
                             SelfHold::Shared,
                             "Live/total occupancy counts as a dict.\n"
                             "\n"
                             "Returns:\n"
                             "    A dict: frames_total, frames_active, vectors_total, vectors_active,\n"
                             "    file_bytes (ints) and tombstone_ratio (a float, the share of records no\n"
                             "    longer live)."};
Result<PyObject*> stats(StoreObject& self) {
  ZORBET_ASSIGN_OR_RETURN(const db::StoreStats counts, store_of(self).stats());
  // Worked out in 32-bit floats, as every ratio the store reports.
  float ratio = 0.0f;
  // A store with no frames gets a ratio of 0 instead of a division by zero; 10 frames with 8
  // active give (10 - 8) / 10 = 0.2f, widened to double only for PyFloat_FromDouble.
  if (counts.frames_total != 0) {
    ratio = static_cast<float>(counts.frames_total - counts.frames_active) / static_cast<float>(counts.frames_total);
  }
  return dict_of({{"frames_total", PyLong_FromUnsignedLongLong(counts.frames_total)},
                  {"frames_active", PyLong_FromUnsignedLongLong(counts.frames_active)},
                  {"vectors_total", PyLong_FromUnsignedLongLong(counts.vectors_total)},
                  {"vectors_active", PyLong_FromUnsignedLongLong(counts.vectors_active)},
                  {"file_bytes", PyLong_FromUnsignedLongLong(counts.file_bytes)},
                  {"tombstone_ratio", PyFloat_FromDouble(static_cast<double>(ratio))}});
}

constexpr Signature<Bool> kCompact{"compact",
                                   {{{"recalibrate", "False"}}},
                                   SelfHold::Shared,
                                   "Reclaim tombstoned bytes. Returns a dict of before/after counts.\n"
                                   "\n"
                                   "Writes the live records into a new file and renames it over this one.\n"
                                   "\n"
                                   "When it rewrites the file (`compacted` True) it writes, as a commit does,\n"
                                   "what is staged in the file by this process (what writers of any `Store`\n"
                                   "of it put or deleted and did not commit), each record whole, and the new\n"
                                   "file is at generation 2, so the next commit that writes anything returns\n"
                                   "3. With nothing to reclaim it changes nothing, and what is staged stays\n"
                                   "staged.\n"
                                   "\n"
                                   "The other `Store`s of the file in this process stay on the replaced file:\n"
                                   "they read what it held, and their put, delete, commit and compact raise\n"
                                   "BusyError \"store file was replaced by compaction; open it again\".\n"
                                   "\n"
                                   "Args:\n"
                                   "    recalibrate: fit each vector space's codec again from the live vectors.\n"
                                   "\n"
                                   "Returns:\n"
                                   "    A dict: compacted (bool), frames_before, frames_after, vectors_before,\n"
                                   "    vectors_after, bytes_before, bytes_after (ints).\n"
                                   "\n"
                                   "Raises:\n"
                                   "    BusyError: a writer of this store is open, or another compaction runs;\n"
                                   "        a staged record's vector waits for its space's first calibration\n"
                                   "        (commit first); a compaction through another `Store` of the file\n"
                                   "        replaced it, or another process has committed to the file or\n"
                                   "        compacted it since this store opened it (open the store again).\n"
                                   "    ValidationError: a staged record holds vectors of a calibrated space\n"
                                   "        (\"read_vector: vector ... not yet committed\"): commit first.\n"
                                   "    OSError: the new file cannot be written or renamed."};
// Runs with the interpreter lock held throughout: the Store's state is
// swapped at its end, and no Python code of this process runs meanwhile.
Result<PyObject*> compact(StoreObject& self, bool recalibrate) {
  // A failed compaction returns its error before any dict is built; on success the report's counts
  // are copied out as they are.
  ZORBET_ASSIGN_OR_RETURN(const db::CompactReport report, store_of(self).compact(recalibrate));
  // compacted is False when there was nothing to reclaim; the other six counts are reported either
  // way.
  return dict_of({{"compacted", PyBool_FromLong(report.compacted ? 1 : 0)},
                  {"frames_before", PyLong_FromUnsignedLongLong(report.frames_before)},
                  {"frames_after", PyLong_FromUnsignedLongLong(report.frames_after)},
                  {"vectors_before", PyLong_FromUnsignedLongLong(report.vectors_before)},
                  {"vectors_after", PyLong_FromUnsignedLongLong(report.vectors_after)},
                  {"bytes_before", PyLong_FromUnsignedLongLong(report.bytes_before)},
                  {"bytes_after", PyLong_FromUnsignedLongLong(report.bytes_after)}});
}

// Ends with the null sentinel that CPython requires; open and create are static methods, and the
// rest take a Store instance.
PyMethodDef store_methods[] = {
    method_def<kOpen, open_method>(METH_STATIC),
    method_def<kCreate, create_method>(METH_STATIC),
    method_def<kCollection, collection>(),
    method_def<kSpace, space>(),
    method_def<kSpaces, spaces>(),
    method_def<kCollections, collections>(),
    method_def<kDefineSpaceText, define_space_text>(),
    method_def<kDefineSpaceVector, define_space_vector>(),
    method_def<kPartitioned, partitioned>(),
    method_def<kReader, reader>(),
    method_def<kWriter, writer>(),
    method_def<kGet, get>(),
    method_def<kSearch, search>(),
    method_def<kSearchView, search_view>(),
    method_def<kStats, stats>(),
    method_def<kCompact, compact>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* store_class() {
  static PyTypeObject* cache = nullptr;
  // Built on the first call and kept in `cache`; the class gets its methods from store_methods and
  // its instance layout from StoreState.
  static constexpr NativeClassDef kDef = native_class_def<StoreState>(
      "builtins.Store",
      "An open store file, made by `Store.open` or `Store.create`.\n\n"
      "Collections and spaces are declared on it, records written through its one `Writer`\n"
      "(`writer()`) and read through it or its `Reader`s. It may be shared between threads.",
      false, store_methods);
  return native_class(cache, kDef);
}

}  // namespace zorbet::py
