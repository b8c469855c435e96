// A small structured-event facade. Events carry a target, a level, a message
// and named fields; with no sink installed (the default) they cost one atomic
// load and go nowhere. A host (or a test) installs a sink to see them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

// Builds and emits one event: `log::warn("zorbet::recovery", "msg", {{"k", v}})`.
void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {});
void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {});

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
