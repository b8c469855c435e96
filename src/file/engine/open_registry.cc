#include "file/engine/open_registry.h"

#include <fcntl.h>
#include <pthread.h>

#include <cerrno>
#include <exception>

#include "base/sys_io.h"

namespace zorbet {

namespace {

// Sets the registry's poisoned flag when the scope is left by an exception
// (an allocation failure while the map grows), since the map may then be
// half-updated. The engine itself reports errors as values and never
// unwinds through here otherwise.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(bool& flag) : flag_(flag), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) flag_ = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  bool& flag_;
  int exceptions_;
};

}  // namespace

FileIdentity file_identity_of(const struct stat& st) {
  // The device number is reported as a signed value on some platforms; keep
  // its sign when widening so identities compare the same everywhere.
  return FileIdentity{static_cast<int64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<FileIdentity> file_identity_of_fd(int fd) {
  struct stat st;
  while (sys::ops().fstat(fd, &st) != 0) {
    if (errno != EINTR) return Error::io(errno);
  }
  return file_identity_of(st);
}

Result<FileIdentity> file_identity(const std::string& path) {
  ZORBET_TRY(sys::check_path(path));
  // A path-only descriptor gives the status of what the path names without
  // needing read permission and without the side effects of a real open.
  int fd;
  while ((fd = sys::ops().open(path.c_str(), O_PATH | O_CLOEXEC, 0)) < 0) {
    if (errno != EINTR) return Error::io(errno).at_path(path);
  }
  Result<FileIdentity> id = file_identity_of_fd(fd);
  sys::ops().close(fd);
  return id;
}

SharedEngine::SharedEngine(OpenRegistry& registry, FileIdentity identity, std::unique_ptr<FileEngine> engine)
    : registry_(registry), identity_(identity), engine_(std::move(engine)) {}

SharedEngine::~SharedEngine() {
  // The entry goes first, then (with the members) the engine state.
  registry_.remove_dead(identity_);
}

namespace {

OpenRegistry* g_global_registry = nullptr;

}  // namespace

OpenRegistry& OpenRegistry::global() {
  static OpenRegistry* registry = [] {
    g_global_registry = new OpenRegistry();
    // A fork waits until no thread of the parent is inside the registry, so
    // that no child starts with its mutex held by a thread it does not have.
    ::pthread_atfork(&OpenRegistry::lock_for_fork, &OpenRegistry::unlock_after_fork, &OpenRegistry::unlock_after_fork);
    return g_global_registry;
  }();
  return *registry;
}

void OpenRegistry::lock_for_fork() { g_global_registry->mu_.lock(); }

void OpenRegistry::unlock_after_fork() { g_global_registry->mu_.unlock(); }

std::shared_ptr<SharedEngine> OpenRegistry::lookup(const FileIdentity& id) const {
  std::shared_ptr<SharedEngine> live;
  {
    MutexLock lock(mu_);
    if (poisoned_) return nullptr;
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    live = it->second.lock();
  }
  // An engine inherited across fork() counts as absent. It is let go outside
  // the mutex: the last reference to it removes its entry.
  if (live && !live->engine().owner.is_current()) return nullptr;
  return live;
}

Result<std::shared_ptr<SharedEngine>> OpenRegistry::register_engine(const FileIdentity& id,
                                                                    std::unique_ptr<FileEngine> engine,
                                                                    const SharedEngine* replace) {
  std::shared_ptr<SharedEngine> result;
  // An entry's engine inherited across fork(), or the one to replace:
  // replaced like a dead one, and let go only after the mutex.
  std::shared_ptr<SharedEngine> replaced;
  {
    MutexLock lock(mu_);
    PoisonOnUnwind guard(poisoned_);
    if (!poisoned_) {
      auto it = entries_.find(id);
      if (it != entries_.end()) result = it->second.lock();
      if (result && (!result->engine().owner.is_current() || result.get() == replace)) replaced = std::move(result);
      if (!result) {
        engine->install_group_commit(GroupCommit::make());
        result = std::shared_ptr<SharedEngine>(new SharedEngine(*this, id, std::move(engine)));
        insert(id, result);
      }
    }
  }
  // Whatever was not entered (the engine state that lost the race, or all of
  // it on a poisoned registry) is dropped here, outside the mutex: closing
  // its descriptor must not hold up other opens.
  engine.reset();
  if (!result) return Error::other("database registry poisoned");
  return result;
}

std::optional<std::weak_ptr<SharedEngine>> OpenRegistry::insert(const FileIdentity& id,
                                                                std::weak_ptr<SharedEngine> engine) {
  auto [it, inserted] = entries_.try_emplace(id, engine);
  if (inserted) return std::nullopt;
  std::weak_ptr<SharedEngine> replaced = std::move(it->second);
  it->second = std::move(engine);
  return replaced;
}

void OpenRegistry::remove_dead(const FileIdentity& id) {
  MutexLock lock(mu_);
  if (poisoned_) return;
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.expired()) entries_.erase(it);
}

size_t OpenRegistry::entry_count() const {
  MutexLock lock(mu_);
  return entries_.size();
}

void OpenRegistry::poison() {
  MutexLock lock(mu_);
  poisoned_ = true;
}

}  // namespace zorbet
