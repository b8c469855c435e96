#include "log_sink.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace zorbet::py {

namespace {

// Events past this many, queued by threads while no call returns, are
// counted and dropped rather than held without bound.
constexpr size_t kQueueLimit = 10000;

std::mutex g_queue_mu;
std::vector<log::Event> g_queue;  // guarded by g_queue_mu
uint64_t g_dropped = 0;           // guarded by g_queue_mu
std::atomic<bool> g_pending{false};

void lock_for_fork() { g_queue_mu.lock(); }
void unlock_in_parent() { g_queue_mu.unlock(); }
// The parent logs what it queued; the child starts empty.
void unlock_in_child() {
  g_queue.clear();
  g_dropped = 0;
  g_pending.store(false, std::memory_order_relaxed);
  g_queue_mu.unlock();
}

void queue_event(const log::Event& event) {
  std::lock_guard<std::mutex> lock(g_queue_mu);
  if (g_queue.size() < kQueueLimit) {
    g_queue.push_back(event);
  } else {
    ++g_dropped;
  }
  g_pending.store(true, std::memory_order_release);
}

// Below: interpreter lock held.

struct TargetLogger {
  std::string target;
  PyObject* logger;  // strong; loggers live as long as the process
};

bool g_installed = false;
std::vector<TargetLogger> g_loggers;
PyObject* g_get_logger = nullptr;  // logging.getLogger
PyObject* g_log_name = nullptr;    // "log"

std::string logger_name(std::string_view target) {
  std::string name;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target.compare(i, 2, "::") == 0) {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

// The logger of `target`, made on first need; borrowed, or null with the
// exception set.
PyObject* logger_for(std::string_view target) {
  for (const TargetLogger& t : g_loggers) {
    if (t.target == target) return t.logger;
  }
  const std::string name = logger_name(target);
  PyObject* py_name = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "backslashreplace");
  if (py_name == nullptr) return nullptr;
  PyObject* logger = PyObject_CallFunctionObjArgs(g_get_logger, py_name, nullptr);
  Py_DECREF(py_name);
  if (logger == nullptr) return nullptr;
  g_loggers.push_back({std::string(target), logger});
  return logger;
}

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return 40;
    case log::Level::Warn: return 30;
    case log::Level::Info: return 20;
    case log::Level::Debug: return 10;
    case log::Level::Trace: return 5;
  }
  return 30;
}

// Python's logging clears the root logger's cache of answers whenever a
// level changes (`setLevel`, `logging.disable`, a configuration): an answer
// the gates left there, for a level no one else asks about, tells that
// nothing changed since. Without such a cache the gates are set anew at
// each refresh.
constexpr long kArmedLevel = 1000003;
PyObject* g_root = nullptr;        // logging.root
PyObject* g_root_cache = nullptr;  // its cache of answers, or null
PyObject* g_armed_level = nullptr;
PyObject* g_manager = nullptr;  // logging.root.manager

// The level a logger passes on, or -1 with the exception set.
long effective_level(PyObject* logger) {
  PyObject* level = PyObject_CallMethod(logger, "getEffectiveLevel", nullptr);
  if (level == nullptr) return -1;
  const long value = PyLong_AsLong(level);
  Py_DECREF(level);
  return value;
}

// The most verbose level the logger takes (a disabled logger counts as one
// that is not: the gate may pass more, never less), down to warnings at
// least. A logger that cannot be asked keeps every level open.
log::Level gate_of(PyObject* logger, long disable) {
  const long effective = effective_level(logger);
  if (effective < 0) {
    PyErr_Clear();
    return log::Level::Trace;
  }
  const log::Level finer[] = {log::Level::Trace, log::Level::Debug, log::Level::Info};
  for (log::Level level : finer) {
    const long py = python_level(level);
    if (py >= effective && py > disable) return level;
  }
  return log::Level::Warn;
}

// `value` as it stands when it is one plain word, else quoted.
void append_value(std::string& out, std::string_view value) {
  bool plain = !value.empty();
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || c == ',' || c == '=' || c == '"' || c == '(' || c == ')' || c == '\\' || u == 0x7f) plain = false;
  }
  if (plain) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

std::string message_of(const log::Event& event) {
  std::string text = event.message;
  if (event.fields.empty()) return text;
  text += " (";
  for (size_t i = 0; i < event.fields.size(); ++i) {
    if (i > 0) text += ", ";
    text += event.fields[i].name;
    text += '=';
    append_value(text, event.fields[i].value);
  }
  text += ')';
  return text;
}

void log_one(std::string_view target, int level, const std::string& text) {
  PyObject* logger = logger_for(target);
  if (logger == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    return;
  }
  PyObject* py_level = PyLong_FromLong(level);
  PyObject* py_text = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
  PyObject* done = nullptr;
  if (py_level != nullptr && py_text != nullptr) {
    done = PyObject_CallMethodObjArgs(logger, g_log_name, py_level, py_text, nullptr);
  }
  Py_XDECREF(py_level);
  Py_XDECREF(py_text);
  // logging reports its handlers' failures itself; anything else is
  // reported here and the next event still goes out.
  if (done == nullptr) PyErr_WriteUnraisable(logger);
  Py_XDECREF(done);
}

PyObject* install_log_sink(PyObject* /*module*/, PyObject* /*unused*/) {
  if (!g_installed) {
    PyObject* logging = PyImport_ImportModule("logging");
    if (logging == nullptr) return nullptr;
    g_get_logger = PyObject_GetAttrString(logging, "getLogger");
    Py_DECREF(logging);
    if (g_get_logger == nullptr) return nullptr;
    g_log_name = PyUnicode_InternFromString("log");
    g_armed_level = PyLong_FromLong(kArmedLevel);
    if (g_log_name == nullptr || g_armed_level == nullptr) return nullptr;
    g_root = PyObject_CallFunctionObjArgs(g_get_logger, nullptr);
    if (g_root == nullptr) return nullptr;
    g_manager = PyObject_GetAttrString(g_root, "manager");
    if (g_manager == nullptr) return nullptr;
    g_root_cache = PyObject_GetAttrString(g_root, "_cache");
    if (g_root_cache == nullptr) PyErr_Clear();
    if (g_root_cache != nullptr && !PyDict_Check(g_root_cache)) Py_CLEAR(g_root_cache);
    for (std::string_view target : log::targets()) {
      if (logger_for(target) == nullptr) return nullptr;
    }
    if (::pthread_atfork(&lock_for_fork, &unlock_in_parent, &unlock_in_child) != 0) {
      PyErr_SetString(PyExc_RuntimeError, "cannot register the log queue's fork handlers");
      return nullptr;
    }
    g_installed = true;
    refresh_log_gates();
    log::set_sink(&queue_event);
  } else {
    refresh_log_gates();
  }
  drain_log_events();
  Py_RETURN_NONE;
}

}  // namespace

PyMethodDef install_log_sink_def = {
    "_install_log_sink", install_log_sink, METH_NOARGS,
    "_install_log_sink()\n--\n\nRoute the engine's events to the standard logging module (the zorbet "
    "package calls it once on import).\n\nReturns:\n    None."};

void refresh_log_gates() {
  if (!g_installed) return;
  if (g_root_cache != nullptr && PyDict_Contains(g_root_cache, g_armed_level) == 1) return;
  // Armed before the gates are read: a level changed while they are (asking
  // a logger runs Python code, and may let another thread run) clears the
  // answer again, and the next refresh reads them anew.
  if (g_root_cache != nullptr) {
    PyObject* armed = PyObject_CallMethod(g_root, "isEnabledFor", "O", g_armed_level);
    if (armed == nullptr) PyErr_Clear();
    Py_XDECREF(armed);
  }
  long disable = 0;
  PyObject* py_disable = PyObject_GetAttrString(g_manager, "disable");
  if (py_disable != nullptr) disable = PyLong_AsLong(py_disable);
  Py_XDECREF(py_disable);
  if (PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    disable = 0;
  }
  for (const TargetLogger& t : g_loggers) log::set_threshold(t.target, gate_of(t.logger, disable));
}

void drain_log_events() {
  if (!g_pending.load(std::memory_order_acquire)) return;
  std::vector<log::Event> events;
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(g_queue_mu);
    events.swap(g_queue);
    dropped = std::exchange(g_dropped, 0);
    g_pending.store(false, std::memory_order_relaxed);
  }
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  for (const log::Event& event : events) log_one(event.target, python_level(event.level), message_of(event));
  if (dropped > 0) {
    log_one("zorbet", 30, "engine events dropped while none could be logged (dropped=" + std::to_string(dropped) + ")");
  }
  PyErr_Restore(type, value, traceback);
}

}  // namespace zorbet::py
