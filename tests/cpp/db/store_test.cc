// The Store handle over an engine: what from_engine builds, the single
// writer of each Store, the listings, and the durability byte, which is the
// file's and so follows the latest Store made or set.
#include "db/store.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file/engine/api.h"
#include "support/store_fixture.h"
#include "testkit/test_commit.h"

namespace zorbet::db {
namespace {

// A new store file and its engine, entered in a registry of the fixture's.
class NewFile : public ::testing::Test {
 protected:
  // The engine is registered under the file's identity in registry_. A later open_store_file with
  // the same registry therefore returns this very engine, as the two-stores test checks.
  void SetUp() override {
    path_ = dir_.path("s.zbs");
    auto made = create_store_file(path_, CreateOptions{});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    auto id = file_identity(path_);
    ASSERT_TRUE(id.ok());
    auto shared = registry_.register_engine(*id, std::move(made).value());
    ASSERT_TRUE(shared.ok()) << shared.error().to_string();
    engine_ = *shared;
  }

  // existing is false by default because SetUp creates the file. Tests that open the file again
  // pass true themselves.
  Store make(Durability mode, bool existing = false) {
    auto store = Store::from_engine(engine_, mode, existing);
    EXPECT_TRUE(store.ok()) << store.error().to_string();
    return std::move(store).value();
  }

  // Reads the mode from the engine rather than from a Store, so it shows the file's current byte,
  // whichever Store or call set it last.
  Durability mode_now() {
    EngineReadGuard guard = engine_->read().value();
    return durability(*guard);
  }

  test::ScratchDir dir_;
  std::string path_;
  OpenRegistry registry_;
  std::shared_ptr<SharedEngine> engine_;
};

TEST_F(NewFile, FromEngineOnANewFileListsNothingAndSetsTheDurability) {
  // Every iteration builds a new Store over the same engine. The check after it shows that each
  // from_engine call overwrites the file's mode.
  for (Durability mode : {Durability::Buffered, Durability::SyncAll, Durability::FullSync}) {
    const Store store = make(mode);
    EXPECT_EQ(mode_now(), mode);
    EXPECT_TRUE(store.collections().empty());
    EXPECT_TRUE(store.spaces().empty());
    EXPECT_EQ(store.space("x"), std::nullopt);
    const std::shared_ptr<const StoreState> state = store.state();
    EXPECT_EQ(state->engine, engine_);
    // The key index has its own mutex, which must be held before by_collection is read.
    MutexLock lock(state->keys->mutex);
    EXPECT_TRUE(state->keys->index.by_collection.empty());
  }
}

TEST_F(NewFile, ASecondTryGivesNothingUntilTheWriterIsClosedOrDropped) {
  const Store store = make(Durability::Buffered);
  std::optional<OwnedWriter> first = store.try_writer();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->closed());
  // The slot is held by the writer taken above, so a try on the same Store gives nothing rather
  // than waiting.
  EXPECT_FALSE(store.try_writer().has_value());
  // A copy of the Store shares the slot.
  const Store copy = store;
  EXPECT_FALSE(copy.try_writer().has_value());

  // The writer works on the state it was taken with; closing frees the
  // slot, and closing again does nothing more.
  const std::shared_ptr<const StoreState> state = store.state();
  EXPECT_EQ(first->engine(), state->engine);
  EXPECT_EQ(first->catalog(), state->catalog);
  EXPECT_EQ(first->keys(), state->keys);
  // The writer's engine, catalog and keys are the very pointers of the state the Store held when
  // it was taken.
  first->close();
  EXPECT_TRUE(first->closed());
  // A second close must be harmless and must not release a slot that another writer might hold by
  // then.
  first->close();

  std::optional<OwnedWriter> second = store.try_writer();
  ASSERT_TRUE(second.has_value());
  // Destroying the writer frees the slot just as close does.
  second.reset();
  EXPECT_TRUE(store.try_writer().has_value());
}

TEST_F(NewFile, AWriterDroppedOnAnotherThreadFreesTheSlot) {
  const Store store = make(Durability::Buffered);
  std::optional<OwnedWriter> writer = store.try_writer();
  ASSERT_TRUE(writer.has_value());
  // The writer is moved into the thread and destroyed there. The slot is freed even though the
  // thread that took it never closes it.
  std::thread([w = std::move(writer)]() mutable { w.reset(); }).join();
  EXPECT_TRUE(store.try_writer().has_value());
}

TEST_F(NewFile, AWaitingWriterByTheHolderIsBusyAtOnceAndOthersWaitForTheRelease) {
  const Store store = make(Durability::Buffered);
  std::optional<OwnedWriter> held = store.try_writer();
  ASSERT_TRUE(held.has_value());
  int checks = 0;
  // The calling thread holds the slot, so writer fails Busy at once instead of waiting on itself,
  // and the stop check is never called.
  auto self = store.writer([&] {
    ++checks;
    return ok_status();
  });
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(self.error().message(), "writer: this thread already holds the writer of this store; close it first");
  EXPECT_EQ(checks, 0);

  // Another thread waits until this one closes its writer.
  std::optional<Result<OwnedWriter>> got;
  // got is written only by the waiter and read only after join, so it needs no lock.
  std::thread waiter([&] { got.emplace(store.writer([] { return ok_status(); })); });
  // The close may come before or after the waiter starts waiting. Either way the waiter ends up
  // holding the slot.
  held->close();
  waiter.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->error().to_string();
  // The waiter's writer lives on in got, so the slot is still taken.
  EXPECT_FALSE(store.try_writer().has_value());
}

TEST_F(NewFile, TwoStoresOfOneFileEachTakeAWriterAndTheLaterDurabilityHolds) {
  const Store first = make(Durability::SyncAll);
  auto reopened = open_store_file(path_, registry_);
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  ASSERT_EQ(*reopened, engine_);
  // existing is true because the file already has an engine and a first Store.
  auto second = Store::from_engine(*reopened, Durability::Buffered, true);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(mode_now(), Durability::Buffered);

  std::optional<OwnedWriter> a = first.try_writer();
  std::optional<OwnedWriter> b = second->try_writer();
  // Each Store has a slot of its own. Two Stores over one engine therefore both get a writer.
  EXPECT_TRUE(a.has_value());
  EXPECT_TRUE(b.has_value());
  // Separate catalogs and key indexes over one engine.
  EXPECT_EQ(first.state()->engine, second->state()->engine);
  EXPECT_NE(first.state()->catalog, second->state()->catalog);
  EXPECT_NE(first.state()->keys, second->state()->keys);

  // Setting the mode on the engine directly also overrides the byte that the second Store wrote.
  ASSERT_TRUE(set_durability_mode(*engine_, Durability::FullSync).ok());
  EXPECT_EQ(mode_now(), Durability::FullSync);
}

TEST_F(NewFile, ListingsAndReadersFollowTheCurrentState) {
  const Store store = make(Durability::Buffered);
  const Reader reader = store.reader();
  EXPECT_EQ(reader.state(), store.state());

  // Compaction's swap: a state whose catalog holds one of each.
  const std::shared_ptr<const StoreState> before = store.state();
  DbCatalog filled;
  filled.vector_spaces.emplace("b", VectorSpaceEntry{VectorSpaceEntry::Registered{3}, 8, Metric::Cosine});
  filled.text_spaces.emplace("a", 1u);
  filled.collections.emplace("docs", CollectionEntry{5, std::nullopt, std::nullopt});
  // Only the catalog is swapped. The engine and key index carry over from the old state.
  store.shared()->replace(std::make_shared<const StoreState>(
      StoreState{before->engine, std::make_shared<LockedCatalog>(std::move(filled)), before->keys}));

  // The reader looks up the Store's shared cell on every call instead of keeping the state it was
  // made with.
  EXPECT_NE(reader.state(), before);
  EXPECT_EQ(reader.state(), store.state());
  EXPECT_EQ(store.collections(), (std::vector<std::pair<std::string, uint32_t>>{{"docs", 5}}));
  EXPECT_EQ(store.space("b"), (Space{"b", SpaceKind::vector(8)}));
  EXPECT_EQ(store.space("a"), (Space{"a", SpaceKind::text()}));
  EXPECT_EQ(store.spaces(),
            (std::vector<SpaceRow>{{"a", SpaceKind::text(), false}, {"b", SpaceKind::vector(8), false}}));
  // A writer taken now works on the new state.
  std::optional<OwnedWriter> writer = store.try_writer();
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(writer->catalog(), store.state()->catalog);
}

TEST(StoreOverAnExistingFile, TheHiddenSchemaCollectionIsNeverListed) {
  test::ScratchDir dir;
  const std::string path = dir.path("s.zbs");
  test::create_store(path);
  test::CommitPlan plan;
  // The collection's name is the hidden schema name, so the listings skip it even though the
  // committed catalog holds it.
  plan.collections = {test::test_collection(1, "~zorbet.schema")};
  auto appended = test::append_test_commit(path, plan);
  ASSERT_TRUE(appended.ok()) << appended.error().to_string();
  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto store = Store::from_engine(*opened, Durability::Buffered, true);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  EXPECT_TRUE(store->collections().empty());
  EXPECT_TRUE(store->spaces().empty());
}

}  // namespace
}  // namespace zorbet::db
