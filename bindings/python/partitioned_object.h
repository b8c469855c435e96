// The `Partitioned` class: the handle of a logical collection routed by day
// or month into partition collections. Its view methods resolve a `View` at
// the moment of the call, with the interpreter lock held; `forget_before`
// works on a copy of the handle without it, waiting for the store's writer
// in rounds that let Python's signal handlers run.
#pragma once

#include <Python.h>

#include <optional>

#include "db/partitioned.h"
#include "native_class.h"
#include "process_bound.h"

namespace zorbet::py {

struct PartitionedState : ProcessBound {
  std::optional<db::Partitioned> partitioned;
};

PyTypeObject* partitioned_class();

// A new Partitioned object holding `partitioned`; null with the exception set.
PyObject* new_py_partitioned(db::Partitioned&& partitioned);

}  // namespace zorbet::py
