// The engine's events into Python's standard logging.
//
// The engine emits from any thread, with or without the interpreter lock
// (searches and commits run without it, the worker pool's threads never hold
// it), and at times under locks of its own. So the sink never calls Python:
// it queues each event, and the binding logs what is queued when one of its
// calls returns, the interpreter lock held (`drain_log_events`). A target
// "a::b" logs through the logger "a.b" at the event's level, with its fields
// after the message.
//
// Each target's gate in the engine follows its logger: it passes the levels
// the logger is enabled for (never fewer than warnings, which are rare and
// which the logger filters itself). The gates are set when the sink is
// installed and brought up to date each time the binding lets go of the
// lock for engine work (`refresh_log_gates`): one dictionary lookup while no
// logging level has changed, so an event no logger wants is never built and
// a search costs what it did without the sink.
#pragma once

#include <Python.h>

namespace zorbet::py {

// The module function `_install_log_sink()`: installs the sink, once per
// process (later calls only refresh the gates). Imports `logging`.
extern PyMethodDef install_log_sink_def;

// Interpreter lock held. Nothing before the sink is installed.
void refresh_log_gates();
// Interpreter lock held. Logs every queued event; one atomic load when none
// waits. A Python exception set on entry is set again on return.
void drain_log_events();

}  // namespace zorbet::py
