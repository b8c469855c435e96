// The calling rules, written once. Each method or function of the module is
// a `Signature` (its name, parameters with their converters and defaults,
// the hold it takes on `self`, its docstring summary) and a body; the entry
// function made from the two
//   1. matches the arguments to the parameters (arguments.h), before any
//      conversion;
//   2. inside the guard: runs the signature's `bind` check if it has one,
//      holds `self` (shared, or exclusive for a method that
//      changes its object; a conflict is RuntimeError and changes nothing),
//      converts each argument in signature order (converters.h), and runs the
//      body.
// A body returns a new reference, or an engine Error, which the guard raises
// through `error_to_pyerr`; a null value means the body has set a Python
// exception. The guard also turns std::bad_alloc, as the engine's
// OutOfMemory errors, into MemoryError naming the call ("put: out of
// memory", a text made at compile time), any other C++ exception into the
// panic exception, and lets the forced unwind of a thread that the
// interpreter ends at exit pass. On the way out it logs the engine events the
// call queued (log_sink.h).
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <array>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "arguments.h"
#include "base/result.h"
#include "converters.h"
#include "errors.h"
#include "log_sink.h"
#include "process_bound.h"

namespace zorbet::py {

enum class SelfHold : uint8_t {
  // A module function or a static method: no `self`.
  None,
  Shared,
  Exclusive,
};

template <class... Convs>
struct Signature {
  static constexpr size_t kCount = sizeof...(Convs);
  const char* name;
  std::array<ParamDef, kCount> params;
  SelfHold hold = SelfHold::None;
  // The text after the signature lines; null for none.
  const char* summary = nullptr;
  // For an object bound to a thread: run after the arguments are matched and
  // before `self` is held or anything converted; false, with the exception
  // set, stops the call.
  bool (*bind)(PyObject* self) = nullptr;
  // A method that closes its object: on an object inherited across fork()
  // it returns None and does nothing, where every other method refuses.
  bool closes = false;
};

// "<name>: out of memory", NUL-terminated, made at compile time: raising
// it when memory has run out needs no memory for the text.
template <size_t NameLength>
constexpr auto out_of_memory_text(const char* name) {
  constexpr std::string_view kSuffix = ": out of memory";
  std::array<char, NameLength + kSuffix.size() + 1> text{};
  for (size_t i = 0; i < NameLength; ++i) text[i] = name[i];
  for (size_t i = 0; i < kSuffix.size(); ++i) text[NameLength + i] = kSuffix[i];
  return text;
}

template <const auto& Sig>
inline constexpr auto kOutOfMemoryText = out_of_memory_text<std::char_traits<char>::length(Sig.name)>(Sig.name);

// Runs `body` inside the entry guard; `out_of_memory` is the MemoryError's
// text (null: "out of memory").
template <class Body>
PyObject* run_guarded(Body&& body, const char* out_of_memory = nullptr) {
  try {
    Result<PyObject*> result = body();
    if (result.ok()) return result.value();
    error_to_pyerr(result.error(), out_of_memory);
    return nullptr;
  } catch (const abi::__forced_unwind&) {
    // The interpreter ends a daemon thread at exit by unwinding it; stopping
    // the unwind aborts the process.
    throw;
  } catch (const std::bad_alloc&) {
    raise_out_of_memory(out_of_memory);
    return nullptr;
  } catch (const std::exception& e) {
    raise_panic(e.what());
    return nullptr;
  } catch (...) {
    raise_panic("unknown C++ exception");
    return nullptr;
  }
}

namespace detail {

// Where a converted value waits for the body: the value itself, or, for a
// value with no default state (a key), an optional that its converter's
// `convert_new` fills.
template <class Conv>
using Slot = std::conditional_t<std::is_default_constructible_v<typename Conv::Value>, typename Conv::Value,
                                std::optional<typename Conv::Value>>;

template <class Conv>
typename Conv::Value&& take(Slot<Conv>& slot) {
  if constexpr (std::is_default_constructible_v<typename Conv::Value>) {
    return std::move(slot);
  } else {
    return std::move(*slot);
  }
}

template <class>
struct SignatureTraits;
template <class... Convs>
struct SignatureTraits<Signature<Convs...>> {
  using Values = std::tuple<Slot<Convs>...>;
  template <size_t I>
  using Conv = std::tuple_element_t<I, std::tuple<Convs...>>;
};

template <class>
struct SelfOf;
template <class R, class State, class... Rest>
struct SelfOf<R (*)(Instance<State>&, Rest...)> {
  using Type = Instance<State>;
};

template <const auto& Sig>
const CallShape& call_shape() {
  static PyObject* interned[Sig.kCount > 0 ? Sig.kCount : 1] = {};
  static const CallShape shape{Sig.name, Sig.params.data(), Sig.kCount, interned};
  return shape;
}

// Parameters up to the last one without a default.
template <const auto& Sig>
constexpr size_t required_count() {
  size_t required = 0;
  for (size_t i = 0; i < Sig.kCount; ++i) {
    if (Sig.params[i].default_text != nullptr) continue;
    required = i + 1;
  }
  return required;
}

// The arguments matched to `Sig`'s parameters: the common call, positional
// arguments alone and every omitted one with a default, in line; any other
// through `match_arguments_slow`.
template <const auto& Sig>
bool match_signature(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  constexpr auto kRequired = static_cast<Py_ssize_t>(required_count<Sig>());
  constexpr auto kCount = static_cast<Py_ssize_t>(Sig.kCount);
  if (kwnames == nullptr && nargs >= kRequired && nargs <= kCount) {
    for (Py_ssize_t i = 0; i < kCount; ++i) slots[i] = i < nargs ? args[i] : nullptr;
    return true;
  }
  return match_arguments_slow(call_shape<Sig>(), args, nargs, kwnames, slots);
}

template <const auto& Sig, size_t I>
bool convert_one(PyObject* object, auto& out) {
  using S = std::remove_cvref_t<decltype(Sig)>;
  using Conv = typename SignatureTraits<S>::template Conv<I>;
  if constexpr (Sig.params[I].default_text != nullptr) {
    if (object == nullptr) {
      if constexpr (std::is_trivially_destructible_v<typename Conv::Value>) {
        static constexpr auto kDefault = Conv::fallback(Sig.params[I].default_text);
        out = kDefault;
      } else {
        // A value that holds something (an object argument's hold) is no
        // literal: its default, None, is made at the call.
        out = Conv::fallback(Sig.params[I].default_text);
      }
      return true;
    }
  }
  const ArgName at{Sig.name, Sig.params[I].name};
  if constexpr (std::is_default_constructible_v<typename Conv::Value>) {
    return Conv::convert(object, at, out);
  } else {
    out = Conv::convert_new(object, at);
    return out.has_value();
  }
}

template <const auto& Sig, class Values, size_t... I>
bool convert_all(PyObject* const* slots, Values& values, std::index_sequence<I...>) {
  return (convert_one<Sig, I>(slots[I], std::get<I>(values)) && ...);
}

template <auto Body, class S, class Values, size_t... I, class... Self>
Result<PyObject*> invoke(Values& values, std::index_sequence<I...>, Self&... self) {
  return Body(self..., take<typename SignatureTraits<S>::template Conv<I>>(std::get<I>(values))...);
}

template <const auto& Sig, auto Body>
Result<PyObject*> convert_and_run(PyObject* self, PyObject* const* slots) {
  using S = std::remove_cvref_t<decltype(Sig)>;
  typename SignatureTraits<S>::Values values;
  if constexpr (Sig.hold == SelfHold::None) {
    if (!convert_all<Sig>(slots, values, std::make_index_sequence<S::kCount>{})) return nullptr;
    return invoke<Body, S>(values, std::make_index_sequence<S::kCount>{});
  } else {
    using Self = typename SelfOf<decltype(Body)>::Type;
    auto* instance = reinterpret_cast<Self*>(self);
    // First of all: a handle inherited across fork() must not reach a lock
    // (process_bound.h).
    if constexpr (BoundToProcess<std::remove_cvref_t<decltype(instance->state)>>) {
      if (!made_here(instance->state)) {
        if constexpr (Sig.closes) return Py_NewRef(Py_None);
        ZORBET_TRY(instance->state.process.check());
      }
    }
    if constexpr (Sig.bind != nullptr) {
      if (!Sig.bind(self)) return nullptr;
    }
    Hold<Sig.hold == SelfHold::Exclusive> hold;
    if (!hold.acquire(self, instance->borrow)) return nullptr;
    if (!convert_all<Sig>(slots, values, std::make_index_sequence<S::kCount>{})) return nullptr;
    return invoke<Body, S>(values, std::make_index_sequence<S::kCount>{}, *instance);
  }
}

template <const auto& Sig, auto Body>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[Sig.kCount > 0 ? Sig.kCount : 1];
  if (!match_signature<Sig>(args, nargs, kwnames, slots)) return nullptr;
  PyObject* result = run_guarded([&] { return convert_and_run<Sig, Body>(self, slots); }, kOutOfMemoryText<Sig>.data());
  // What the engine emitted during the call, from any thread, is logged
  // now that the interpreter lock is held and no engine lock is.
  drain_log_events();
  return result;
}

template <const auto& Sig>
const char* docstring() {
  static const std::string doc =
      signature_doc(Sig.name, Sig.hold != SelfHold::None, Sig.params.data(), Sig.kCount, Sig.summary);
  return doc.c_str();
}

}  // namespace detail

// The method table row of `Body` under `Sig`. `Body` is
// `Result<PyObject*>(Instance<State>&, Values...)` for a method and
// `Result<PyObject*>(Values...)` for a function or static method.
template <const auto& Sig, auto Body>
PyMethodDef method_def(int extra_flags = 0) {
  return PyMethodDef{Sig.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::entry<Sig, Body>)),
                     METH_FASTCALL | METH_KEYWORDS | extra_flags, detail::docstring<Sig>()};
}

}  // namespace zorbet::py
