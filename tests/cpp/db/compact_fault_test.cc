// Compaction under failing system calls and power cuts:
//   - every call of a compaction failed in turn (EIO, ENOSPC, a short
//     transfer then EIO, EINTR): before the rename the file and the Store
//     are unchanged and the next compaction succeeds; past it the Store
//     reads on, refuses writes with the replaced Busy, and the store path
//     holds the whole compacted copy;
//   - a crash at each write, sync and the rename: a reopen finds the old
//     store or the whole new one, and the next compaction succeeds and
//     leaves no work file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "db/compact.h"
#include "db/compact_fixture.h"
#include "db/compact_work_file.h"
#include "db/store.h"
#include "file/engine/api.h"
#include "support/fault_cases.h"
#include "support/fault_layer.h"
#include "support/sanitizer.h"
#include "support/store_fixture.h"

namespace zorbet::db {
namespace {

using test::CompactFile;
using test::exists;
using zorbet::test::Call;
using zorbet::test::CallSet;
using zorbet::test::FaultLayer;

constexpr const char* kReplaced = "store file was replaced by compaction; open it again";

// A store with tombstones: four live records of six, and two collections.
void make(CompactFile& file) {
  file.declare();
  file.declare("other", Schema().text("body", Text::english()));
  file.fill(6);
  ASSERT_TRUE(file.write([](OwnedWriter& w) -> Status {
                    ZORBET_TRY(w.delete_key("docs", Key::u64(1)));
                    ZORBET_TRY(CompactFile::put(w, Key::u64(2), 20));
                    Record r;
                    r.text("body", "other words");
                    return w.put("other", Key::str("o"), r);
                  })
                  .ok());
}

CompactFile fresh_file() {
  return CompactFile("s.zbs", Durability::Buffered, zorbet::test::buffered_create(), "/dev/shm");
}

// Whether call k of n is left out of a sweep: with ZORBET_FULL_SWEEPS set
// none is; otherwise every k but every `stride`-th and the last ten (the
// rename and what follows it) is (and seven times fewer under
// AddressSanitizer).
bool sampled_out(uint64_t k, uint64_t n, uint64_t stride) {
  static const bool full = std::getenv("ZORBET_FULL_SWEEPS") != nullptr;
  if (full) return false;
  stride *= ZORBET_ADDRESS_SANITIZER ? 7 : 1;
  return k % stride != 0 && k + 10 < n;
}

TEST(CompactFaults, EveryCallOfACompaction) {
  uint64_t calls = 0;
  {
    CompactFile file = fresh_file();
    make(file);
    FaultLayer layer;
    auto report = file.store().compact(false);
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    calls = layer.count(zorbet::test::kFaultable);
  }
  ASSERT_GT(calls, 20u);
  int before_rename = 0;
  int past_rename = 0;
  // EIO at every call; the other faults at every third.
  uint64_t stride = 1;
  for (const zorbet::test::FaultCase& c : zorbet::test::fault_cases()) {
    for (uint64_t k = 0; k <= calls; ++k) {
      if (sampled_out(k, calls, stride)) continue;
      SCOPED_TRACE(std::string(c.name) + " at call " + std::to_string(k));
      CompactFile file = fresh_file();
      make(file);
      if (HasFatalFailure()) return;
      const auto records = file.records();
      const auto other = file.records("other");
      const Bytes image = zorbet::test::read_file(file.path());
      const auto identity = file_identity(file.path());
      ASSERT_TRUE(identity.ok());
      const auto state = file.store().state();
      Result<CompactReport> report = Error::other("not run");
      {
        FaultLayer layer;
        c.arm(layer, k);
        report = file.store().compact(false);
      }
      // Not every call of the file's creation repeats an interrupted call
      // (its entropy read and its open report EINTR); such a failure must
      // be as clean as any other.
      if (k == calls) {
        ASSERT_TRUE(report.ok()) << report.error().to_string();
      }
      if (report.ok()) {
        EXPECT_TRUE(report->compacted);
        EXPECT_EQ(file.records(), records);
        continue;
      }
      const auto now = file_identity(file.path());
      ASSERT_TRUE(now.ok());
      EXPECT_EQ(file.store().state(), state);
      EXPECT_EQ(file.records(), records);
      if (*now == *identity) {
        ++before_rename;
        EXPECT_EQ(zorbet::test::read_file(file.path()), image);
        auto again = file.store().compact(false);
        ASSERT_TRUE(again.ok()) << again.error().to_string();
        EXPECT_TRUE(again->compacted);
        EXPECT_FALSE(exists(compaction_work_path(file.path())));
        EXPECT_EQ(file.records(), records);
        EXPECT_EQ(file.records("other"), other);
        continue;
      }
      ++past_rename;
      Status put = file.write([](OwnedWriter& w) -> Status { return CompactFile::put(w, Key::u64(50), 50); });
      ASSERT_FALSE(put.ok());
      EXPECT_EQ(put.error().kind(), ErrorKind::Busy);
      EXPECT_EQ(put.error().message(), kReplaced);
      OpenRegistry elsewhere;
      auto opened = open_store_file(file.path(), elsewhere);
      ASSERT_TRUE(opened.ok()) << opened.error().to_string();
      auto reopened = Store::from_engine(*opened, Durability::Buffered, true);
      ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
      auto keys = reopened->reader().keys("docs");
      ASSERT_TRUE(keys.ok());
      EXPECT_EQ(keys->size(), records.size());
    }
    stride = 3;
  }
  EXPECT_GT(before_rename, 0);
  EXPECT_GT(past_rename, 0);
}

// A power cut at each write, sync and rename of a compaction (the call
// failing there, then everything no sync covered undone). The rename's name
// change is kept: the fault layer undoes a rename by losing the name it
// replaced, which no journaled file system does with rename(2); crashes
// before the rename are also tried with every unsynced name change undone.
TEST(CompactCrash, EveryWriteSyncAndRename) {
  const CallSet kCrashPoints = zorbet::test::kWriteCalls | zorbet::test::kSyncCalls | CallSet{Call::Rename};
  uint64_t points = 0;
  {
    CompactFile file = fresh_file();
    make(file);
    FaultLayer layer;
    ASSERT_TRUE(file.store().compact(false).ok());
    points = layer.count(kCrashPoints);
  }
  ASSERT_GT(points, 10u);
  int old_seen = 0;
  int new_seen = 0;
  for (uint64_t k = 0; k <= points; ++k) {
    if (sampled_out(k, points, 1)) continue;
    for (const bool keep_names : {true, false}) {
      SCOPED_TRACE("crash at call " + std::to_string(k) + (keep_names ? " keeping names" : " undoing names"));
      std::map<Bytes, Stored> records;
      std::string path;
      std::optional<CompactFile> file;
      file.emplace("s.zbs", Durability::Buffered, zorbet::test::buffered_create(), "/dev/shm");
      make(*file);
      if (HasFatalFailure()) return;
      records = file->records();
      path = file->path();
      {
        FaultLayer layer;
        if (k < points) layer.fail(kCrashPoints, k, EIO);
        (void)file->store().compact(false);
        const bool renamed = layer.count(CallSet{Call::Rename}) > 0;
        if (!keep_names && renamed) continue;
        zorbet::test::CrashOptions options;
        options.keep_names = keep_names;
        layer.simulate_crash(options);
      }
      OpenRegistry after;
      auto opened = open_store_file(path, after);
      ASSERT_TRUE(opened.ok()) << opened.error().to_string();
      auto store = Store::from_engine(*opened, Durability::Buffered, true);
      ASSERT_TRUE(store.ok()) << store.error().to_string();
      uint64_t generation = 0;
      {
        EngineReadGuard g = (*opened)->read().value();
        g->engine_lock.assert_held_shared();
        generation = g->generation();
      }
      opened->reset();
      Reader reader = store->reader();
      auto keys = reader.keys("docs");
      ASSERT_TRUE(keys.ok());
      EXPECT_EQ(keys->size(), records.size());
      for (const Key& key : *keys) {
        auto got = reader.get("docs", key);
        ASSERT_TRUE(got.ok() && got->has_value());
        EXPECT_EQ(**got, records.at(key.encode()));
      }
      auto report = store->compact(false);
      ASSERT_TRUE(report.ok()) << report.error().to_string();
      if (generation == 2) {
        ++new_seen;
        EXPECT_FALSE(report->compacted);
      } else {
        ++old_seen;
        EXPECT_TRUE(report->compacted);
      }
      EXPECT_FALSE(exists(compaction_work_path(path)));
    }
  }
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
}

}  // namespace
}  // namespace zorbet::db
