// The one way the binding runs engine work without the interpreter lock:
// convert every argument first, call no Python API inside `work`, and make
// Python objects only after it returns. The engine's log gates are brought
// up to date with Python's logging first, since `work` cannot ask it.
//
// At interpreter exit a daemon thread that tries to take the lock back is
// ended by a forced unwind from inside PyEval_RestoreThread. The unwind must
// pass: the lock is retaken in plain code (never in a destructor, which is
// noexcept) and the only handler rethrows. Stopping it aborts the process.
#pragma once

#include <Python.h>

#include <optional>
#include <type_traits>
#include <utility>

#include "log_sink.h"

namespace zorbet::py {

template <class Work>
auto without_gil(Work&& work) -> std::invoke_result_t<Work&> {
  using R = std::invoke_result_t<Work&>;
  refresh_log_gates();
  PyThreadState* saved = PyEval_SaveThread();
  if constexpr (std::is_void_v<R>) {
    try {
      work();
    } catch (...) {
      PyEval_RestoreThread(saved);
      throw;
    }
    PyEval_RestoreThread(saved);
  } else {
    std::optional<R> result;
    try {
      result.emplace(work());
    } catch (...) {
      PyEval_RestoreThread(saved);
      throw;
    }
    PyEval_RestoreThread(saved);
    return std::move(*result);
  }
}

}  // namespace zorbet::py
