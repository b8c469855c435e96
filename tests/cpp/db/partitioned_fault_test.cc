// Soft forgetting under faults: nothing selected touches the file not at
// all; a failed commit leaves the forgotten keys gone and the tombstones
// staged for the next commit; every system call of a forgetting failed in
// turn leaves, after a retry or a reopen, each day whole or wholly
// forgotten, with one key per live frame; and a refused tombstone ends the
// call instead of passing as a short count.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/partitioned.h"
#include "db/store.h"
#include "db/store_reads.h"
#include "file/engine/api.h"
#include "support/db_store.h"
#include "support/fault_layer.h"
#include "support/store_fixture.h"
#include "testkit/test_commit.h"

namespace zorbet::db {
namespace {

using zorbet::test::Call;
using zorbet::test::CallSet;
using zorbet::test::FaultLayer;

constexpr int64_t kDay = 86400;
constexpr int64_t kLeapDay = 1709164800;  // 2024-02-29

const CallSet kFaultable{
    Call::Open,       Call::Close,  Call::Read,   Call::Write,           Call::Pread,     Call::Pwrite,
    Call::Lseek,      Call::Fstat,  Call::Fsync,  Call::FsyncDir,        Call::Ftruncate, Call::FcntlLock,
    Call::DupCloexec, Call::Unlink, Call::Rename, Call::RenameNoReplace, Call::Link};

std::string day_name(int d) { return "log:" + time_suffix(PartitionPeriod::ByDay, kLeapDay + d * kDay); }

// A store with days -1, 0 and 1 of "log", three committed records each
// (keys "<d>.<i>"), and one record put into day -1 since the commit
// ("late").
class ForgetFile {
 public:
  ForgetFile() {
    auto made = store_->store().partitioned("log", Schema().text("body", Text::english()), PartitionPeriod::ByDay);
    EXPECT_TRUE(made.ok());
    p_.emplace(std::move(made).value());
    std::optional<OwnedWriter> w = store_->store().try_writer();
    for (int d = -1; d <= 1; ++d) {
      for (int i = 0; i < 3; ++i) {
        // The record views its text, which must outlive the put.
        const std::string body = "river " + std::to_string(i);
        Record r;
        r.created_at = kLeapDay + d * kDay + i;
        r.text("body", body);
        EXPECT_TRUE(w->put_into(*p_, Key::str(std::to_string(d) + "." + std::to_string(i)), r).ok());
      }
    }
    EXPECT_TRUE(w->commit().ok());
    Record late;
    late.created_at = kLeapDay - kDay + 100;
    late.text("body", "late river");
    EXPECT_TRUE(w->put_into(*p_, Key::str("late"), late).ok());
  }

  Partitioned& p() { return *p_; }
  test::DbStore& store() { return *store_; }

  // Keys of `collection` in this Store's index.
  size_t keys_in(const std::string& collection) {
    const std::shared_ptr<const StoreState> state = store_->store().state();
    uint32_t id = 0;
    for (const auto& [name, i] : store_->store().collections()) {
      if (name == collection) id = i;
    }
    MutexLock lock(state->keys->mutex);
    auto found = state->keys->index.by_collection.find(id);
    return found == state->keys->index.by_collection.end() ? 0 : found->second.size();
  }

  // What a fresh open of the file finds: live frames per collection name
  // and the keys of the rebuilt index per collection name.
  std::map<std::string, std::pair<size_t, size_t>> reopened() {
    std::map<std::string, std::pair<size_t, size_t>> out;
    OpenRegistry registry;
    auto opened = open_store_file(store_->path(), registry);
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    if (!opened.ok()) return out;
    auto store = Store::from_engine(*opened, Durability::Buffered, true);
    EXPECT_TRUE(store.ok()) << store.error().to_string();
    if (!store.ok()) return out;
    std::map<uint32_t, std::string> names;
    for (const auto& [name, id] : store->collections()) names[id] = name;
    {
      const std::shared_ptr<const StoreState> state = store->state();
      MutexLock lock(state->keys->mutex);
      for (const auto& [id, keys] : state->keys->index.by_collection) out[names[id]].second = keys.size();
    }
    EngineReadGuard g = (*opened)->read().value();
    g->engine_lock.assert_held_shared();
    EXPECT_TRUE(for_each_frame_metadata(
                    *g,
                    [&](const FrameMetadata& f) {
                      if (names.contains(f.collection_id)) ++out[names[f.collection_id]].first;
                      return true;
                    },
                    true)
                    .ok());
    return out;
  }

 private:
  std::unique_ptr<test::DbStore> store_ = std::make_unique<test::DbStore>();
  std::optional<Partitioned> p_;
};

TEST(ForgetFaults, NothingSelectedTouchesNoFile) {
  ForgetFile file;
  FaultLayer layer;
  auto none = file.p().forget_before(kLeapDay - kDay);
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(layer.count(zorbet::test::kSyncCalls), 0u);
  EXPECT_EQ(layer.count(zorbet::test::kWriteCalls), 0u);
  EXPECT_EQ(layer.count(kFaultable), 0u);
}

TEST(ForgetFaults, AFailedCommitLeavesTheForgottenKeysGoneAndTheNextCommitMakesTheTombstonesDurable) {
  ForgetFile file;
  Result<uint64_t> forgot = Error::other("not run");
  {
    FaultLayer layer;
    layer.fail(zorbet::test::kWriteCalls, 0, ENOSPC);
    forgot = file.p().forget_before(kLeapDay);
  }
  ASSERT_FALSE(forgot.ok());
  // Only "late" keeps its key in day -1.
  EXPECT_EQ(file.keys_in(day_name(-1)), 1u);
  auto got = get_record(*file.store().store().state(), day_name(-1), Key::str("-1.0"));
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(file.reopened()[day_name(-1)].first == 3u);  // the last commit's three

  std::optional<OwnedWriter> w = file.store().store().try_writer();
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->commit().ok());
  w.reset();
  const auto seen = file.reopened();
  EXPECT_EQ(seen.at(day_name(-1)), (std::pair<size_t, size_t>{1, 1}));
  EXPECT_EQ(seen.at(day_name(0)), (std::pair<size_t, size_t>{3, 3}));
}

uint64_t calls_of_a_forgetting() {
  ForgetFile file;
  FaultLayer layer;
  EXPECT_TRUE(file.p().forget_before(kLeapDay).ok());
  return layer.count(kFaultable);
}

// ENOSPC as well as EIO with ZORBET_COMMIT_SWEEP=full; EIO alone by default.
TEST(ForgetFaults, EveryCallOfAForgettingFailedThenARetryOrAReopen) {
  const uint64_t calls = calls_of_a_forgetting();
  ASSERT_GT(calls, 3u);
  const char* mode = std::getenv("ZORBET_COMMIT_SWEEP");
  std::vector<int> errnos = {EIO};
  if (mode != nullptr && std::string(mode) == "full") errnos.push_back(ENOSPC);
  for (int err : errnos) {
    for (uint64_t k = 0; k < calls; ++k) {
      SCOPED_TRACE("errno " + std::to_string(err) + " at call " + std::to_string(k));
      ForgetFile file;
      Result<uint64_t> first = Error::other("not run");
      {
        FaultLayer layer;
        layer.fail(kFaultable, k, err);
        first = file.p().forget_before(kLeapDay);
      }
      // The forgotten keys are gone whether or not the commit went through.
      EXPECT_EQ(file.keys_in(day_name(-1)), 1u);
      EXPECT_EQ(file.keys_in(day_name(0)), 3u);
      if (!first.ok()) {
        Status mutable_now = ok_status();
        {
          EngineReadGuard g = file.store().shared().read().value();
          g->engine_lock.assert_held_shared();
          mutable_now = check_mutable(*g);
        }
        if (mutable_now.ok()) {
          std::optional<OwnedWriter> w = file.store().store().try_writer();
          ASSERT_TRUE(w.has_value());
          auto again = w->commit();
          ASSERT_TRUE(again.ok()) << again.error().to_string() << " (first: " << first.error().to_string() << ")";
        }
      }
      const auto seen = file.reopened();
      // Day -1 is forgotten (with "late" kept), or, when the commit never
      // got through and the engine refused a retry, as the last commit left
      // it; the other days are whole; one key per live frame.
      const std::pair<size_t, size_t> day = seen.at(day_name(-1));
      if (first.ok() || day.first != 3) {
        EXPECT_EQ(day, (std::pair<size_t, size_t>{1, 1}));
      } else {
        EXPECT_EQ(day, (std::pair<size_t, size_t>{3, 3}));
      }
      EXPECT_EQ(seen.at(day_name(0)), (std::pair<size_t, size_t>{3, 3}));
      EXPECT_EQ(seen.at(day_name(1)), (std::pair<size_t, size_t>{3, 3}));
    }
  }
}

// A tombstone refused for another reason than an already tombstoned member
// ends the call with that refusal, rather than passing as a short count:
// a legacy frame catalog refuses every tombstone (while its commit of
// nothing would succeed), a latched sync failure every change.
TEST(ForgetFaults, ARefusedTombstoneOfALegacyFrameCatalogIsAnError) {
  test::ScratchDir dir;
  const std::string path = dir.path("legacy.zbs");
  test::create_store(path);
  test::CommitPlan plan;
  plan.collections.push_back(test::test_collection(1, day_name(0)));
  plan.legacy_frames = true;
  plan.collection_filters = true;
  for (uint64_t f = 1; f <= 3; ++f) plan.frames.push_back(test::test_frame(f, 1));
  auto appended = test::append_test_commit(path, plan);
  ASSERT_TRUE(appended.ok()) << appended.error().to_string();

  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto store = Store::from_engine(*opened, Durability::Buffered, true);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  {
    EngineReadGuard g = (*opened)->read().value();
    g->engine_lock.assert_held_shared();
    ASSERT_EQ(committed_members(*g, 1).frame_ids.size(), 3u);
  }
  auto p = store->partitioned("log", Schema().text("body", Text::english()), PartitionPeriod::ByDay);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  auto forgot = p->forget_before(kLeapDay + kDay);
  ASSERT_FALSE(forgot.ok());
  EXPECT_EQ(forgot.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(forgot.error().message(),
            "frame catalog is in the legacy record form; compact the store before changing frames or vectors");
}

TEST(ForgetFaults, ARefusedTombstoneIsAnError) {
  ForgetFile file;
  {
    // A failed sync latches: the engine refuses every later change.
    FaultLayer layer;
    layer.fail(Call::Fsync, 0, EIO);
    std::optional<OwnedWriter> w = file.store().store().try_writer();
    ASSERT_FALSE(w->commit().ok());
  }
  Status refusal = ok_status();
  {
    EngineReadGuard g = file.store().shared().read().value();
    g->engine_lock.assert_held_shared();
    refusal = check_mutable(*g);
  }
  ASSERT_FALSE(refusal.ok());
  auto forgot = file.p().forget_before(kLeapDay);
  ASSERT_FALSE(forgot.ok());
  EXPECT_EQ(forgot.error().message(), refusal.error().message());
  EXPECT_EQ(file.keys_in(day_name(-1)), 4u);
}

}  // namespace
}  // namespace zorbet::db
