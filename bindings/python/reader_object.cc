/*
 * Backs the Python Reader type and the reads that Store shares with it: get_stored, run_search and
 * run_search_view. Each call builds a db::Reader from the shared store state, so a Reader sees
 * whatever state that shared object holds at the moment of the call. Searches and key listings run
 * the engine through without_gil and convert results back only after the lock is held again;
 * searches go through hits_to_python, which turns hits into a columnar tuple. Argument converters
 * such as KeyList run first, under the lock, before any engine work.
 */
#include "reader_object.h"

#include <utility>
#include <vector>

#include "keys.h"
#include "method.h"
#include "ndarray.h"
#include "stored_object.h"
#include "without_gil.h"

namespace zorbet::py {

namespace {

using ReaderObject = Instance<ReaderState>;

// The columns of a search result, made under the interpreter lock: the keys
// as written, the scores in one float32 array adopting its buffer, and, for
// a view search, each hit's collection name. The tuple, or null with the
// exception set (what was made so far is released).
PyObject* hits_to_python(const std::vector<db::SearchHit>& hits, bool with_collections) {
  // Both lists are allocated at full length and filled by index. PyList_SetItem and
  // PyTuple_SetItem take over the reference they are given, so after a successful set only the
  // container needs releasing on failure.
  const auto count = static_cast<Py_ssize_t>(hits.size());
  PyObject* keys = PyList_New(count);
  // names is allocated only if keys succeeded, so this one check covers both allocations and needs
  // to release keys alone.
  PyObject* names = with_collections && keys != nullptr ? PyList_New(count) : nullptr;
  if (keys == nullptr || (with_collections && names == nullptr)) {
    Py_XDECREF(keys);
    return nullptr;
  }
  std::vector<float> scores;
  scores.reserve(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    PyObject* key = key_to_py(hits[i].key);
    // The collection name is made only after the key, so on failure at most one of them needs
    // releasing, along with both lists.
    PyObject* name = with_collections && key != nullptr ? message_to_str(hits[i].collection) : nullptr;
    if (key == nullptr || (with_collections && name == nullptr)) {
      Py_XDECREF(key);
      Py_DECREF(keys);
      Py_XDECREF(names);
      return nullptr;
    }
    PyList_SetItem(keys, static_cast<Py_ssize_t>(i), key);
    if (with_collections) PyList_SetItem(names, static_cast<Py_ssize_t>(i), name);
    scores.push_back(hits[i].score);
  }
  // The scores move into the array after the loop; hits (k1, 0.03) and (k2, 0.02) give ([k1, k2],
  // float32 [0.03, 0.02]), plus [c1, c2] in a view search.
  PyObject* array = f32_vec_into_ndarray(std::move(scores));
  PyObject* tuple = array != nullptr ? PyTuple_New(with_collections ? 3 : 2) : nullptr;
  if (tuple == nullptr) {
    Py_XDECREF(array);
    Py_DECREF(keys);
    Py_XDECREF(names);
    return nullptr;
  }
  PyTuple_SetItem(tuple, 0, keys);
  PyTuple_SetItem(tuple, 1, array);
  if (with_collections) PyTuple_SetItem(tuple, 2, names);
  return tuple;
}

// Dereferences the optional reader, which new_py_reader sets right after allocation.
const std::shared_ptr<db::StoreShared>& shared_of(const ReaderObject& self) { return self.state.reader->shared(); }

constexpr Signature<Str, KeyArg> kGet{"get", {{{"coll"}, {"key"}}}, SelfHold::Shared, kGetDoc};
Result<PyObject*> get(ReaderObject& self, std::string_view coll, db::Key key) {
  return get_stored(shared_of(self), coll, key);
}

// A list (or a subclass of list) of keys, each through `extract_key` in
// order; the first that fails stops the conversion.
struct KeyList {
  using Value = std::vector<db::Key>;
  // Only lists and their subclasses pass, so a tuple raises the argument type error. On a failing
  // key, false is returned and out keeps the keys already converted.
  static bool convert(PyObject* object, const ArgName& at, Value& out) {
    if (!PyList_Check(object)) return raise_argument_type(at, "list", object);
    // A key's `__index__` may change the list: its length is read each round
    // and every item held while it is converted.
    for (Py_ssize_t i = 0; i < PyList_Size(object); ++i) {
      PyObject* item = PyList_GetItem(object, i);
      if (item == nullptr) return false;
      // The list's item is only borrowed; holding it keeps it alive if extract_key runs code that
      // removes it from the list.
      Py_INCREF(item);
      std::optional<db::Key> key = extract_key(item);
      Py_DECREF(item);
      if (!key) return false;
      out.push_back(std::move(*key));
    }
    return true;
  }
};

constexpr Signature<Str, KeyList> kGetMany{"get_many", {{{"coll"}, {"keys"}}}, SelfHold::Shared, kGetManyDoc};
Result<PyObject*> get_many(ReaderObject& self, std::string_view coll, std::vector<db::Key> keys) {
  const db::Reader reader(shared_of(self));
  // Any engine error ends the call before a list is built; keys may repeat, and each position gets
  // its own result.
  ZORBET_ASSIGN_OR_RETURN(std::vector<std::optional<db::Stored>> records, reader.get_many(coll, keys));
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(records.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    PyObject* item = nullptr;
    if (!records[i]) {
      item = Py_NewRef(Py_None);
    } else if (std::optional<PyStored> stored = stored_from_record(std::move(*records[i]))) {
      item = new_py_stored(std::move(stored));
    }
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

constexpr Signature<Str> kKeys{
    "keys",
    {{{"coll"}}},
    SelfHold::Shared,
    "Every committed key of the collection, in no particular order. The listing runs with the\n"
    "interpreter lock released; the keys are converted back after it is taken again.\n"
    "\n"
    "Keys staged and not committed are not listed, nor keys committed through another\n"
    "`Store` of the file since this store opened it, nor a committed key whose replace\n"
    "or delete is staged: until the commit (a replaced key is listed again after it).\n"
    "\n"
    "Args:\n"
    "    coll: the collection's name.\n"
    "\n"
    "Returns:\n"
    "    A list of keys, each the str, int or bytes it was written as.\n"
    "\n"
    "Raises:\n"
    "    ValidationError: an unknown collection."};
Result<PyObject*> keys(ReaderObject& self, std::string_view coll) {
  // The db::Reader is made from the shared state under the lock, so the lambda touches no Python
  // object while the lock is released.
  const db::Reader reader(shared_of(self));
  Result<std::vector<db::Key>> listed = without_gil([&] { return reader.keys(coll); });
  if (!listed.ok()) return std::move(listed).error();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(listed->size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < listed->size(); ++i) {
    PyObject* key = key_to_py((*listed)[i]);
    if (key == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), key);
  }
  return list;
}

constexpr Signature<Str, Object<SearchState, search_class>> kSearch{
    "search", {{{"coll"}, {"search"}}}, SelfHold::Shared, kSearchDoc};
Result<PyObject*> search(ReaderObject& self, std::string_view coll, Borrowed<SearchState> request) {
  return run_search(shared_of(self), coll, request);
}

constexpr Signature<Object<ViewState, view_class>, Object<SearchState, search_class>> kSearchView{
    "search_view", {{{"view"}, {"search"}}}, SelfHold::Shared, kSearchViewDoc};
Result<PyObject*> search_view(ReaderObject& self, Borrowed<ViewState> view, Borrowed<SearchState> request) {
  return run_search_view(shared_of(self), view, request);
}

PyMethodDef reader_methods[] = {
    method_def<kGet, get>(),
    method_def<kKeys, keys>(),
    method_def<kGetMany, get_many>(),
    method_def<kSearch, search>(),
    method_def<kSearchView, search_view>(),
    {nullptr, nullptr, 0, nullptr},
};

constexpr NativeClassDef kReaderDef =
    native_class_def<ReaderState>("builtins.Reader",
                                  "A read handle of a store, made by `Store.reader()`: reads by key, key listings and\n"
                                  "searches. It shares its `Store`'s state, so it sees every commit and follows a\n"
                                  "compaction; it needs no closing and may be shared between threads.",
                                  false, reader_methods);

}  // namespace

// Uses the namespace-scope kReaderDef; cache is a function-local static shared by every call.
PyTypeObject* reader_class() {
  static PyTypeObject* cache = nullptr;
  return native_class(cache, kReaderDef);
}

PyObject* new_py_reader(std::shared_ptr<db::StoreShared> shared) {
  PyTypeObject* type = reader_class();
  if (type == nullptr) return nullptr;
  ReaderObject* object = new_instance<ReaderState>(type);
  if (object == nullptr) return nullptr;
  // The optional is filled only once the instance exists, and the shared pointer is moved into the
  // new db::Reader.
  object->state.reader.emplace(std::move(shared));
  return reinterpret_cast<PyObject*>(object);
}

Result<PyObject*> run_search(const std::shared_ptr<db::StoreShared>& shared, std::string_view collection,
                             const Borrowed<SearchState>& search) {
  // lowered keeps its hold on search until the function returns; request refers into it, so it
  // must outlive the unlocked engine call below.
  const LoweredSearch lowered(search);
  const db::Search& request = lowered.request();
  const db::Reader reader(shared);
  Result<std::vector<db::SearchHit>> found = without_gil([&] { return reader.search(collection, request); });
  if (!found.ok()) return std::move(found).error();
  return hits_to_python(*found, false);
}

Result<PyObject*> run_search_view(const std::shared_ptr<db::StoreShared>& shared, const Borrowed<ViewState>& view,
                                  const Borrowed<SearchState>& search) {
  const LoweredSearch lowered(search);
  const db::Search& request = lowered.request();
  const db::Reader reader(shared);
  // A reference into the view's state, read by the engine while the lock is released.
  const db::View& partitions = view->state.view;
  Result<std::vector<db::SearchHit>> found = without_gil([&] { return reader.search_view(partitions, request); });
  if (!found.ok()) return std::move(found).error();
  // true adds the third list, the collection names, to the tuple.
  return hits_to_python(*found, true);
}

Result<PyObject*> get_stored(const std::shared_ptr<db::StoreShared>& shared, std::string_view collection,
                             const db::Key& key) {
  const db::Reader reader(shared);
  ZORBET_ASSIGN_OR_RETURN(std::optional<db::Stored> record, reader.get(collection, key));
  // An absent key is not an error: the caller gets None, while an unknown collection or refused
  // key comes back as the error from reader.get.
  if (!record) Py_RETURN_NONE;
  std::optional<PyStored> stored = stored_from_record(std::move(*record));
  // A failed conversion yields null.
  if (!stored) return nullptr;
  return new_py_stored(std::move(stored));
}

}  // namespace zorbet::py
