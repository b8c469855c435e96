#include "reader_object.h"

#include <utility>
#include <vector>

#include "keys.h"
#include "ndarray.h"
#include "without_gil.h"

namespace zorbet::py {

namespace {

using ReaderObject = Instance<ReaderState>;

constexpr NativeClassDef kReaderDef = native_class_def<ReaderState>("builtins.Reader", nullptr, false);

}  // namespace

PyTypeObject* reader_class() {
  static PyTypeObject* cache = nullptr;
  return native_class(cache, kReaderDef);
}

PyObject* new_py_reader(std::shared_ptr<db::StoreShared> shared) {
  PyTypeObject* type = reader_class();
  if (type == nullptr) return nullptr;
  ReaderObject* object = new_instance<ReaderState>(type);
  if (object == nullptr) return nullptr;
  object->state.reader.emplace(std::move(shared));
  return reinterpret_cast<PyObject*>(object);
}

Result<PyObject*> run_search(const std::shared_ptr<db::StoreShared>& shared, std::string_view collection,
                             const Borrowed<SearchState>& search) {
  const db::Search request = search_to_engine(search);
  const db::Reader reader(shared);
  Result<std::vector<db::SearchHit>> found = without_gil([&] { return reader.search(collection, request); });
  if (!found.ok()) return std::move(found).error();
  const std::vector<db::SearchHit>& hits = *found;

  PyObject* keys = PyList_New(static_cast<Py_ssize_t>(hits.size()));
  if (keys == nullptr) return nullptr;
  std::vector<float> scores;
  scores.reserve(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    PyObject* key = key_to_py(hits[i].key);
    if (key == nullptr) {
      Py_DECREF(keys);
      return nullptr;
    }
    PyList_SetItem(keys, static_cast<Py_ssize_t>(i), key);
    scores.push_back(hits[i].score);
  }
  PyObject* array = f32_vec_into_ndarray(std::move(scores));
  if (array == nullptr) {
    Py_DECREF(keys);
    return nullptr;
  }
  PyObject* pair = PyTuple_New(2);
  if (pair == nullptr) {
    Py_DECREF(keys);
    Py_DECREF(array);
    return nullptr;
  }
  PyTuple_SetItem(pair, 0, keys);
  PyTuple_SetItem(pair, 1, array);
  return pair;
}

}  // namespace zorbet::py
