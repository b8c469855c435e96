// A small structured-event facade. Events carry a target, a level, a message
// and named fields; with no sink installed (the default) they cost one atomic
// load and go nowhere. A host (or a test) installs a sink to see them.
//
// Each target that emits is a `log::Target` of static storage, registered at
// start-up, with a gate: the most verbose level its host wants. An emitting
// site asks `enabled(level)` before it builds anything, so an event the host
// does not want costs one relaxed atomic load, sink or no sink. Gates open
// every level until the host narrows them (`set_threshold`).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorbet::log {

enum class Level : uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

struct Field {
  std::string name;
  std::string value;  // numbers in decimal, texts as they are
};

struct Event {
  std::string target;
  Level level = Level::Info;
  std::string message;
  std::vector<Field> fields;

  // The value of a named field, or nullptr.
  const std::string* field(std::string_view name) const;
};

using Sink = std::function<void(const Event&)>;

// Installs `sink` process-wide (an empty function removes it) and returns the
// previous one.
Sink set_sink(Sink sink);
// True when a sink is installed, so callers can skip building fields.
bool has_sink();
void emit(const Event& event);

// One emitting target, such as "zorbet::recovery". Only objects of static
// storage: the registry keeps them for the life of the process.
class Target {
 public:
  explicit Target(std::string_view name);
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  std::string_view name() const { return name_; }
  // A sink is installed and wants `level` from this target.
  bool enabled(Level level) const {
    return static_cast<int>(level) <= threshold_.load(std::memory_order_relaxed) && has_sink();
  }

 private:
  friend void set_threshold(std::string_view target, std::optional<Level> most_verbose);
  friend std::vector<std::string_view> targets();

  std::string_view name_;
  // The most verbose level wanted, -1 for none.
  std::atomic<int> threshold_{static_cast<int>(Level::Trace)};
  Target* next_ = nullptr;
};

// Every registered target's name, once each.
std::vector<std::string_view> targets();
// Narrows (or widens) the gate of every target of that name: levels up to
// `most_verbose` pass, none when it is empty.
void set_threshold(std::string_view target, std::optional<Level> most_verbose);

// Builds and emits one event when `target` is enabled for its level:
// `log::warn(kRecovery, "msg", {{"k", v}})`. Build costly fields only after
// asking `target.enabled(...)`.
void warn(const Target& target, std::string_view message, std::vector<Field> fields = {});
void debug(const Target& target, std::string_view message, std::vector<Field> fields = {});

// Collects every event while alive (tests).
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;
  std::vector<Event> events() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Sink previous_;
};

}  // namespace zorbet::log
