// A scriptable fault layer over the system-call table (sys::Ops), for tests.
//
// While a FaultLayer lives, every call the engine makes through sys::ops()
// passes through it. The layer
//  - answers calls by rules: fail the n-th call of some kinds with an errno,
//    cut transfers short, interrupt them with EINTR, or answer without
//    calling the system at all. A call that no rule answers goes to the
//    system unchanged;
//  - logs every call (kind, descriptor, file, offset, size, result), so a
//    test counts calls per kind, or reads per file offset;
//  - keeps, per file, the writes and truncations made through it since the
//    file's last successful fsync, and the name changes (create, link,
//    rename, unlink) since their directory's last fsync, so that
//    `simulate_crash` can put the disk back as a power cut would leave it.
//
// Rules: each rule counts the calls of its kinds from the moment it is added
// (the first is call 0). Of the rules whose window holds a call, the newest
// answers; every rule counts every call of its kinds, answered or not.
//
//   FaultLayer layer;
//   layer.fail(Call::Fsync, 0, EIO);                        // the first fsync
//   layer.cycle(Call::Read, {Fault::interrupt(), Fault::limit(1)});
//   layer.fail(CallSet{Call::Write, Call::Pwrite}, 3, ENOSPC);  // 4th write of either kind
//   ... run the code ...
//   layer.count(kReadCalls); layer.reads_by_offset(path); layer.simulate_crash();
//
// Bytes written before the layer was installed count as synced. Writes that
// bypass sys::ops() (a test's own ::write, stores through a mapping) are not
// seen. One layer at a time: a second one aborts. The layer must outlive
// every call made while it is installed. Calls may come from any thread; the
// layer's state sits behind one mutex that is never held across the call the
// code under test asked for.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace zorbet::test {

// The kinds of call, one per sys::Ops entry, except that an fsync of a
// directory descriptor is told apart from the fsync of a file.
enum class Call : uint8_t {
  Open,
  Close,
  Read,
  Write,
  Pread,
  Pwrite,
  Lseek,
  Fstat,
  Fsync,     // fsync of anything but a directory
  FsyncDir,  // fsync of a directory
  Ftruncate,
  FcntlLock,
  DupCloexec,
  Unlink,
  Rename,
  RenameNoReplace,
  Link,
  Getentropy,
  Getpid,
};
inline constexpr size_t kCallKinds = static_cast<size_t>(Call::Getpid) + 1;

const char* call_name(Call call);

// A set of call kinds; a single Call converts to the set holding it.
class CallSet {
 public:
  constexpr CallSet() = default;
  constexpr CallSet(Call call) : bits_(bit(call)) {}  // NOLINT: implicit on purpose
  constexpr CallSet(std::initializer_list<Call> calls) {
    for (Call c : calls) bits_ |= bit(c);
  }
  constexpr bool contains(Call call) const { return (bits_ & bit(call)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr CallSet operator|(CallSet other) const { return CallSet(bits_ | other.bits_); }

 private:
  constexpr explicit CallSet(uint32_t bits) : bits_(bits) {}
  static constexpr uint32_t bit(Call call) { return uint32_t{1} << static_cast<unsigned>(call); }
  uint32_t bits_ = 0;
};

inline constexpr CallSet kReadCalls{Call::Read, Call::Pread};
inline constexpr CallSet kWriteCalls{Call::Write, Call::Pwrite};
inline constexpr CallSet kTransferCalls = kReadCalls | kWriteCalls;
inline constexpr CallSet kSyncCalls{Call::Fsync, Call::FsyncDir};

// How the layer answers one call.
class Fault {
 public:
  // Makes the real call.
  static Fault pass() { return Fault(Action::Pass, 0); }
  // Fails with `err` (errno) without calling the system.
  static Fault fail(int err) { return Fault(Action::Fail, err); }
  // An interruption before anything happened: fails with EINTR.
  static Fault interrupt() { return fail(EINTR); }
  // A transfer (read, write, pread, pwrite) moves at most `max_bytes`: the
  // real call is made with the count cut down; a limit of 0 returns 0 without
  // a call (end of file for a read, no progress for a write). Other calls pass.
  static Fault limit(size_t max_bytes) { return Fault(Action::Limit, static_cast<int64_t>(max_bytes)); }
  // Returns `value` without calling the system. A transfer returns at most
  // the count asked, so returns(kWhole) reports a whole transfer without
  // touching the buffer; returns(1000) makes open hand out descriptor 1000.
  static Fault returns(int64_t value) { return Fault(Action::Return, value); }
  static constexpr int64_t kWhole = INT64_MAX;

  enum class Action : uint8_t { Pass, Fail, Limit, Return };
  Action action() const { return action_; }
  // The errno (Fail), byte limit (Limit) or value (Return).
  int64_t value() const { return value_; }

 private:
  Fault(Action action, int64_t value) : action_(action), value_(value) {}
  Action action_;
  int64_t value_;
};

// A file as the kernel knows it, whatever name or descriptor reaches it.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool known() const { return dev != 0 || ino != 0; }
  auto operator<=>(const FileId&) const = default;
};
// The file at `path` (unknown when it does not exist).
FileId file_id(const std::string& path);

// One call as the layer saw it.
struct CallRecord {
  Call call = Call::Open;
  int fd = -1;            // descriptor calls; the new descriptor for open
  FileId file;            // the descriptor's file, when known
  std::string path;       // open, unlink; the old name of rename and link
  std::string to;         // the new name of rename and link
  int flags = 0;          // open flags; fcntl_lock command; lseek whence; dup_cloexec lowest fd
  uint64_t size = 0;      // bytes asked (transfers, getentropy); the length (ftruncate)
  int64_t offset = -1;    // where a transfer started; the lseek offset; -1 when unknown
  int64_t result = 0;     // what the call returned
  int err = 0;            // errno when it returned -1
  bool real = false;      // the system was called
};

// A write or truncation made since its file's last fsync.
struct UnsyncedChange {
  enum class Kind : uint8_t { Write, Truncate };
  uint64_t seq = 0;   // order across all files
  FileId file;
  std::string path;   // a name of the file when the change was made
  Kind kind = Kind::Write;
  uint64_t offset = 0;  // where the bytes went; the new length for a truncation
  Bytes bytes;          // what was written
};

// A name change made since its directory's last fsync.
struct UnsyncedName {
  enum class Kind : uint8_t { Create, Link, Rename, Unlink };
  Kind kind = Kind::Create;
  std::string path;  // the name created, linked to, removed; the old name of a rename
  std::string to;    // the new name of a rename
};

struct CrashOptions {
  // Which unsynced writes and truncations still reach the disk, applied in
  // their order; none when unset.
  std::function<bool(const UnsyncedChange&)> keep_change;
  // Keep the name changes no directory fsync covered. When false they are
  // undone, newest first: created and linked names are removed, renames go
  // back (a name a rename replaced stays lost); removals stay done.
  bool keep_names = false;
};

class FaultLayer {
 public:
  FaultLayer();
  ~FaultLayer();
  FaultLayer(const FaultLayer&) = delete;
  FaultLayer& operator=(const FaultLayer&) = delete;

  // ---- Rules (see the model above).
  // Calls `first`, `first + 1`, ... of `kinds` get `answers` in turn, once.
  FaultLayer& script(CallSet kinds, std::vector<Fault> answers, uint64_t first = 0);
  // Call `nth` of `kinds` gets `answer`.
  FaultLayer& at(CallSet kinds, uint64_t nth, Fault answer) { return script(kinds, {answer}, nth); }
  // Call `nth` of `kinds` fails with `err`.
  FaultLayer& fail(CallSet kinds, uint64_t nth, int err) { return at(kinds, nth, Fault::fail(err)); }
  // Every call of `kinds` from the `nth` on gets `answer`.
  FaultLayer& from(CallSet kinds, uint64_t nth, Fault answer);
  FaultLayer& always(CallSet kinds, Fault answer) { return from(kinds, 0, answer); }
  // Every call of `kinds` gets `answers` in turn, over and over.
  FaultLayer& cycle(CallSet kinds, std::vector<Fault> answers);
  // Drops every rule: calls go to the system again.
  void clear_rules();

  // ---- What was called, since the layer came or the log was last cleared.
  std::vector<CallRecord> log() const;
  std::vector<CallRecord> log(CallSet kinds) const;
  uint64_t count(CallSet kinds) const;
  // Read and pread calls on the file now at `path`, by the file offset each
  // started at (every call, whatever it returned).
  std::map<uint64_t, uint64_t> reads_by_offset(const std::string& path) const;
  void clear_log();

  // ---- Crash simulation.
  // The writes and truncations no fsync covered yet, oldest first.
  std::vector<UnsyncedChange> unsynced_changes() const;
  // The name changes no directory fsync covered yet, oldest first.
  std::vector<UnsyncedName> unsynced_names() const;
  // The content `file` had at its last fsync (or when the layer first saw
  // it change), while it has unsynced changes; none when it has none, so that
  // its content now is what a power cut would leave.
  std::optional<Bytes> synced_content(const FileId& file) const;
  // Leaves every file as a power cut now could: each file changed through the
  // layer goes back to its content at its last fsync (or as first seen), then
  // the changes `options` keeps are applied again, and unsynced name changes
  // are undone unless kept. Afterwards nothing is unsynced. Call it once the
  // code under test has let go of the files: descriptors it still holds see
  // the restored bytes.
  void simulate_crash(const CrashOptions& options = {});

  struct State;  // the implementation's; opaque to tests

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zorbet::test
