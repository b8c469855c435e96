// A process that dies in the middle of a commit leaves the previous
// generation or the whole new one, never a mix; and a power cut at any point
// of a commit, in any durability mode, loses no acknowledged commit.
//
// The store is made by real commits (payloads with and without metadata,
// deletes, early flushes, a codec registration); the commit that is cut is
// the next one of the same script, its staging included. A cut is made by
// failing every write (and for power cuts every sync) from some call on:
// what reached the file before is what a dead process leaves, and the fault
// layer's picture of the unsynced changes is what a power cut could leave.
//
// ctest runs a sample (every write of every script commit cut in one mode
// for crashes; two script commits, every other cut and fewer random images
// for power cuts); ZORBET_COMMIT_SWEEP=full (make commit-sweep) runs every
// cut of every script commit in every mode with more images.
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/fault_layer.h"
#include "support/power_cut.h"
#include "support/real_commits.h"
#include "support/store_fixture.h"

namespace zorbet {
namespace {

using test::CallSet;
using test::CutImage;
using test::Fault;
using test::FaultLayer;
using test::GenerationModel;
using test::OpenedCheck;
using test::PowerCut;
using test::RealCommitStore;
using test::ScratchDir;

bool full_sweep() {
  const char* mode = std::getenv("ZORBET_COMMIT_SWEEP");
  return mode != nullptr && std::string(mode) == "full";
}

const char* mode_name(Durability d) { return durability_name(d); }

// The script commits that are cut (each on a store built by the ones
// before it): the first puts into a new collection, the second also
// registers a codec and flushes early, the third creates a collection.
std::vector<uint64_t> cut_commits(bool full) {
  if (full) return {1, 2, 3, 4, 5, 6};
  return {2, 3};
}

// The store built by the script commits before the one that is cut, and the
// model of that commit once it went through whole. `calls` are the logged
// calls of that whole run (staging included).
struct Fixture {
  ScratchDir dir{"/dev/shm"};
  RealCommitStore store;
  Bytes pristine;
  uint64_t built = 0;                   // commits before the cut one
  std::vector<test::CallRecord> calls;  // the cut commit's, whole run

  void build(Durability mode, CallSet logged, uint64_t cut_commit) {
    built = cut_commit - 1;
    store.build(dir.path("s.zbs"), built, mode);
    if (::testing::Test::HasFatalFailure()) return;
    pristine = test::read_file(store.path());
    GenerationModel next = store.model(store.newest());
    {
      FaultLayer layer;
      auto whole = test::run_script_commit(store.path(), built + 1, mode, next);
      ASSERT_TRUE(whole.ok()) << whole.error().to_string();
      ASSERT_EQ(*whole, built + 2);
      calls = layer.log(logged);
    }
    store.add_model(std::move(next));
    test::write_file(store.path(), pristine);
  }
};

std::string describe(const OpenedCheck& o) {
  return o.generation == 0 ? "open failed: " + o.error.to_string() : "generation " + std::to_string(o.generation);
}

TEST(CommitCrashSweep, ADeadWriterLeavesTheOldGenerationOrTheWholeNewOne) {
  log::Sink previous = log::set_sink([](const log::Event&) {});
  std::vector<Durability> modes = {Durability::FullSync};
  if (full_sweep()) modes = {Durability::Buffered, Durability::SyncAll, Durability::FullSync};
  for (Durability mode : modes) {
    for (uint64_t cut_commit : {1, 2, 3, 4, 5, 6}) {
      SCOPED_TRACE(std::string(mode_name(mode)) + ", commit " + std::to_string(cut_commit));
      Fixture f;
      f.build(mode, test::kWriteCalls, cut_commit);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      const uint64_t built = f.built;
      const uint64_t old_gen = built + 1;
      std::map<std::string, size_t> outcomes;
      for (size_t k = 0; k < f.calls.size(); ++k) {
        for (bool inside : {false, true}) {
          if (inside && f.calls[k].size < 2) continue;
          const std::string what = std::string(inside ? "inside" : "after") + " write " + std::to_string(k) + " of " +
                                   std::to_string(f.calls.size());
          test::write_file(f.store.path(), f.pristine);
          {
            FaultLayer layer;
            if (inside) layer.at(test::kWriteCalls, k, Fault::limit(f.calls[k].size / 2));
            layer.from(test::kWriteCalls, k + 1, Fault::fail(EIO));
            GenerationModel ignored = f.store.model(old_gen);
            (void)test::run_script_commit(f.store.path(), built + 1, mode, ignored);
          }
          const OpenedCheck o = test::open_and_check(f.store, f.store.path());
          EXPECT_TRUE(o.generation == old_gen || o.generation == old_gen + 1) << what << ": " << describe(o);
          EXPECT_EQ(o.mismatch, "") << what;
          ++outcomes[describe(o)];
        }
      }
      std::cout << "[ crash    ] " << mode_name(mode) << ", commit " << cut_commit << ": " << f.calls.size()
                << " writes cut;";
      for (const auto& [outcome, n] : outcomes) std::cout << " " << outcome << "=" << n;
      std::cout << std::endl;
    }
  }
  log::set_sink(std::move(previous));
}

TEST(CommitPowerLossSweep, AcknowledgedCommitsSurviveEveryCutInEveryMode) {
  log::Sink previous = log::set_sink([](const log::Event&) {});
  const bool full = full_sweep();
  const CallSet mutating = test::kWriteCalls | test::kSyncCalls | test::Call::Ftruncate;
  test::CutImageOptions images;
  if (!full) {
    images.random_subsets = 3;
    images.random_sector_subsets = 1;
  }
  for (Durability mode : {Durability::Buffered, Durability::SyncAll, Durability::FullSync}) {
    for (uint64_t cut_commit : cut_commits(full)) {
      SCOPED_TRACE(std::string(mode_name(mode)) + ", commit " + std::to_string(cut_commit));
      Fixture f;
      f.build(mode, mutating, cut_commit);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      const uint64_t built = f.built;
      const uint64_t acknowledged = built + 1;
      const std::string image_path = f.store.path() + ".image";
      size_t cuts = 0, opened_images = 0;
      std::map<std::string, size_t> outcomes;
      // Cut k: calls 0..k-1 of the writes and syncs happen, none after; the
      // last cut lets the commit finish and be acknowledged.
      for (size_t k = 0; k <= f.calls.size(); ++k) {
        if (!full && k % 2 == 1 && k != f.calls.size()) continue;
        test::write_file(f.store.path(), f.pristine);
        std::vector<CutImage> cut_images;
        bool acked = false;
        {
          FaultLayer layer;
          layer.from(mutating, k, Fault::fail(EIO));
          GenerationModel ignored = f.store.model(acknowledged);
          acked = test::run_script_commit(f.store.path(), built + 1, mode, ignored).ok();
          images.seed = k + 1;
          cut_images = PowerCut::capture(layer, f.store.path()).images(images);
        }
        ++cuts;
        if (k == f.calls.size()) {
          EXPECT_TRUE(acked) << "the uncut commit failed";
        }
        for (const CutImage& image : cut_images) {
          const std::string what = "cut before call " + std::to_string(k) + " of " + std::to_string(f.calls.size()) +
                                   (acked ? " (acknowledged)" : "") + ", image " + image.label;
          ASSERT_TRUE(image.bytes.has_value()) << what;
          test::write_file(image_path, *image.bytes);
          const OpenedCheck o = test::open_and_check(f.store, image_path);
          const uint64_t least = acked ? acknowledged + 1 : acknowledged;
          EXPECT_TRUE(o.generation >= least && o.generation <= acknowledged + 1) << what << ": " << describe(o);
          EXPECT_EQ(o.mismatch, "") << what;
          ++outcomes[describe(o)];
          ++opened_images;
        }
      }
      std::cout << "[ power    ] " << mode_name(mode) << ", commit " << cut_commit << ": " << f.calls.size()
                << " writes and syncs, " << cuts << " cuts, " << opened_images << " images;";
      for (const auto& [outcome, n] : outcomes) std::cout << " " << outcome << "=" << n;
      std::cout << std::endl;
    }
  }
  log::set_sink(std::move(previous));
}

// A commit that failed on one write and was committed again by the same
// engine leaves two attempts at the same generation in the file, neither
// synced: a power cut during the second attempt must still open the old
// generation or the whole new one, and once the second attempt is
// acknowledged, the new one.
TEST(CommitPowerLossSweep, ACutDuringTheRetryOfAFailedCommit) {
  log::Sink previous = log::set_sink([](const log::Event&) {});
  const bool full = full_sweep();
  const CallSet mutating = test::kWriteCalls | test::kSyncCalls | test::Call::Ftruncate;
  test::CutImageOptions images;
  images.random_subsets = full ? 8 : 2;
  images.random_sector_subsets = full ? 4 : 0;
  std::vector<Durability> modes = {Durability::Buffered};
  if (full) modes = {Durability::Buffered, Durability::SyncAll, Durability::FullSync};
  for (Durability mode : modes) {
    const uint64_t cut_commit = 2;
    SCOPED_TRACE(std::string(mode_name(mode)) + ", commit " + std::to_string(cut_commit));
    Fixture f;
    f.build(mode, test::kWriteCalls, cut_commit);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const uint64_t acknowledged = f.built + 1;
    const std::string image_path = f.store.path() + ".image";
    std::map<std::string, size_t> outcomes;
    size_t cases = 0, opened_images = 0;
    // The first attempt fails on write k (staging's writes come first and
    // pass); the retry is cut before its call j.
    for (size_t k = 0; k < f.calls.size(); ++k) {
      if (!full && k % 3 != 2) continue;
      for (size_t j = 0;; ++j) {
        if (!full && j % 4 != 3 && j < 40) continue;
        test::write_file(f.store.path(), f.pristine);
        std::vector<CutImage> cut_images;
        bool acked = false, retried = false, past_end = false;
        {
          FaultLayer layer;
          GenerationModel ignored = f.store.model(acknowledged);
          auto staged = test::stage_script_commit(f.store.path(), cut_commit, mode, ignored);
          ASSERT_TRUE(staged.ok()) << staged.error().to_string();
          // Staging wrote the early flush and the codec: k counts from here.
          layer.fail(test::kWriteCalls, k, EIO);
          FileEngine& e = (*staged)->e();
          if (!test::commit_durably(e).ok() && !e.commit_poison.poisoned() && !e.sync_latch.failed()) {
            retried = true;
            layer.clear_rules();
            layer.clear_log();
            layer.from(mutating, j, Fault::fail(EIO));
            acked = test::commit_durably(e).ok();
            past_end = layer.count(mutating) < j;
          }
          staged = Error::other("closed");
          images.seed = k * 1000 + j + 1;
          if (retried) cut_images = PowerCut::capture(layer, f.store.path()).images(images);
        }
        if (!retried || past_end) break;  // no retry, or j is past the retry's last call
        ++cases;
        for (const CutImage& image : cut_images) {
          const std::string what = "write " + std::to_string(k) + " failed, retry cut before call " +
                                   std::to_string(j) + (acked ? " (acknowledged)" : "") + ", image " + image.label;
          ASSERT_TRUE(image.bytes.has_value()) << what;
          test::write_file(image_path, *image.bytes);
          const OpenedCheck o = test::open_and_check(f.store, image_path);
          const uint64_t least = acked ? acknowledged + 1 : acknowledged;
          EXPECT_TRUE(o.generation >= least && o.generation <= acknowledged + 1) << what << ": " << describe(o);
          EXPECT_EQ(o.mismatch, "") << what;
          ++outcomes[describe(o)];
          ++opened_images;
        }
      }
    }
    std::cout << "[ retry    ] " << mode_name(mode) << ", commit " << cut_commit << ": " << cases << " cuts, "
              << opened_images << " images;";
    for (const auto& [outcome, n] : outcomes) std::cout << " " << outcome << "=" << n;
    std::cout << std::endl;
  }
  log::set_sink(std::move(previous));
}

}  // namespace
}  // namespace zorbet
