/*
 * Replaces the system calls behind sys::Ops with hooks that can fail, shorten or fake any call,
 * log every call, and remember what an fsync has not yet made durable, so tests can then simulate
 * a crash. Each hook fills a CallRecord and passes it to run(), which asks State::decide for a
 * Fault from the armed rules and either answers itself or makes the real call with a possibly
 * reduced size, then logs the outcome. Writes and truncates snapshot the file's content before its
 * first change since the last fsync and record each change. Creates, unlinks, renames and links
 * stay pending until their directories are fsynced. simulate_crash rolls files back to their
 * snapshots, replays only the changes a test keeps, and undoes pending names. A single global
 * pointer links the hooks to the installed layer, so only one layer may exist at a time.
 */
#include "support/fault_layer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

#include "base/sys_io.h"

namespace zorbet::test {

namespace {

// The layer's own stat, read and write calls go through this table, not through the hooks, so they
// are never counted or faulted and a hook calling its real op does not recurse.
const sys::Ops& real() { return sys::real_ops(); }

// Device and inode identify a file whatever its name or descriptor, so two descriptors of one file
// share a single tracking entry.
FileId id_of(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// A negative fd or a failed fstat gives the default FileId, which the callers treat as unknown;
// is_dir is written only on success.
FileId fd_id(int fd, bool* is_dir = nullptr) {
  struct stat st;
  if (fd < 0 || real().fstat(fd, &st) != 0) return FileId{};
  if (is_dir != nullptr) *is_dir = S_ISDIR(st.st_mode);
  return id_of(st);
}

// The directory holding `path`.
std::string parent_of(const std::string& path) {
  // For example "d/e/f.zbs" gives "d/e", "f.zbs" gives "." and "/f.zbs" gives "/".
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool is_transfer(Call call) { return kTransferCalls.contains(call); }

// Everything from the start of the file behind `fd`.
Bytes read_whole(int fd) {
  Bytes out;
  struct stat st;
  if (real().fstat(fd, &st) != 0) return out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  // Stops at the first short read; the result is cut to the bytes actually read, so a file that
  // shrinks meanwhile yields less.
  while (done < out.size()) {
    ssize_t n = real().pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

// Writes at absolute offsets, leaving the descriptor's position alone; any failure aborts, since a
// half-restored file would leave the crash test checking the wrong bytes.
void write_whole(int fd, ByteSpan bytes, uint64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = real().pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "fault layer: restoring a file failed (errno %d)\n", errno);
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

// A rule answers calls of `kinds` by their index among the calls it has seen: indices
// first..first+count-1 get answers in turn, cycling. With first 3, count 2 and answers {A, B}, the
// fourth matching call gets A, the fifth B, and all others pass.
struct Rule {
  CallSet kinds;
  uint64_t first = 0;
  uint64_t count = 0;  // calls in the window; max for no end
  std::vector<Fault> answers;
  uint64_t seen = 0;
};

// A file changed since its last fsync.
struct Tracked {
  // Having its own descriptor lets simulate_crash restore the file even after the code under test
  // has closed it or removed its name.
  int fd = -1;  // the layer's own duplicate, so the file stays reachable
  std::string path;
  Bytes synced;  // its content at the last fsync, or when first seen
};

struct PendingName {
  UnsyncedName name;
  FileId dir;       // the directory of the new name (the removed name for unlink)
  FileId from_dir;  // the directory of the old name of a rename
  bool dir_synced = false;
  bool from_dir_synced = false;
};

// The hooks are plain functions with no context argument, so they reach the installed layer's
// state through this pointer.
std::atomic<FaultLayer::State*> g_layer{nullptr};

}  // namespace

struct FaultLayer::State {
  mutable std::mutex mu;
  std::vector<Rule> rules;
  std::vector<CallRecord> log;
  std::map<FileId, Tracked> tracked;
  std::vector<UnsyncedChange> changes;
  std::vector<PendingName> names;
  uint64_t next_seq = 0;
  sys::Ops table{};
  std::optional<sys::ScopedOpsOverride> guard;

  // The answer for one call of `call`, counted by every rule of its kind.
  Fault decide(Call call) {
    // Every rule of the call's kind advances its count, even when another rule already answered;
    // when several rules answer one call, the one added last wins.
    std::lock_guard<std::mutex> lock(mu);
    std::optional<Fault> answer;
    for (Rule& r : rules) {
      if (!r.kinds.contains(call)) continue;
      const uint64_t index = r.seen++;
      // A count of the maximum uint64_t value makes the window endless, since index - first can
      // never reach it.
      if (index < r.first || index - r.first >= r.count) continue;
      answer = r.answers[(index - r.first) % r.answers.size()];
    }
    return answer.value_or(Fault::pass());
  }

  void record(const CallRecord& rec) {
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(rec);
  }

  // Before a real change to the file behind `fd`: keep its content as synced
  // if this is the first change since its last fsync.
  void before_change(int fd, FileId file) {
    // A file whose identity could not be read is never tracked, so its changes go unrecorded.
    if (!file.known()) return;
    std::lock_guard<std::mutex> lock(mu);
    // An existing entry already holds the content as of the last fsync; taking a new snapshot
    // would lose it.
    if (tracked.count(file) != 0) return;
    Tracked t;
    // If the duplicate cannot be made, nothing is tracked and later changes to this file are
    // dropped by changed().
    t.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (t.fd < 0) return;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    // The path comes from the descriptor's /proc link and stays empty when readlink fails.
    const ssize_t n = ::readlink(link, target, sizeof target);
    if (n > 0) t.path.assign(target, static_cast<size_t>(n));
    t.synced = read_whole(t.fd);
    tracked.emplace(file, std::move(t));
  }

  void changed(FileId file, UnsyncedChange::Kind kind, uint64_t offset, ByteSpan bytes) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = tracked.find(file);
    // Changes to files without a snapshot are not recorded.
    if (it == tracked.end()) return;
    UnsyncedChange c;
    c.seq = next_seq++;
    c.file = file;
    c.path = it->second.path;
    c.kind = kind;
    c.offset = offset;
    c.bytes.assign(bytes.begin(), bytes.end());
    changes.push_back(std::move(c));
  }

  void file_synced(FileId file) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = tracked.find(file);
    // A successful fsync makes the current content the durable one, so the snapshot and all the
    // file's pending changes are dropped.
    if (it == tracked.end()) return;
    ::close(it->second.fd);
    tracked.erase(it);
    std::erase_if(changes, [&](const UnsyncedChange& c) { return c.file == file; });
  }

  void dir_synced(FileId dir) {
    std::lock_guard<std::mutex> lock(mu);
    for (PendingName& p : names) {
      if (p.dir == dir) p.dir_synced = true;
      if (p.from_dir == dir) p.from_dir_synced = true;
    }
    // A pending name is dropped only once both its directory and, for a rename, its old directory
    // have been synced.
    std::erase_if(names, [](const PendingName& p) { return p.dir_synced && p.from_dir_synced; });
  }

  void name_changed(UnsyncedName::Kind kind, const std::string& path, const std::string& to, FileId dir,
                    FileId from_dir) {
    PendingName p;
    p.name = UnsyncedName{kind, path, to};
    p.dir = dir;
    p.from_dir = from_dir;
    // A name in a directory that cannot be found has nothing to undo.
    p.dir_synced = !dir.known();
    p.from_dir_synced = kind != UnsyncedName::Kind::Rename || !from_dir.known();
    std::lock_guard<std::mutex> lock(mu);
    names.push_back(std::move(p));
  }

  // Takes no lock: simulate_crash calls it with mu held, and the destructor calls it after the
  // hooks are uninstalled.
  void forget_files() {
    for (auto& [file, t] : tracked) ::close(t.fd);
    tracked.clear();
    changes.clear();
  }
};

namespace {

// Not checked for null; the hooks run only while a layer's table is installed.
FaultLayer::State& layer() { return *g_layer.load(std::memory_order_acquire); }

// Runs one call: the answer the rules give, else `real_call(count)` with the
// count a limit allows. `rec` is logged with the outcome.
template <class RealCall>
int64_t run(CallRecord& rec, RealCall real_call) {
  FaultLayer::State& s = layer();
  const Fault answer = s.decide(rec.call);
  int64_t result = 0;
  int err = 0;
  uint64_t size = rec.size;
  bool make_call = false;
  // Pass makes the real call. Fail returns -1 with the given errno. Limit on a transfer call caps
  // its size, and a limit of 0 returns 0 with no call, while on other calls Limit has no effect.
  // Return fakes a result, capped at the requested size for transfers. A 100-byte write under
  // Limit 7 becomes a real write of 7 bytes.
  switch (answer.action()) {
    case Fault::Action::Pass: make_call = true; break;
    case Fault::Action::Fail:
      result = -1;
      err = static_cast<int>(answer.value());
      break;
    case Fault::Action::Limit:
      if (!is_transfer(rec.call)) {
        make_call = true;
      } else if (answer.value() == 0) {
        result = 0;
      } else {
        size = std::min<uint64_t>(size, static_cast<uint64_t>(answer.value()));
        make_call = true;
      }
      break;
    case Fault::Action::Return:
      result =
          is_transfer(rec.call) ? static_cast<int64_t>(std::min<uint64_t>(rec.size, answer.value())) : answer.value();
      break;
  }
  if (make_call) {
    result = real_call(size);
    // errno is captured straight after the real call, before logging can disturb it, and set again
    // at the end, so the caller sees the real or injected error.
    err = result < 0 ? errno : 0;
    rec.real = true;
  }
  rec.result = result;
  rec.err = err;
  s.record(rec);
  errno = err;
  return result;
}

CallRecord on_fd(Call call, int fd) {
  CallRecord rec;
  rec.call = call;
  rec.fd = fd;
  rec.file = fd_id(fd);
  return rec;
}

int64_t position(int fd) { return real().lseek(fd, 0, SEEK_CUR); }

int hook_open(const char* path, int flags, mode_t mode) {
  CallRecord rec;
  rec.call = Call::Open;
  rec.path = path;
  rec.flags = flags;
  struct stat st;
  // Checked before the open, so opening an existing file with O_CREAT is not recorded as a new
  // name.
  const bool existed = (flags & O_CREAT) != 0 && ::stat(path, &st) == 0;
  const int64_t r = run(rec, [&](uint64_t) {
    const int fd = real().open(path, flags, mode);
    if (fd >= 0) {
      // fd_id runs fstat, which may change errno; the open's own errno is kept for run() to read.
      const int saved = errno;
      rec.fd = fd;
      rec.file = fd_id(fd);
      errno = saved;
    }
    return fd;
  });
  if (r >= 0) {
    const int saved = errno;
    if ((flags & O_CREAT) != 0 && !existed) {
      layer().name_changed(UnsyncedName::Kind::Create, path, "", file_id(parent_of(path)), FileId{});
    }
    errno = saved;
  }
  return static_cast<int>(r);
}

int hook_close(int fd) {
  CallRecord rec = on_fd(Call::Close, fd);
  return static_cast<int>(run(rec, [&](uint64_t) { return real().close(fd); }));
}

ssize_t hook_read(int fd, void* buf, size_t n) {
  CallRecord rec = on_fd(Call::Read, fd);
  rec.size = n;
  // The position is read through the real lseek, so it adds no logged call.
  rec.offset = position(fd);
  return run(rec, [&](uint64_t k) { return real().read(fd, buf, k); });
}

ssize_t hook_pread(int fd, void* buf, size_t n, off_t off) {
  CallRecord rec = on_fd(Call::Pread, fd);
  rec.size = n;
  rec.offset = off;
  return run(rec, [&](uint64_t k) { return real().pread(fd, buf, k, off); });
}

// write and pwrite: the file's content is kept before the first change
// since its last fsync, and what lands is recorded.
template <class RealCall>
ssize_t tracked_write(CallRecord& rec, const void* buf, RealCall real_call) {
  FaultLayer::State& s = layer();
  // Starts at the offset the record holds; an O_APPEND write actually lands at the file's size,
  // which is read just before the write.
  int64_t at = rec.offset;
  const ssize_t r = run(rec, [&](uint64_t k) -> int64_t {
    // The snapshot is taken inside the real call, so a call answered by a fault changes nothing
    // and takes none.
    s.before_change(rec.fd, rec.file);
    if (rec.call == Call::Write && (::fcntl(rec.fd, F_GETFL) & O_APPEND) != 0) {
      struct stat st;
      at = real().fstat(rec.fd, &st) == 0 ? st.st_size : -1;
    }
    return real_call(k);
  });
  // Only bytes a real call wrote are recorded, under a limit just the shortened count, and nothing
  // when the landing offset is unknown.
  if (r > 0 && rec.real && at >= 0) {
    const int saved = errno;
    s.changed(rec.file, UnsyncedChange::Kind::Write, static_cast<uint64_t>(at),
              ByteSpan(static_cast<const uint8_t*>(buf), static_cast<size_t>(r)));
    errno = saved;
  }
  return r;
}

ssize_t hook_write(int fd, const void* buf, size_t n) {
  CallRecord rec = on_fd(Call::Write, fd);
  rec.size = n;
  rec.offset = position(fd);
  return tracked_write(rec, buf, [&](uint64_t k) { return real().write(fd, buf, k); });
}

ssize_t hook_pwrite(int fd, const void* buf, size_t n, off_t off) {
  CallRecord rec = on_fd(Call::Pwrite, fd);
  rec.size = n;
  rec.offset = off;
  return tracked_write(rec, buf, [&](uint64_t k) { return real().pwrite(fd, buf, k, off); });
}

off_t hook_lseek(int fd, off_t off, int whence) {
  CallRecord rec = on_fd(Call::Lseek, fd);
  rec.offset = off;
  rec.flags = whence;
  return static_cast<off_t>(run(rec, [&](uint64_t) { return real().lseek(fd, off, whence); }));
}

int hook_fstat(int fd, struct stat* st) {
  CallRecord rec = on_fd(Call::Fstat, fd);
  return static_cast<int>(run(rec, [&](uint64_t) { return real().fstat(fd, st); }));
}

int hook_fsync(int fd) {
  bool is_dir = false;
  CallRecord rec;
  rec.fd = fd;
  rec.file = fd_id(fd, &is_dir);
  // A directory sync is logged as FsyncDir, so rules can target directory syncs apart from file
  // syncs.
  rec.call = is_dir ? Call::FsyncDir : Call::Fsync;
  const int64_t r = run(rec, [&](uint64_t) { return real().fsync(fd); });
  // Only a real successful sync clears pending state; a failed or faked fsync leaves the changes
  // to be lost by a simulated crash.
  if (r == 0 && rec.real && rec.file.known()) {
    const int saved = errno;
    if (is_dir) {
      layer().dir_synced(rec.file);
    } else {
      layer().file_synced(rec.file);
    }
    errno = saved;
  }
  return static_cast<int>(r);
}

int hook_ftruncate(int fd, off_t len) {
  CallRecord rec = on_fd(Call::Ftruncate, fd);
  rec.size = static_cast<uint64_t>(len);
  FaultLayer::State& s = layer();
  const int64_t r = run(rec, [&](uint64_t) {
    s.before_change(fd, rec.file);
    return real().ftruncate(fd, len);
  });
  if (r == 0 && rec.real) {
    const int saved = errno;
    // A truncate is recorded with its new length as the offset and no bytes.
    s.changed(rec.file, UnsyncedChange::Kind::Truncate, static_cast<uint64_t>(len), ByteSpan{});
    errno = saved;
  }
  return static_cast<int>(r);
}

int hook_fcntl_lock(int fd, int cmd, struct flock* lk) {
  CallRecord rec = on_fd(Call::FcntlLock, fd);
  rec.flags = cmd;
  return static_cast<int>(run(rec, [&](uint64_t) { return real().fcntl_lock(fd, cmd, lk); }));
}

int hook_dup_cloexec(int fd, int min_fd) {
  CallRecord rec = on_fd(Call::DupCloexec, fd);
  rec.flags = min_fd;
  return static_cast<int>(run(rec, [&](uint64_t) { return real().dup_cloexec(fd, min_fd); }));
}

int hook_unlink(const char* path) {
  CallRecord rec;
  rec.call = Call::Unlink;
  rec.path = path;
  const int64_t r = run(rec, [&](uint64_t) { return real().unlink(path); });
  if (r == 0 && rec.real) {
    const int saved = errno;
    // Recorded so it shows in unsynced_names; simulate_crash does not undo an unlink.
    layer().name_changed(UnsyncedName::Kind::Unlink, path, "", file_id(parent_of(path)), FileId{});
    errno = saved;
  }
  return static_cast<int>(r);
}

// rename, rename_noreplace and link: a new name in `to`'s directory.
int name_call(Call call, const char* from, const char* to, int (*real_call)(const char*, const char*)) {
  CallRecord rec;
  rec.call = call;
  rec.path = from;
  rec.to = to;
  const int64_t r = run(rec, [&](uint64_t) { return real_call(from, to); });
  if (r == 0 && rec.real) {
    const int saved = errno;
    const bool is_link = call == Call::Link;
    // A link records its new name so the undo can unlink it; a rename records both names and both
    // directories so the undo can move it back.
    layer().name_changed(is_link ? UnsyncedName::Kind::Link : UnsyncedName::Kind::Rename, is_link ? to : from,
                         is_link ? "" : to, file_id(parent_of(to)), is_link ? FileId{} : file_id(parent_of(from)));
    errno = saved;
  }
  return static_cast<int>(r);
}

int hook_rename(const char* from, const char* to) { return name_call(Call::Rename, from, to, real().rename); }
int hook_rename_noreplace(const char* from, const char* to) {
  return name_call(Call::RenameNoReplace, from, to, real().rename_noreplace);
}
int hook_link(const char* from, const char* to) { return name_call(Call::Link, from, to, real().link); }

int hook_getentropy(void* buf, size_t n) {
  CallRecord rec;
  rec.call = Call::Getentropy;
  rec.size = n;
  return static_cast<int>(run(rec, [&](uint64_t) { return real().getentropy(buf, n); }));
}

// Fault::returns(pid) makes the caller believe it runs in process `pid`.
pid_t hook_getpid() {
  CallRecord rec;
  rec.call = Call::Getpid;
  return static_cast<pid_t>(run(rec, [&](uint64_t) { return real().getpid(); }));
}

}  // namespace

const char* call_name(Call call) {
  // Indexed by the Call value, so the order here must follow the order of the Call enumerators.
  static constexpr const char* kNames[kCallKinds] = {
      "open",        "close",
      "read",        "write",
      "pread",       "pwrite",
      "lseek",       "fstat",
      "fsync",       "fsync of a directory",
      "ftruncate",   "fcntl_lock",
      "dup_cloexec", "unlink",
      "rename",      "rename_noreplace",
      "link",        "getentropy",
      "getpid",
  };
  return kNames[static_cast<size_t>(call)];
}

FileId file_id(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileId{};
  return id_of(st);
}

FaultLayer::FaultLayer() : state_(std::make_unique<State>()) {
  State* expected = nullptr;
  // The global is claimed first; a second live layer aborts the process.
  if (!g_layer.compare_exchange_strong(expected, state_.get())) {
    std::fprintf(stderr, "fault layer: only one may be installed at a time\n");
    std::abort();
  }
  state_->table = sys::Ops{
      .open = hook_open,
      .close = hook_close,
      .read = hook_read,
      .write = hook_write,
      .pread = hook_pread,
      .pwrite = hook_pwrite,
      .lseek = hook_lseek,
      .fstat = hook_fstat,
      .fsync = hook_fsync,
      .ftruncate = hook_ftruncate,
      .fcntl_lock = hook_fcntl_lock,
      .dup_cloexec = hook_dup_cloexec,
      .unlink = hook_unlink,
      .rename = hook_rename,
      .getentropy = hook_getentropy,
      .link = hook_link,
      .rename_noreplace = hook_rename_noreplace,
      .getpid = hook_getpid,
  };
  // The table is installed last, after the global points at a ready state.
  state_->guard.emplace(state_->table);
}

FaultLayer::~FaultLayer() {
  // Uninstalling first means no hook can run once the global is cleared; then the tracking
  // descriptors are closed.
  state_->guard.reset();
  g_layer.store(nullptr, std::memory_order_release);
  state_->forget_files();
}

FaultLayer& FaultLayer::script(CallSet kinds, std::vector<Fault> answers, uint64_t first) {
  // An empty answer list is ignored, since decide would otherwise take a remainder by zero.
  if (answers.empty()) return *this;
  std::lock_guard<std::mutex> lock(state_->mu);
  const uint64_t n = answers.size();
  // Each answer is used once, on matching calls first to first+n-1.
  state_->rules.push_back(Rule{kinds, first, n, std::move(answers), 0});
  return *this;
}

FaultLayer& FaultLayer::from(CallSet kinds, uint64_t nth, Fault answer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // From the nth matching call on, every matching call gets `answer`.
  state_->rules.push_back(Rule{kinds, nth, std::numeric_limits<uint64_t>::max(), {answer}, 0});
  return *this;
}

FaultLayer& FaultLayer::cycle(CallSet kinds, std::vector<Fault> answers) {
  if (answers.empty()) return *this;
  std::lock_guard<std::mutex> lock(state_->mu);
  // The answers repeat in turn from the first matching call on.
  state_->rules.push_back(Rule{kinds, 0, std::numeric_limits<uint64_t>::max(), std::move(answers), 0});
  return *this;
}

void FaultLayer::clear_rules() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->rules.clear();
}

std::vector<CallRecord> FaultLayer::log() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->log;
}

std::vector<CallRecord> FaultLayer::log(CallSet kinds) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<CallRecord> out;
  for (const CallRecord& r : state_->log) {
    if (kinds.contains(r.call)) out.push_back(r);
  }
  return out;
}

uint64_t FaultLayer::count(CallSet kinds) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return static_cast<uint64_t>(std::count_if(state_->log.begin(), state_->log.end(),
                                             [&](const CallRecord& r) { return kinds.contains(r.call); }));
}

std::map<uint64_t, uint64_t> FaultLayer::reads_by_offset(const std::string& path) const {
  // The path is resolved now, so reads are matched to whatever file has that name at the time of
  // the query.
  const FileId file = file_id(path);
  std::map<uint64_t, uint64_t> out;
  if (!file.known()) return out;
  std::lock_guard<std::mutex> lock(state_->mu);
  for (const CallRecord& r : state_->log) {
    if (kReadCalls.contains(r.call) && r.file == file && r.offset >= 0) ++out[static_cast<uint64_t>(r.offset)];
  }
  return out;
}

void FaultLayer::clear_log() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->log.clear();
}

std::vector<UnsyncedChange> FaultLayer::unsynced_changes() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->changes;
}

std::vector<UnsyncedName> FaultLayer::unsynced_names() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<UnsyncedName> out;
  for (const PendingName& p : state_->names) out.push_back(p.name);
  return out;
}

std::optional<Bytes> FaultLayer::synced_content(const FileId& file) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->tracked.find(file);
  if (it == state_->tracked.end()) return std::nullopt;
  return it->second.synced;
}

void FaultLayer::simulate_crash(const CrashOptions& options) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // First every tracked file is cut to its snapshot's length and rewritten with it, undoing every
  // change made since its last fsync.
  for (auto& [file, t] : state_->tracked) {
    if (real().ftruncate(t.fd, static_cast<off_t>(t.synced.size())) != 0) std::abort();
    write_whole(t.fd, t.synced, 0);
  }
  for (const UnsyncedChange& c : state_->changes) {
    // Then the changes that keep_change accepts are replayed in the order they were made; with no
    // keep_change set, none are replayed.
    if (!options.keep_change || !options.keep_change(c)) continue;
    const int fd = state_->tracked.at(c.file).fd;
    if (c.kind == UnsyncedChange::Kind::Truncate) {
      if (real().ftruncate(fd, static_cast<off_t>(c.offset)) != 0) std::abort();
    } else {
      write_whole(fd, c.bytes, c.offset);
    }
  }
  // Tracking restarts after the crash: the next change of any file takes a fresh snapshot.
  state_->forget_files();
  if (!options.keep_names) {
    // Names are undone newest first, so that a create of a followed by a rename of a to b is
    // undone as a rename back to a and then an unlink of a.
    for (auto it = state_->names.rbegin(); it != state_->names.rend(); ++it) {
      const UnsyncedName& n = it->name;
      switch (n.kind) {
        case UnsyncedName::Kind::Create:
        case UnsyncedName::Kind::Link: (void)real().unlink(n.path.c_str()); break;
        case UnsyncedName::Kind::Rename: (void)real().rename(n.to.c_str(), n.path.c_str()); break;
        case UnsyncedName::Kind::Unlink: break;
      }
    }
  }
  // Pending names are cleared even when keep_names leaves them in place.
  state_->names.clear();
}

}  // namespace zorbet::test
