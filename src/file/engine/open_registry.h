// One engine per store file per process.
//
// The process-wide OpenRegistry maps a file's identity (device, inode) to a
// weak reference to its SharedEngine, so a second open of the same file, by
// any path that names it, shares the live engine instead of reading the file
// again (while that engine is fit for reuse: lifecycle.h). The registry never keeps an engine alive: the store's
// handles hold the strong references, and when the last one goes the SharedEngine removes its own entry (only if that
// entry is still dead: an engine registered later for the same file keeps its entry) before its engine state is
// dropped. A child made by fork() inherits the registry with its parent's
// engines, whose descriptors refuse every write in the child
// (owner_process.h): there they count as absent, so an open in the child
// reads the file anew and its engine replaces the inherited entry.
//
// Locking. The registry mutex is taken by lookup, registration and removal
// only, never while an engine lock is held (it is first in the lock order).
// Lookup and registration are separate critical sections, so two threads
// opening one file may both read it; the second to register receives the
// first one's engine and its own engine state is dropped.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include "base/mutex.h"
#include "base/result.h"
#include "file/engine/file_engine.h"
#include "file/store/group_commit.h"

namespace zorbet {

// The (device, inode) pair of a file. Two paths naming one file (a hard
// link, a symbolic link) have one identity.
struct FileIdentity {
  int64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
  size_t operator()(const FileIdentity& id) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(id.device) * 0x9E3779B97F4A7C15ULL ^ id.inode);
  }
};

FileIdentity file_identity_of(const struct stat& st);

// The identity of the file `path` names, following symbolic links. A NUL
// byte inside the path is Io without an error number; a failed status query
// is Io with the system error and the path.
Result<FileIdentity> file_identity(const std::string& path);
// The identity of an open descriptor.
Result<FileIdentity> file_identity_of_fd(int fd);

class OpenRegistry;

// The engine lock held shared: const access to the engine state for as long
// as the guard lives. Move-only.
class EngineReadGuard {
 public:
  EngineReadGuard(ReadMostlyMutex& mu, const FileEngine& engine) : lock_(mu), engine_(&engine) {}
  const FileEngine& operator*() const { return *engine_; }
  const FileEngine* operator->() const { return engine_; }

 private:
  ReadMostlyMutex::SharedHold lock_;
  const FileEngine* engine_;
};

// The engine lock held exclusively: the engine state to change. Move-only.
class EngineWriteGuard {
 public:
  EngineWriteGuard(ReadMostlyMutex& mu, FileEngine& engine) : lock_(mu), engine_(&engine) {}
  FileEngine& operator*() const { return *engine_; }
  FileEngine* operator->() const { return engine_; }

 private:
  std::unique_lock<ReadMostlyMutex> lock_;
  FileEngine* engine_;
};

// What every handle of one file in one process shares.
class SharedEngine {
 public:
  ~SharedEngine();
  SharedEngine(const SharedEngine&) = delete;
  SharedEngine& operator=(const SharedEngine&) = delete;

  // The engine lock as the layers above take it: shared for reads, searches
  // and statistics, exclusive for every change. Each blocks until granted.
  // In a child made by fork() both refuse at once, before the lock, which a
  // parent thread may have held at the fork and nobody will release there:
  // Unsupported "store handle was inherited across fork; open the store
  // again in this process" (owner_process.h).
  Result<EngineReadGuard> read() const {
    ZORBET_TRY(engine_->owner.check());
    return EngineReadGuard(engine_->engine_lock, *engine_);
  }
  Result<EngineWriteGuard> write() {
    ZORBET_TRY(engine_->owner.check());
    return EngineWriteGuard(engine_->engine_lock, *engine_);
  }

  // The refusal read() and write() give in a child made by fork(), without
  // the lock: for the layers above to refuse before their own locks, which
  // a parent thread may equally have held at the fork.
  Status check_owner() const { return engine_->owner.check(); }

  // The engine state and the lock that guards it (see file_engine.h), for
  // the engine's own steps that hold the lock across calls.
  ReadMostlyMutex& engine_lock() const RETURN_CAPABILITY(engine_->engine_lock) { return engine_->engine_lock; }
  FileEngine& engine() { return *engine_; }
  const FileEngine& engine() const { return *engine_; }

  // The per-file state of the layer above: made by `factory` on the first
  // call that gets one from it, under the slot's own mutex (so exactly once
  // however many threads ask), and the same object on every later call. It
  // lives as long as the engine and goes just before the engine state, so
  // it must not hold a strong reference to this SharedEngine. A factory that
  // returns none leaves the slot empty for the next call; a call asking for
  // another type than the one the slot holds gets none. The factory may take
  // the engine lock (the slot's mutex comes before it) and must not call
  // attachment() again. In a child made by fork() it gives none, before its
  // mutex (see read()).
  template <class T>
  std::shared_ptr<T> attachment(const std::function<std::shared_ptr<T>()>& factory) {
    if (!engine_->owner.is_current()) return nullptr;
    MutexLock lock(attachment_mu_);
    if (!attachment_) {
      std::shared_ptr<T> made = factory();
      if (!made) return nullptr;
      attachment_ = made;
      attachment_type_ = &typeid(T);
      return made;
    }
    if (*attachment_type_ != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(attachment_);
  }

  const FileIdentity& identity() const { return identity_; }
  // The registry the engine is entered in (a reopen of its path, such as
  // compaction's, goes to the same one).
  OpenRegistry& registry() const { return registry_; }
  // The flush sequencer every commit of the file goes through: the one in
  // the engine's group-commit slot, its only owner.
  std::shared_ptr<GroupCommit> group_commit() const { return engine_->group_commit(); }

 private:
  friend class OpenRegistry;
  SharedEngine(OpenRegistry& registry, FileIdentity identity, std::unique_ptr<FileEngine> engine);

  OpenRegistry& registry_;
  const FileIdentity identity_;
  std::unique_ptr<FileEngine> engine_;
  // Declared after the engine, so that it goes first.
  Mutex attachment_mu_;
  std::shared_ptr<void> attachment_ GUARDED_BY(attachment_mu_);
  const std::type_info* attachment_type_ GUARDED_BY(attachment_mu_) = nullptr;
};

class OpenRegistry {
 public:
  OpenRegistry() = default;
  OpenRegistry(const OpenRegistry&) = delete;
  OpenRegistry& operator=(const OpenRegistry&) = delete;

  // The process's registry, made on first use and never destroyed (engines
  // may outlive static destruction at exit). Its mutex is taken around every
  // fork() (pthread_atfork), so a child never inherits it held.
  static OpenRegistry& global();

  // A new strong reference to the live engine entered for `id`, or none (no
  // entry, a dead one, one inherited across fork(), or a poisoned registry).
  // Never changes the map.
  std::shared_ptr<SharedEngine> lookup(const FileIdentity& id) const;

  // Wraps `engine` into a new SharedEngine, with a new GroupCommit in the
  // engine's slot, and enters it, replacing a dead or inherited entry, or the
  // entry of `replace` (an engine the caller found unfit for reuse); when
  // another live engine of this process is already entered for `id`,
  // `engine` is dropped and the live one returned. A poisoned registry is
  // Other and `engine` is dropped.
  Result<std::shared_ptr<SharedEngine>> register_engine(const FileIdentity& id, std::unique_ptr<FileEngine> engine,
                                                        const SharedEngine* replace = nullptr);

  // Runs when the last strong reference to the engine registered under `id`
  // goes: removes the entry only when its weak reference is dead.
  void remove_dead(const FileIdentity& id);

  // Number of entries, dead ones included (for tests and diagnostics).
  size_t entry_count() const;

  // Marks the registry unusable, as a holder of its mutex that unwound
  // would leave it. Lookups then find nothing and registrations fail.
  void poison();

 private:
  // The map operation of registration: enters `engine` under `id` and
  // returns the weak reference it replaced, if any. REQUIRES: mu_ held.
  std::optional<std::weak_ptr<SharedEngine>> insert(const FileIdentity& id, std::weak_ptr<SharedEngine> engine)
      REQUIRES(mu_);

  // The fork handlers of the global registry: the mutex is held from just
  // before the fork to just after it, in the parent and in the child.
  static void lock_for_fork() NO_THREAD_SAFETY_ANALYSIS;
  static void unlock_after_fork() NO_THREAD_SAFETY_ANALYSIS;

  mutable Mutex mu_;
  bool poisoned_ GUARDED_BY(mu_) = false;
  std::unordered_map<FileIdentity, std::weak_ptr<SharedEngine>, FileIdentityHash> entries_ GUARDED_BY(mu_);
};

}  // namespace zorbet
