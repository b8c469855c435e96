// The `Reader` class, a read handle sharing its Store's state, and the reads
// that Store and Reader share: `run_search`, `run_search_view` and `get`.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "converters.h"
#include "db/reader.h"
#include "db/store_state.h"
#include "process_bound.h"
#include "search_builder.h"
#include "view_object.h"

namespace zorbet::py {

struct ReaderState : ProcessBound {
  std::optional<db::Reader> reader;
};

PyTypeObject* reader_class();

// A new Reader sharing `shared`; null with the exception set.
PyObject* new_py_reader(std::shared_ptr<db::StoreShared> shared);

// Lowers `search` under its shared hold, runs the search on the state
// current in `shared` without the interpreter lock, and returns the tuple
// (keys, scores): the keys as the str, int or bytes they were written as,
// the scores in one float32 array that owns its buffer. The hold on `search`
// lasts to the end, so a call that changes it meanwhile is refused.
Result<PyObject*> run_search(const std::shared_ptr<db::StoreShared>& shared, std::string_view collection,
                             const Borrowed<SearchState>& search);

// As run_search, across the partitions of `view` with one global fusion:
// the tuple (keys, scores, collections), each hit's collection name in the
// third list.
Result<PyObject*> run_search_view(const std::shared_ptr<db::StoreShared>& shared, const Borrowed<ViewState>& view,
                                  const Borrowed<SearchState>& search);

// The docstrings of the reads that Store and Reader share.
inline constexpr const char* kGetDoc =
    "Read the record of `key` in the collection `coll`.\n"
    "\n"
    "Reads by key see this `Store`'s puts and deletes, committed or not. A key whose staged,\n"
    "uncommitted record holds a vector of a calibrated space (one whose codec an earlier\n"
    "commit fitted) cannot be read until the commit: ValidationError \"read_vector: vector\n"
    "... not yet committed\". A staged record's vectors of a space not calibrated yet are\n"
    "left out until the commit. Records written through another `Store` of the same file\n"
    "are not seen until this store is opened again.\n"
    "\n"
    "Args:\n"
    "    coll: the collection's name.\n"
    "    key: a str, an int from 0 to 2**64 - 1, or bytes.\n"
    "\n"
    "Returns:\n"
    "    A `Stored`, or None when the collection has no record under `key`. Its vectors\n"
    "    are the codec's reconstruction of the values put (unit length in a cosine\n"
    "    space), not the values themselves.\n"
    "\n"
    "Raises:\n"
    "    ValidationError: a refused key; an unknown collection (\"unknown collection\n"
    "        '...'\"); a staged vector (\"read_vector: ... not yet committed\").\n"
    "    CorruptionError: the record's bytes in the file fail their checks.\n"
    "    BusyError: another `Store` of the file replaced or deleted the key since this\n"
    "        store read it; this store's view is stale (\"... reopen the store\").";

inline constexpr const char* kGetManyDoc =
    "Read the records of `keys` in the collection `coll`, as `get` reads one.\n"
    "\n"
    "Args:\n"
    "    coll: the collection's name.\n"
    "    keys: a list of keys (str, int from 0 to 2**64 - 1, or bytes); a key may repeat.\n"
    "\n"
    "Returns:\n"
    "    A list with a `Stored` or None for each key, in the order of `keys`.\n"
    "\n"
    "Raises:\n"
    "    TypeError: `keys` is not a list.\n"
    "    ValidationError, CorruptionError, BusyError: as `get`; the first key that fails\n"
    "        fails the whole call.";

#define ZORBET_PY_SCORES_DOC                                                               \
  "A search sees the last commit of the file: staged records are not found. It finds\n"    \
  "records committed through any `Store` of the file, so a key it returns may give None\n" \
  "from `get` on this store until this store is opened again.\n"                           \
  "\n"                                                                                     \
  "Scores are fused scores, best first. Under the default reciprocal-rank fusion\n"        \
  "(`Search.fuse_rrf`, k = 60) each channel adds 1 / (k + rank) to a hit, rank counting\n" \
  "from 1, so a single channel's scores are 1 / (k + rank). Under\n"                       \
  "`Search.fuse_weighted(text, vector)` each channel adds its min-max normalised score\n"  \
  "(0 to 1 over that channel's candidates; 0.5 when they all score alike) times its\n"     \
  "weight. Recency then filters, decays or adds a channel as the `Search` asks.\n"

#define ZORBET_PY_SEARCH_RAISES_DOC                                                          \
  "Raises:\n"                                                                                \
  "    ValidationError: an unknown collection or field, no channel, a query vector of the\n" \
  "        wrong dimension or of all zeros.\n"                                               \
  "    NotCalibratedError: a vector channel on a space that no commit has fitted yet.\n"     \
  "    UnsupportedError: `recency_rrf_channel` with weighted fusion."

inline constexpr const char* kSearchDoc =
    "Run a search; returns columnar `(keys, scores)`: the keys as the exact variants written and\n"
    "the scores as a float32 NumPy array. The engine work runs with the interpreter lock released.\n"
    "\n" ZORBET_PY_SCORES_DOC
    "\n"
    "Args:\n"
    "    coll: the collection's name.\n"
    "    search: a `Search` with a text channel, vector channels or both.\n"
    "\n"
    "Returns:\n"
    "    (keys, scores): a list of at most `top_k` keys (str, int or bytes, as written) and\n"
    "    a float32 NumPy array of their scores, best first.\n"
    "\n" ZORBET_PY_SEARCH_RAISES_DOC;

inline constexpr const char* kSearchViewDoc =
    "Search across a partitioned view as one globally fused query; returns columnar\n"
    "`(keys, scores, collections)`, the collection of each hit in the third list.\n"
    "\n" ZORBET_PY_SCORES_DOC
    "\n"
    "Args:\n"
    "    view: a `View` of a `Partitioned`; partitions that no longer exist are skipped.\n"
    "    search: a `Search`.\n"
    "\n"
    "Returns:\n"
    "    (keys, scores, collections): the keys, a float32 NumPy array of their scores, best\n"
    "    first, and each hit's partition collection name.\n"
    "\n" ZORBET_PY_SEARCH_RAISES_DOC;

#undef ZORBET_PY_SCORES_DOC
#undef ZORBET_PY_SEARCH_RAISES_DOC

// The record of `key` as a Stored object, or None when the key is absent.
Result<PyObject*> get_stored(const std::shared_ptr<db::StoreShared>& shared, std::string_view collection,
                             const db::Key& key);

}  // namespace zorbet::py
