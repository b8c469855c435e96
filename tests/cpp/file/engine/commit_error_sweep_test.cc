// Errors at every system call of a commit. A store at generation N stages
// new frames (with and without metadata, in a new collection too) and a
// delete; its commit then meets, at its k-th system call, EIO, ENOSPC, a
// short transfer followed by EIO, or EINTR. After each:
//   - the writer slot byte is free, as another open file description sees;
//   - EINTR is retried and the commit succeeds;
//   - an engine that still accepts writes commits the same staging once the
//     fault is gone, and a reopen shows exactly the staged state;
//   - an engine that refuses writes (a latched sync, a poisoned commit)
//     leaves a file that reopens to N or to the whole N+1.
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/engine/commit.h"
#include "file/engine/mutator_guard.h"
#include "support/commit_store.h"
#include "support/fault_cases.h"
#include "support/fault_layer.h"

namespace zorbet {
namespace {

using test::Call;
using test::CallSet;
using test::CommitStore;
using test::Fault;
using test::fault_cases;
using test::FaultCase;
using test::FaultLayer;
using test::kFaultable;
using test::SeenFrames;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// What a reader sees: the frames and the live collection names.
struct Seen {
  SeenFrames frames;
  std::set<std::string> collections;
  bool operator==(const Seen&) const = default;
};

Seen seen_in(FileEngine& engine) {
  Seen seen{test::seen_frames(engine), {}};
  for (const CollectionDesc& c : engine.catalog.tables.collections.rows()) seen.collections.insert(c.name);
  return seen;
}

std::optional<Seen> reopened(const std::string& path) {
  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  if (!opened.ok()) {
    ADD_FAILURE() << "reopen: " << opened.error().to_string();
    return std::nullopt;
  }
  return seen_in((*opened)->engine());
}

// A store at generation N with generation N+1 staged. `before` and `after`
// receive what N and the staged N+1 show.
void prepare(CommitStore& store, Seen& before, Seen& after) {
  const uint32_t a = store.collection("a");
  const uint64_t gone = store.put(a, bytes_of("base one"), bytes_of("k1"));
  store.put(a, bytes_of("base two"));
  ASSERT_TRUE(store.commit().ok());
  before = seen_in(store.e());
  store.put(a, bytes_of("staged one"), bytes_of("k3"));
  store.put(a, bytes_of("staged two"));
  const uint32_t b = store.collection("b");
  store.put(b, bytes_of("staged three"), bytes_of("k5"));
  store.remove(gone);
  after = seen_in(store.e());
}

// The number of system calls of the commit.
uint64_t calls_of_a_commit(Durability mode) {
  CommitStore store(mode, "/dev/shm");
  Seen before, after;
  prepare(store, before, after);
  FaultLayer layer;
  EXPECT_TRUE(store.commit().ok());
  return layer.count(kFaultable);
}

void sweep(Durability mode) {
  const uint64_t calls = calls_of_a_commit(mode);
  ASSERT_GT(calls, 10u);
  int poisoned_cases = 0;
  int retried_cases = 0;
  for (const FaultCase& fault : fault_cases()) {
    for (uint64_t k = 0; k < calls; ++k) {
      SCOPED_TRACE(std::string(durability_name(mode)) + ", " + fault.name + " at call " + std::to_string(k));
      CommitStore store(mode, "/dev/shm");
      Seen before, after;
      prepare(store, before, after);
      if (::testing::Test::HasFatalFailure()) return;
      Result<CommitResult> result = Error::other("not run");
      std::vector<test::CallRecord> log;
      {
        FaultLayer layer;
        fault.arm(layer, k);
        result = store.commit();
        log = layer.log(kFaultable);
      }
      ASSERT_TRUE(test::writer_byte_free(store.path()));
      if (fault.retried) {
        ASSERT_TRUE(result.ok()) << result.error().to_string() << " at " << test::call_name(log[k].call);
      }
      if (result.ok()) {
        EXPECT_EQ(reopened(store.path()), after);
        continue;
      }
      const Status refusal = check_mutable(store.e());
      if (refusal.ok()) {
        ++retried_cases;
        auto again = store.commit();
        ASSERT_TRUE(again.ok()) << again.error().to_string() << " (first: " << result.error().to_string() << ")";
        EXPECT_EQ(seen_in(store.e()), after);
        EXPECT_EQ(reopened(store.path()), after);
      } else {
        ++poisoned_cases;
        if (!store.e().sync_latch.failed()) {
          // Poisoned: the cause's kind, the cause's message inside.
          EXPECT_EQ(refusal.error().kind(), result.error().kind());
          EXPECT_EQ(refusal.error().message(), "an earlier commit of this file failed part-way (" +
                                                   result.error().message() +
                                                   "); reopen the store before writing again");
        }
        std::optional<Seen> seen = reopened(store.path());
        ASSERT_TRUE(seen.has_value());
        EXPECT_TRUE(*seen == before || *seen == after) << "first: " << result.error().to_string();
      }
    }
  }
  // Both outcomes occur: the sweep reaches past the point of no return.
  EXPECT_GT(poisoned_cases, 0);
  EXPECT_GT(retried_cases, 0);
}

TEST(CommitErrorSweep, EveryCallOfACommitInEveryMode) {
  for (Durability mode : {Durability::Buffered, Durability::SyncAll, Durability::FullSync}) {
    sweep(mode);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zorbet
