// When a second open hands out the live engine of a file and when it opens
// the file anew: only a current, unpoisoned, unlatched and unreplaced engine
// is shared; anything else would refuse again whatever the caller reopened
// for. Also the per-file attachment slot of SharedEngine.
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file/engine/api.h"
#include "file/engine/engine_currency.h"
#include "file/engine/file_engine.h"
#include "support/store_fixture.h"

namespace zorbet {
namespace {

class EngineReuse : public ::testing::Test {
 public:
  void SetUp() override {
    path_ = dir_.path("s" + std::to_string(stores_++) + ".zbs");
    test::build_store(path_, 2);
    auto a = open_store_file(path_, registry_);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    first_ = *a;
  }

  // A commit through an engine of another registry, as another process
  // would make it.
  void commit_elsewhere() {
    OpenRegistry other;
    auto b = open_store_file(path_, other);
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    ASSERT_TRUE(create_collection((*b)->engine(), "elsewhere").ok());
    auto done = commit_with_group_sync(**b);
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    ASSERT_TRUE(done->committed);
  }

  // Another store renamed over the path.
  void rename_over() {
    const std::string other = dir_.path("other" + std::to_string(stores_) + ".zbs");
    test::build_store(other, 1);
    ASSERT_EQ(std::rename(other.c_str(), path_.c_str()), 0);
  }

  test::ScratchDir dir_;
  int stores_ = 0;
  std::string path_;
  OpenRegistry registry_;
  std::shared_ptr<SharedEngine> first_;
};

TEST_F(EngineReuse, OnlyAFitEngineIsSharedAgain) {
  struct Case {
    const char* name;
    std::function<void(EngineReuse&)> make_unfit;  // none: still fit
    EngineCurrency currency;                       // of the first engine afterwards
  };
  const std::vector<Case> cases = {
      {"untouched", nullptr, EngineCurrency::Current},
      {"another engine's commit", [](EngineReuse& t) { t.commit_elsewhere(); }, EngineCurrency::ChangedByAnotherWriter},
      {"poisoned commit",
       [](EngineReuse& t) { t.first_->engine().commit_poison.set(Error::io_message("commit: torn")); },
       EngineCurrency::Current},
      {"failed sync", [](EngineReuse& t) { t.first_->engine().sync_latch.record(Error::io(EIO)); },
       EngineCurrency::Current},
      {"replaced by compaction", [](EngineReuse& t) { mark_replaced_by_compaction(t.first_->engine()); },
       EngineCurrency::Current},
      {"renamed over", [](EngineReuse& t) { t.rename_over(); }, EngineCurrency::PathReplaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.make_unfit) c.make_unfit(*this);
    auto currency = check_engine_current(*first_->read().value());
    ASSERT_TRUE(currency.ok()) << currency.error().to_string();
    EXPECT_EQ(*currency, c.currency);

    auto second = open_store_file(path_, registry_);
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    auto id = file_identity(path_);
    ASSERT_TRUE(id.ok());
    if (!c.make_unfit) {
      EXPECT_EQ(second->get(), first_.get());
      EXPECT_EQ(registry_.entry_count(), 1u);
      continue;
    }
    EXPECT_NE(second->get(), first_.get());
    EXPECT_TRUE(reusable(*(*second)->read().value()));
    // The entry is the new engine's, and the next open shares it.
    EXPECT_EQ(registry_.lookup(*id).get(), second->get());
    auto third = open_store_file(path_, registry_);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(third->get(), second->get());
    // The unfit engine keeps serving its holders' reads.
    EXPECT_TRUE(count_frames(*first_->read().value()).ok());
    EXPECT_FALSE(reusable(*first_->read().value()));
    first_.reset();
    EXPECT_EQ(registry_.lookup(*id).get(), second->get());
  }
}

TEST_F(EngineReuse, ReplacedEngineRefusesChangesButReads) {
  FileEngine& e = first_->engine();
  const RowCounts before = count_frames(e).value();
  mark_replaced_by_compaction(e);
  auto created = create_collection(e, "late");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(created.error().message(), "store file was replaced by compaction; open it again");
  auto committed = commit_with_group_sync(*first_);
  ASSERT_TRUE(committed.ok());  // nothing staged: nothing to refuse
  EXPECT_FALSE(committed->committed);
  EXPECT_EQ(count_frames(e).value(), before);
  EXPECT_EQ(live_collection(e, "late"), nullptr);
}

// An engine names the registry it is entered in, so that a reopen of its
// path (compaction's) goes to the same one; a reopen after the file was
// replaced there enters the new engine in place of the old.
TEST_F(EngineReuse, AnEngineNamesItsRegistry) {
  EXPECT_EQ(&first_->registry(), &registry_);
  EXPECT_TRUE(first_->check_owner().ok());
  rename_over();
  auto again = open_store_file(path_, first_->registry());
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_NE(again->get(), first_.get());
  EXPECT_EQ(&(*again)->registry(), &registry_);
  EXPECT_EQ(registry_.lookup((*again)->identity()), *again);
}

TEST_F(EngineReuse, AttachmentIsMadeOnceAndDiesWithTheEngine) {
  std::atomic<int> made{0};
  const std::function<std::shared_ptr<std::string>()> factory = [&] {
    ++made;
    // The factory may take the engine lock.
    return std::make_shared<std::string>(store_path(*first_->read().value()));
  };
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<std::string>> got(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      got[t] = first_->attachment(factory);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(made.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(*got[0], path_);
  // Another type finds the slot taken.
  EXPECT_EQ(first_->attachment<int>([] { return std::make_shared<int>(1); }), nullptr);

  // A factory that gives nothing leaves the slot empty.
  test::ScratchDir other_dir;
  const std::string other = other_dir.path("t.zbs");
  test::build_store(other, 1);
  OpenRegistry registry;
  std::shared_ptr<SharedEngine> e = *open_store_file(other, registry);
  EXPECT_EQ(e->attachment<int>([] { return std::shared_ptr<int>(); }), nullptr);
  EXPECT_EQ(*e->attachment<int>([] { return std::make_shared<int>(7); }), 7);

  std::weak_ptr<std::string> kept = got[0];
  got.clear();
  EXPECT_FALSE(kept.expired());
  first_.reset();
  EXPECT_TRUE(kept.expired());
}

}  // namespace
}  // namespace zorbet
