/*
 * Keeps the process-wide sink and the registry of targets. Each Target pushes itself onto a
 * lock-free list when it is constructed. set_threshold and targets walk that list without a lock.
 * emit copies the sink under g_mu and calls the copy after the lock is released. CaptureSink
 * installs a sink that appends events to shared state, and puts the previous sink back when it is
 * destroyed.
 */
#include "base/log.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace zorbet::log {

namespace {

std::mutex g_mu;
Sink g_sink;  // guarded by g_mu
std::atomic<bool> g_has_sink{false};
// The registered targets, newest first; never shrinks.
constinit std::atomic<Target*> g_targets{nullptr};

// A child made by fork() must not inherit the sink's lock held by a thread
// it does not have.
void lock_for_fork() { g_mu.lock(); }
void unlock_after_fork() { g_mu.unlock(); }

}  // namespace

// This pushes onto the list head with a compare-exchange. A failed exchange reloads head, so next_
// is set again on each try. The release store pairs with the acquire loads in the walkers, so they
// see next_ and name_.
Target::Target(std::string_view name) : name_(name) {
  Target* head = g_targets.load(std::memory_order_relaxed);
  do {
    next_ = head;
  } while (!g_targets.compare_exchange_weak(head, this, std::memory_order_release, std::memory_order_relaxed));
}

std::vector<std::string_view> targets() {
  std::vector<std::string_view> names;
  for (Target* t = g_targets.load(std::memory_order_acquire); t != nullptr; t = t->next_) {
    bool seen = false;
    // Several targets may share one name. Each name is listed once, in newest-first order.
    for (std::string_view n : names) seen = seen || n == t->name_;
    if (!seen) names.push_back(t->name_);
  }
  return names;
}

void set_threshold(std::string_view target, std::optional<Level> most_verbose) {
  // -1 shuts every level, since the lowest level, Error, is 0.
  const int threshold = most_verbose ? static_cast<int>(*most_verbose) : -1;
  for (Target* t = g_targets.load(std::memory_order_acquire); t != nullptr; t = t->next_) {
    if (t->name_ == target) t->threshold_.store(threshold, std::memory_order_relaxed);
  }
}

const std::string* Event::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

Sink set_sink(Sink sink) {
  // The static makes the fork handlers register once, on the first install. Both the parent and
  // the child unlock afterwards.
  static const bool fork_safe = ::pthread_atfork(&lock_for_fork, &unlock_after_fork, &unlock_after_fork) == 0;
  (void)fork_safe;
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
    // The sink is called on a copy, outside the lock. A sink that logs or swaps the sink cannot
    // deadlock on g_mu, and a sink replaced meanwhile still finishes its call.
    sink = g_sink;
  }
  if (sink) sink(event);
}

void warn(const Target& target, std::string_view message, std::vector<Field> fields) {
  if (!target.enabled(Level::Warn)) return;
  emit(Event{std::string(target.name()), Level::Warn, std::string(message), std::move(fields)});
}

void debug(const Target& target, std::string_view message, std::vector<Field> fields) {
  if (!target.enabled(Level::Debug)) return;
  emit(Event{std::string(target.name()), Level::Debug, std::string(message), std::move(fields)});
}

struct CaptureSink::State {
  mutable std::mutex mu;
  std::vector<Event> events;
};

CaptureSink::CaptureSink() : state_(std::make_shared<State>()) {
  auto state = state_;
  // The lambda owns a share of the state, so a copy of the sink that emit still holds stays valid
  // after the CaptureSink is gone.
  previous_ = set_sink([state](const Event& e) {
    std::lock_guard<std::mutex> lock(state->mu);
    state->events.push_back(e);
  });
}

// This restores the sink seen at construction, so nested captures must end in reverse order of
// their creation.
CaptureSink::~CaptureSink() { set_sink(std::move(previous_)); }

std::vector<Event> CaptureSink::events() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->events;
}

}  // namespace zorbet::log
