// A store handle used by another process than the one that opened it: the
// writer lock and every write path of the engine refuse, before any system
// call reaches the inherited descriptor.
#include "file/store/owner_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys_io.h"
#include "file/engine/commit/index_writers.h"
#include "file/store/byte_range_lock.h"
#include "file/store/toc_io.h"
#include "support/child_stderr.h"
#include "support/fault_layer.h"
#include "support/store_fixture.h"

namespace zorbet {
namespace {

using test::ScratchDir;

constexpr const char* kInherited = "store handle was inherited across fork; open the store again in this process";

// The engine's append context, as its writers build it.
SegmentAppendContext append_context(FileEngine& e) {
  return SegmentAppendContext{e.fd, e.owner, e.catalog.ids, e.segment_registry.registry(), e.staging.dirty_segment_ids};
}

// One engine write path, run on the engine as the code above it would.
struct WritePath {
  const char* name;
  std::function<Status(FileEngine&)> run;
};

std::vector<WritePath> write_paths() {
  return {
      {"try_lock_byte",
       [](FileEngine& e) -> Status {
         ZORBET_ASSIGN_OR_RETURN(LockAttempt got, try_lock_byte(e.fd, kWriterLockByteOffset, e.owner));
         (void)got;
         return ok_status();
       }},
      {"acquire_writer_slot_lock",
       [](FileEngine& e) { return acquire_writer_slot_lock(e.fd, e.owner, [](uint64_t) {}); }},
      {"release_writer_slot_lock", [](FileEngine& e) { return release_writer_slot_lock(e.fd, e.owner); }},
      {"append_segment",
       [](FileEngine& e) -> Status {
         SegmentAppendContext ctx = append_context(e);
         ZORBET_ASSIGN_OR_RETURN(SegmentRef ref, append_segment(ctx, SegmentType::Metadata, 1, Bytes{1, 2, 3}));
         (void)ref;
         return ok_status();
       }},
      {"write_time_index_segment",
       [](FileEngine& e) {
         SegmentAppendContext ctx = append_context(e);
         TocFooterBody body = e.io.footer.body;
         return write_time_index_segment(ctx, body, e.catalog.tables.frames);
       }},
      {"write_segment_registry_segment",
       [](FileEngine& e) -> Status {
         TocFooterBody body = e.io.footer.body;
         const SegmentIdSet dirty = {1};
         ZORBET_ASSIGN_OR_RETURN(
             bool wrote,
             write_segment_registry_segment(e.fd, e.owner, e.catalog.ids, e.segment_registry.registry(), dirty, body));
         (void)wrote;
         return ok_status();
       }},
      {"append_toc_footer",
       [](FileEngine& e) {
         TocFooterBody body = e.io.footer.body;
         body.generation += 1;
         return append_toc_footer(e.fd, e.owner, TocFooter::seal(std::move(body)));
       }},
      {"rewrite_file_header", [](FileEngine& e) { return rewrite_file_header(e.fd, e.owner, e.io.header); }},
      {"sync_file", [](FileEngine& e) { return sync_file(e.fd, e.owner, Durability::FullSync, e.sync_latch); }},
      {"sync_file buffered",
       [](FileEngine& e) { return sync_file(e.fd, e.owner, Durability::Buffered, e.sync_latch); }},
  };
}

// ------------------------------------------------------------ another pid

// The calls of the fault layer's log other than getpid.
size_t calls_but_getpid(const test::FaultLayer& layer) {
  size_t n = 0;
  for (const test::CallRecord& r : layer.log()) n += r.call != test::Call::Getpid;
  return n;
}

TEST(OwnerProcess, EveryWritePathRefusesElsewhereBeforeAnySystemCall) {
  ScratchDir dir;
  const std::string path = dir.path("s.zbs");
  test::build_store(path, 2);
  const Digest32 before = test::file_digest(path);
  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  FileEngine& e = (*opened)->engine();
  const IdAllocator ids = e.catalog.ids;
  // What getpid answers in a child of this process (any other process will do).
  const test::Fault in_child = test::Fault::returns(::getpid() + 1);

  test::FaultLayer layer;
  layer.always(test::Call::Getpid, in_child);
  for (const WritePath& w : write_paths()) {
    SCOPED_TRACE(w.name);
    layer.clear_log();
    const Status s = w.run(e);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(s.error().message(), kInherited);
    EXPECT_EQ(calls_but_getpid(layer), 0u);
  }
  // Nothing was drawn, registered or latched, and the file is as it was.
  EXPECT_EQ(e.catalog.ids, ids);
  EXPECT_TRUE(e.staging.dirty_segment_ids.empty());
  EXPECT_FALSE(e.sync_latch.failed());
  EXPECT_EQ(test::file_digest(path), before);

  // The registry hands the engine to its own process only: elsewhere an open
  // reads the file into a new engine, which replaces the entry.
  EXPECT_EQ(registry.lookup((*opened)->identity()), nullptr);
  auto again = open_store_file(path, registry);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_NE(again->get(), opened->get());
  EXPECT_EQ(registry.lookup((*opened)->identity()).get(), again->get());
  EXPECT_EQ(registry.entry_count(), 1u);
  again = Error::other("dropped");
  EXPECT_EQ(registry.entry_count(), 0u);

  // In the owning process the same calls go through to the descriptor.
  layer.clear_rules();
  layer.clear_log();
  EXPECT_TRUE(sync_file(e.fd, e.owner, Durability::FullSync, e.sync_latch).ok());
  EXPECT_TRUE(acquire_writer_slot_lock(e.fd, e.owner).ok());
  EXPECT_TRUE(release_writer_slot_lock(e.fd, e.owner).ok());
  EXPECT_EQ(layer.count(test::Call::Fsync), 1u);
  EXPECT_EQ(layer.count(test::Call::FcntlLock), 2u);
}

// ------------------------------------------------------------ a real fork

// Runs every write path in a child made by fork() on the parent's engine and
// returns one line per path, "<name>: <kind>: <message>" or "<name>: ok".
std::string run_in_child(FileEngine& e) {
  return test::output_of_child([&](int fd) {
    std::string out;
    for (const WritePath& w : write_paths()) {
      const Status s = w.run(e);
      out += std::string(w.name) + ": ";
      out += s.ok() ? std::string("ok") : std::string(error_kind_name(s.error().kind())) + ": " + s.error().message();
      out += "\n";
    }
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  });
}

TEST(OwnerProcess, ForkedChildIsRefusedAtTheLockAndWritesNothing) {
  ScratchDir dir;
  const std::string path = dir.path("s.zbs");
  test::build_store(path, 2);
  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  FileEngine& e = (*opened)->engine();

  // The parent is inside a commit: it holds byte 192 and has the file
  // position where its next write goes. The child inherits both the lock
  // and the position with the open file description.
  ASSERT_TRUE(acquire_writer_slot_lock(e.fd, e.owner).ok());
  constexpr off_t kParentPosition = 1234;
  ASSERT_EQ(::lseek(e.fd, kParentPosition, SEEK_SET), kParentPosition);
  const Digest32 before = test::file_digest(path);

  std::string want;
  for (const WritePath& w : write_paths()) want += std::string(w.name) + ": Unsupported: " + kInherited + "\n";
  EXPECT_EQ(run_in_child(e), want);

  // The child wrote nothing, moved nothing and released nothing.
  EXPECT_EQ(test::file_digest(path), before);
  EXPECT_EQ(::lseek(e.fd, 0, SEEK_CUR), kParentPosition);
  const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_EQ(*try_lock_byte(other, kWriterLockByteOffset, OwnerProcess::current()), LockAttempt::Contended);
  ASSERT_TRUE(release_writer_slot_lock(e.fd, e.owner).ok());
  EXPECT_EQ(*try_lock_byte(other, kWriterLockByteOffset, OwnerProcess::current()), LockAttempt::Acquired);
  ::close(other);

  // Opened again in the child, through the registry it inherited, the store
  // is read anew into an engine of the child's own, which may commit.
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto own = open_store_file(path, registry);
    if (!own.ok()) ::_exit(1);
    if (own->get() == opened->get()) ::_exit(2);
    FileEngine& c = (*own)->engine();
    const bool locked = acquire_writer_slot_lock(c.fd, c.owner).ok() && release_writer_slot_lock(c.fd, c.owner).ok();
    ::_exit(locked ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(registry.lookup((*opened)->identity()).get(), opened->get());
}

}  // namespace
}  // namespace zorbet
