// A wait for the store's writer slot that Python can interrupt. The engine
// call runs without the interpreter lock, so the thread that holds the slot
// can run and release it; the slot calls the stop check at most every 50 ms,
// which ends the round, and between rounds the pending signals run (Ctrl-C
// raises KeyboardInterrupt). A round ended that way holds nothing.
#pragma once

#include <Python.h>

#include <optional>
#include <utility>

#include "base/result.h"
#include "db/store_writer_slot.h"
#include "without_gil.h"

namespace zorbet::py {

// Runs `work(stop)` (returning a Result) until it ends other than by `stop`:
// its result, or nothing with the Python exception of a signal handler set.
template <class Work>
auto wait_with_signals(Work&& work) -> std::optional<std::invoke_result_t<Work&, const db::StopCheck&>> {
  while (true) {
    bool round_over = false;
    const db::StopCheck end_round = [&round_over]() -> Status {
      round_over = true;
      return Error::other("wait round over");
    };
    auto got = without_gil([&] { return work(end_round); });
    if (got.ok() || !round_over) return std::optional(std::move(got));
    if (PyErr_CheckSignals() < 0) return std::nullopt;
  }
}

}  // namespace zorbet::py
