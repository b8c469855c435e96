#include "base/log.h"

#include <atomic>
#include <mutex>

namespace zorbet::log {

namespace {

std::mutex g_mu;
Sink g_sink;  // guarded by g_mu
std::atomic<bool> g_has_sink{false};

}  // namespace

const std::string* Event::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

Sink set_sink(Sink sink) {
  std::lock_guard<std::mutex> lock(g_mu);
  Sink previous = std::move(g_sink);
  g_sink = std::move(sink);
  g_has_sink.store(static_cast<bool>(g_sink), std::memory_order_release);
  return previous;
}

bool has_sink() { return g_has_sink.load(std::memory_order_acquire); }

void emit(const Event& event) {
  if (!has_sink()) return;
  Sink sink;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    sink = g_sink;
  }
  if (sink) sink(event);
}

static void emit_at(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  if (!has_sink()) return;
  emit(Event{std::string(target), level, std::string(message), std::move(fields)});
}

void warn(std::string_view target, std::string_view message, std::vector<Field> fields) {
  emit_at(Level::Warn, target, message, std::move(fields));
}

void debug(std::string_view target, std::string_view message, std::vector<Field> fields) {
  emit_at(Level::Debug, target, message, std::move(fields));
}

struct CaptureSink::State {
  mutable std::mutex mu;
  std::vector<Event> events;
};

CaptureSink::CaptureSink() : state_(std::make_shared<State>()) {
  auto state = state_;
  previous_ = set_sink([state](const Event& e) {
    std::lock_guard<std::mutex> lock(state->mu);
    state->events.push_back(e);
  });
}

CaptureSink::~CaptureSink() { set_sink(std::move(previous_)); }

std::vector<Event> CaptureSink::events() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->events;
}

}  // namespace zorbet::log
