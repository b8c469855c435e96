/*
 * Backs the Python Partitioned type. Each view method turns its arguments into a db::ViewSpec, has
 * the engine handle resolve it into a View, and wraps that with new_py_view, all with the
 * interpreter lock held. forget_before instead copies the handle and does its engine work inside
 * wait_with_signals. Every method reads the handle through the optional in PartitionedState, which
 * new_py_partitioned fills right after allocating the object. The method table binds each
 * Signature (Python name, argument names, hold mode and docstring) to its function.
 */
#include "partitioned_object.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "method.h"
#include "signal_wait.h"
#include "view_object.h"

namespace zorbet::py {

namespace {

using PartitionedObject = Instance<PartitionedState>;

// Dereferences the optional without checking; it relies on new_py_partitioned having set it before
// the object reached Python.
const db::Partitioned& partitioned_of(const PartitionedObject& self) { return *self.state.partitioned; }

// A sequence of str, in order; a str itself is no sequence of suffixes.
struct Suffixes {
  using Value = std::vector<std::string>;
  // A str is refused up front because it is itself a sequence: "ab" would otherwise become the
  // suffixes "a" and "b". On any failure false is returned, and out may hold the names converted
  // so far.
  static bool convert(PyObject* object, const ArgName& at, Value& out) {
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
      return raise_argument_type(at, "a sequence of str", object);
    }
    const Py_ssize_t count = PySequence_Size(object);
    // A negative size means the length query raised, and its exception stands.
    if (count < 0) return false;
    // The length is the object's own claim: room for a few names at most,
    // so that a `__len__` that overstates costs no memory before the item
    // it does not have raises.
    out.reserve(static_cast<size_t>(std::min<Py_ssize_t>(count, 64)));
    for (Py_ssize_t i = 0; i < count; ++i) {
      // PySequence_GetItem returns a new reference, released below on both paths; the text is
      // copied into out before that release, so out never depends on item staying alive.
      PyObject* item = PySequence_GetItem(object, i);
      if (item == nullptr) return false;
      std::string_view text;
      const bool converted = Str::convert(item, at, text);
      if (converted) out.emplace_back(text);
      Py_DECREF(item);
      if (!converted) return false;
    }
    return true;
  }
};

constexpr Signature<U32, Optional<I64>> kViewLastDays{
    "view_last_days",
    {{{"days"}, {"now", "None"}}},
    SelfHold::Shared,
    "Partitions intersecting the last `days` days before `now` (unix seconds); `now=None` uses\n"
    "the system clock.\n"
    "\n"
    "Args:\n"
    "    days: an int from 0 to 2**32 - 1.\n"
    "    now: Unix seconds, or None for the clock.\n"
    "\n"
    "Returns:\n"
    "    A `View`, empty when no partition qualifies."};
// now is tested for presence, not truth, so now=0 resolves against Unix time 0 rather than the
// clock; days=7 with now=1000000 asks for partitions meeting the seven days before 1000000.
Result<PyObject*> view_last_days(PartitionedObject& self, uint32_t days, std::optional<int64_t> now) {
  const db::ViewSpec spec{db::ViewSpec::LastDays{days}};
  return new_py_view(partitioned_of(self).view_as_of(spec, now ? *now : db::clock_secs_or_zero()));
}

constexpr Signature<I64, I64> kViewRange{"view_range",
                                         {{{"from"}, {"to"}}},
                                         SelfHold::Shared,
                                         "Partitions intersecting `[from, to]` (inclusive unix seconds).\n"
                                         "\n"
                                         "Args:\n"
                                         "    from: Unix seconds (pass it by position).\n"
                                         "    to: Unix seconds.\n"
                                         "\n"
                                         "Returns:\n"
                                         "    A `View`, empty when no partition qualifies."};
// Resolves against the current clock like view_last_days does, although the range itself comes
// only from from and to.
Result<PyObject*> view_range(PartitionedObject& self, int64_t from, int64_t to) {
  const db::ViewSpec spec{db::ViewSpec::Range{from, to}};
  return new_py_view(partitioned_of(self).view_as_of(spec, db::clock_secs_or_zero()));
}

constexpr Signature<Suffixes> kViewPartitions{
    "view_partitions",
    {{{"suffixes"}}},
    SelfHold::Shared,
    "The partitions named by explicit period suffixes (for example \"2026-05-25\"), in the\n"
    "given order; suffixes naming no existing partition are left out.\n"
    "\n"
    "Args:\n"
    "    suffixes: a list or tuple of str (\"YYYY-MM-DD\" by day, \"YYYY-MM\" by month).\n"
    "\n"
    "Returns:\n"
    "    A `View`.\n"
    "\n"
    "Raises:\n"
    "    TypeError: `suffixes` is a str, or holds something other than str."};
// The suffixes are moved into the spec; view takes no reference time, since the suffixes name
// partitions directly.
Result<PyObject*> view_partitions(PartitionedObject& self, std::vector<std::string> suffixes) {
  const db::ViewSpec spec{db::ViewSpec::Partitions{std::move(suffixes)}};
  return new_py_view(partitioned_of(self).view(spec));
}

constexpr Signature<> kAll{"all",
                           {},
                           SelfHold::Shared,
                           "A view over every existing partition.\n"
                           "\n"
                           "Returns:\n"
                           "    A `View`."};
Result<PyObject*> all(PartitionedObject& self) { return new_py_view(partitioned_of(self).all()); }

constexpr Signature<I64> kForgetBefore{
    "forget_before",
    {{{"cutoff"}}},
    SelfHold::Shared,
    "Soft-forget every partition whose whole period precedes `cutoff` (unix seconds): its\n"
    "frames are tombstoned and committed. Returns the number of frames tombstoned. Takes the\n"
    "store's single writer itself, so it waits, with the interpreter lock released, while a\n"
    "Writer of the store is open; a Writer open on the calling thread raises BusyError.\n"
    "\n"
    "Its commit writes whatever else is staged in the file too.\n"
    "\n"
    "Args:\n"
    "    cutoff: Unix seconds.\n"
    "\n"
    "Returns:\n"
    "    The number of records tombstoned (0 when no partition qualifies; nothing is\n"
    "    committed then).\n"
    "\n"
    "Raises:\n"
    "    BusyError: this thread holds the store's open `Writer`.\n"
    "    OSError, ZorbetError: the commit fails."};
Result<PyObject*> forget_before(PartitionedObject& self, int64_t cutoff) {
  // The copy shares the store's state and writer slot; the object itself is
  // not read while the engine works.
  const db::Partitioned handle = partitioned_of(self);
  // The engine call gets a stop check it can poll while waiting; an empty outcome makes the method
  // return null, which Python treats as a raised exception.
  auto forgot = wait_with_signals([&](const db::StopCheck& stop) { return handle.forget_before(cutoff, stop); });
  if (!forgot) return nullptr;
  // An engine error is returned as the Result's error.
  if (!forgot->ok()) return std::move(*forgot).error();
  // The count of tombstoned frames becomes a Python int; 0 when no partition qualified.
  return PyLong_FromUnsignedLongLong(forgot->value());
}

// Ends with the all-null entry that a Python method table requires.
PyMethodDef partitioned_methods[] = {
    method_def<kViewLastDays, view_last_days>(),    method_def<kViewRange, view_range>(),
    method_def<kViewPartitions, view_partitions>(), method_def<kAll, all>(),
    method_def<kForgetBefore, forget_before>(),     {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* partitioned_class() {
  static PyTypeObject* cache = nullptr;
  // cache and kDef are function-local statics, so every call passes native_class the same slot and
  // the same definition.
  static constexpr NativeClassDef kDef = native_class_def<PartitionedState>(
      "builtins.Partitioned",
      "A logical collection routed by record time into one collection per day or month,\n"
      "made by `Store.partitioned`. Records go in with `Writer.put_into`; its views feed\n"
      "`Store.search_view` and `Reader.search_view`.",
      false, partitioned_methods);
  return native_class(cache, kDef);
}

PyObject* new_py_partitioned(db::Partitioned&& partitioned) {
  PyTypeObject* type = partitioned_class();
  if (type == nullptr) return nullptr;
  // The optional is filled only once the instance exists; on either failure null is returned and
  // partitioned is left unmoved.
  PartitionedObject* object = new_instance<PartitionedState>(type);
  if (object == nullptr) return nullptr;
  object->state.partitioned.emplace(std::move(partitioned));
  return reinterpret_cast<PyObject*>(object);
}

}  // namespace zorbet::py
