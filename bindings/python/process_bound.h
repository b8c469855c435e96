// The process a handle belongs to. fork() copies every object into the child
// together with whatever lock a parent thread held at that moment (the
// writer slot, the schema and key-index mutexes, the engine lock), and in the
// child no thread will ever release them. So the classes whose state reaches
// a store (`Store`, `Reader`, `Partitioned`, `Writer`) record the process
// that made each object: in any other process every method refuses at its
// entry, before the object is held or a lock taken, with the engine's own
// Unsupported "store handle was inherited across fork; open the store again
// in this process"; closing such an object does nothing, and collecting it
// frees the Python object but leaves its state as it is, since destroying
// that state could take those locks.
#pragma once

#include <concepts>

#include "file/store/owner_process.h"

namespace zorbet::py {

struct ProcessBound {
  OwnerProcess process = OwnerProcess::current();
};

template <class State>
concept BoundToProcess = std::derived_from<State, ProcessBound>;

// Whether `state` was made in this process; always for a state of a class
// that is not bound to one.
template <class State>
bool made_here(const State& state) {
  if constexpr (BoundToProcess<State>) {
    return state.process.is_current();
  } else {
    return true;
  }
}

}  // namespace zorbet::py
