// The writer's commit: the calibration of planned spaces from the first
// waiting vectors, the staging of those vectors, the marking of the keys,
// what a nothing-to-do commit costs, and the refusals that come back
// unchanged (another writer's commit, another writer's hold of the slot at
// calibration, a staged space the catalog no longer knows).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/qam_calibration.h"
#include "db/writer_fixture.h"
#include "file/engine/writer_slot_hold.h"
#include "support/fault_layer.h"

namespace zorbet::db {
namespace {

using test::kEmbDim;
using test::kLateDim;
using test::vec;
using test::WriterFile;

// Keys are looked up in the key index by their encoded bytes.
Bytes enc(const Key& k) { return k.encode(); }

// The generation is read under a shared engine lock.
uint64_t generation_of(SharedEngine& engine) {
  EngineReadGuard g = engine.read().value();
  g->engine_lock.assert_held_shared();
  return g->generation();
}

// Assumes "late" is in the catalog. find on a missing name would give end(), and reading its
// second is undefined.
const VectorSpaceEntry& late_entry(const DbCatalog& c) { return c.vector_spaces.find("late")->second; }

// Copies the entry while the catalog mutex is held, so the caller reads no entry that a commit may
// be changing.
VectorSpaceEntry late_of(Store& store) {
  const std::shared_ptr<const StoreState> state = store.state();
  MutexLock lock(state->catalog->mutex);
  return late_entry(state->catalog->catalog);
}

TEST(WriterCommit, NothingStagedMakesNoSystemCallAndKeepsTheGeneration) {
  WriterFile file;
  OwnedWriter w = file.writer();
  const uint64_t g0 = generation_of(file.engine());
  {
    // The fault layer records system calls for its lifetime. An empty log shows that two commits
    // with nothing staged never touched the file and returned g0 unchanged.
    zorbet::test::FaultLayer layer;
    EXPECT_EQ(w.commit().value(), g0);
    EXPECT_EQ(w.commit().value(), g0);
    EXPECT_TRUE(layer
                    .log({zorbet::test::Call::Open, zorbet::test::Call::Write, zorbet::test::Call::Pwrite,
                          zorbet::test::Call::Read, zorbet::test::Call::Pread, zorbet::test::Call::Fsync,
                          zorbet::test::Call::FsyncDir, zorbet::test::Call::FcntlLock, zorbet::test::Call::DupCloexec,
                          zorbet::test::Call::Fstat, zorbet::test::Call::Lseek, zorbet::test::Call::Close})
                    .empty());
  }
  ASSERT_TRUE(w.put("docs", Key::u64(1), Record().text("body", "one")).ok());
  // Once something is staged, the commit moves the generation on. A commit right after it has
  // nothing new and returns g1 again.
  const uint64_t g1 = w.commit().value();
  EXPECT_GT(g1, g0);
  EXPECT_EQ(w.commit().value(), g1);
}

TEST(WriterCommit, APlannedSpaceIsCalibratedFromTheFirstSampleVectorsAndThenStagesDirectly) {
  // Runs once with a declared sample of 0 and once with 2, to check how many vectors calibration
  // uses.
  for (uint64_t declared : {uint64_t{0}, uint64_t{2}}) {
    SCOPED_TRACE(declared);
    WriterFile file;
    file.late_sample = declared;
    {
      const std::shared_ptr<const StoreState> state = file.store().state();
      MutexLock lock(state->catalog->mutex);
      // Drops "late" from the catalog so that the declare below enters it again with the
      // late_sample set just above.
      state->catalog->catalog.vector_spaces.erase("late");
    }
    file.declare(file.store());
    OwnedWriter w = file.writer();
    std::vector<std::vector<float>> values;
    for (uint64_t i = 0; i < 3; ++i) {
      values.push_back(vec(10 + i, kLateDim));
      ASSERT_TRUE(
          w.put("docs", Key::u64(i), Record().vector("emb", vec(20 + i, kEmbDim)).vector("late", values[i])).ok());
    }
    // The three "late" vectors wait for calibration, and only the three "emb" vectors reach the
    // engine.
    EXPECT_EQ(w.waiting().size(), 3u);
    EXPECT_EQ(file.vectors().total, 3u);
    ASSERT_TRUE(w.commit().ok());
    EXPECT_TRUE(w.waiting().empty());
    // After the commit all six rows exist and are active: three "emb" and three "late".
    EXPECT_EQ(file.vectors(), (RowCounts{6, 6}));

    const VectorSpaceEntry late = late_of(file.store());
    ASSERT_NE(late.registered(), nullptr);
    EXPECT_EQ(late.dim, kLateDim);
    const uint32_t space = late.registered()->embedding_space_id;
    {
      EngineReadGuard g = file.engine().read().value();
      g->engine_lock.assert_held_shared();
      const EmbeddingSpaceDesc* row = embedding_space_row(*g, space);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->producer, "zorbet-db");
      EXPECT_EQ(row->name, "late");
      const auto params = codec_params(*g, *row->primary_codec_id).value();
      // A declared sample of 0 calibrates with one vector.
      const size_t used = std::max<uint64_t>(declared, 1);
      const std::vector<std::vector<float>> first(values.begin(), values.begin() + used);
      auto expected = calibrate_qam_params(kLateDim, 5, 6, first, true);
      ASSERT_TRUE(expected.ok());
      // The stored params must encode byte for byte as a direct calibration over the same leading
      // vectors.
      EXPECT_EQ(params->encode().value(), CodecParams(*expected).encode().value());
    }
    // Each key lists its calibrated vector, then the commit's.
    const KeyIndex keys = file.keys_of(file.store());
    for (uint64_t i = 0; i < 3; ++i) {
      const KeyEntry* e = keys.lookup(file.docs(), enc(Key::u64(i)));
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(e->committed);
      ASSERT_EQ(e->vectors.size(), 2u);
      // The "emb" vector comes first because it went to the engine at the put. The "late" vector
      // was only staged at the commit.
      EXPECT_EQ(e->vectors[0].first, file.emb_space());
      EXPECT_EQ(e->vectors[1].first, space);
    }
    // The space is listed still, and a second batch goes to the engine.
    EXPECT_EQ(file.store().space("late"), (Space{"late", SpaceKind::vector(kLateDim)}));
    ASSERT_TRUE(w.put("docs", Key::u64(9), Record().vector("late", vec(30, kLateDim))).ok());
    EXPECT_TRUE(w.waiting().empty());
    // The space is calibrated now, so the new vector skips the waiting list and the engine's total
    // goes from 6 to 7.
    EXPECT_EQ(file.vectors().total, 7u);
  }
}

// A waiting vector keeps its space as its Store declared it at the put.
TEST(WriterCommit, AStagedSpaceTheCatalogLostIsStillWrittenWithItsRecord) {
  WriterFile file;
  OwnedWriter w = file.writer();
  // The vector waits on the planned "late" space. Erasing the space afterwards must not lose it.
  ASSERT_TRUE(w.put("docs", Key::u64(1), Record().vector("late", vec(1, kLateDim))).ok());
  {
    const std::shared_ptr<const StoreState> state = file.store().state();
    MutexLock lock(state->catalog->mutex);
    state->catalog->catalog.vector_spaces.erase("late");
  }
  Result<uint64_t> committed = w.commit();
  ASSERT_TRUE(committed.ok()) << committed.error().to_string();
  EXPECT_TRUE(w.waiting().empty());
  const KeyIndex keys = file.keys_of(file.store());
  const KeyEntry* entry = keys.lookup(file.docs(), enc(Key::u64(1)));
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->committed);
  EXPECT_EQ(entry->vectors.size(), 1u);
  // The commit wrote the vector under the space it had at the put, so one row is active.
  EXPECT_EQ(file.vectors().active, 1u);
}

TEST(WriterCommit, ALiveSpaceOfTheNameIsAdoptedOrRefused) {
  WriterFile file;
  // Another Store registered "late" since this one declared it.
  Store other = file.new_store();
  {
    // The other Store commits first and registers "late" in the engine before this Store does.
    OwnedWriter o = *other.try_writer();
    ASSERT_TRUE(o.put("docs", Key::u64(100), Record().vector("late", vec(1, kLateDim))).ok());
    ASSERT_TRUE(o.commit().ok());
  }
  const uint32_t registered = late_of(other).registered()->embedding_space_id;
  OwnedWriter w = file.writer();
  ASSERT_TRUE(w.put("docs", Key::u64(1), Record().vector("late", vec(2, kLateDim))).ok());
  ASSERT_TRUE(w.commit().ok());
  // This Store adopts the other's embedding space rather than registering a second one. The engine
  // then has two space rows, "emb" and "late".
  EXPECT_EQ(late_of(file.store()).registered()->embedding_space_id, registered);
  {
    EngineReadGuard g = file.engine().read().value();
    g->engine_lock.assert_held_shared();
    EXPECT_EQ(embedding_space_rows(*g).size(), 2u);
  }
  // A space of the name with another dim cannot be adopted.
  {
    const std::shared_ptr<const StoreState> state = file.store().state();
    MutexLock lock(state->catalog->mutex);
    VectorSpaceEntry& emb = state->catalog->catalog.vector_spaces.find("emb")->second;
    // "emb" now looks planned with the L2 metric. The space registered under that name does not
    // match, so the commit must refuse rather than adopt.
    emb.state = VectorSpaceEntry::Planned{Codec::qam(), 10};
    emb.metric = Metric::L2;
  }
  ASSERT_TRUE(w.put("docs", Key::u64(2), Record().vector("emb", vec(3, kEmbDim))).ok());
  EXPECT_EQ(w.commit().error(), Error::format("commit: vector space 'emb' is registered with another dim or metric"));
  // The refused vector stays waiting and can be retried.
  EXPECT_EQ(w.waiting().size(), 1u);
}

TEST(WriterCommit, ClosingTheWriterLeavesItsPlannedVectorsToTheNextCommit) {
  WriterFile file;
  {
    OwnedWriter w = file.writer();
    ASSERT_TRUE(w.put("docs", Key::str("a"), Record().text("body", "kept").vector("late", vec(1, kLateDim))).ok());
    // Closing leaves the staged vector with the Store, not with the writer.
    w.close();
  }
  OwnedWriter w = file.writer();
  // The new writer lists nothing waiting, yet its commit writes the vector that the closed writer
  // left and registers "late".
  EXPECT_TRUE(w.waiting().empty());
  ASSERT_TRUE(w.commit().ok());
  EXPECT_TRUE(w.waiting().empty());
  EXPECT_EQ(file.vectors(), (RowCounts{1, 1}));
  EXPECT_EQ(file.live(file.docs()).size(), 1u);
  EXPECT_NE(late_of(file.store()).registered(), nullptr);
  const KeyIndex keys = file.keys_of(file.store());
  const KeyEntry* e = keys.lookup(file.docs(), enc(Key::str("a")));
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->committed);
  EXPECT_EQ(e->vectors.size(), 1u);
}

TEST(WriterCommit, AKeyPutAndDeletedBeforeTheCommitIsSkipped) {
  WriterFile file;
  OwnedWriter w = file.writer();
  ASSERT_TRUE(w.put("docs", Key::str("a"), Record().text("body", "x")).ok());
  ASSERT_TRUE(w.delete_key("docs", Key::str("a")).value());
  // The put and the delete leave one pending entry. The commit clears it and writes no key.
  EXPECT_EQ(file.keys_of(file.store()).pending.size(), 1u);
  ASSERT_TRUE(w.commit().ok());
  const KeyIndex keys = file.keys_of(file.store());
  EXPECT_TRUE(keys.pending.empty());
  EXPECT_EQ(keys.lookup(file.docs(), enc(Key::str("a"))), nullptr);
}

TEST(WriterCommit, AnotherWritersSlotAtCalibrationComesBackBusy) {
  WriterFile file;
  OwnedWriter w = file.writer();
  ASSERT_TRUE(w.put("docs", Key::u64(1), Record().vector("late", vec(1, kLateDim))).ok());
  OpenRegistry elsewhere;
  auto second = open_store_file(file.path(), elsewhere);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  // A second engine from another registry holds the file's writer slot, so this engine cannot get
  // it.
  auto held = WriterSlotHold::acquire((*second)->engine());
  ASSERT_TRUE(held.ok());
  {
    EngineWriteGuard g = file.engine().write().value();
    // The no-op sleep lets the slot's retry loop reach its attempt limit without real waiting.
    g->writer_slot.sleep_micros = [](uint64_t) {};
  }
  // The commit fails Busy, the vector stays waiting and "late" stays planned.
  EXPECT_EQ(w.commit().error(), Error::busy("writer slot lock contended past max attempts"));
  EXPECT_EQ(w.waiting().size(), 1u);
  EXPECT_NE(late_of(file.store()).planned(), nullptr);
  ASSERT_TRUE(held->release().ok());
  // Once the hold is released, the same commit succeeds and writes the one vector.
  ASSERT_TRUE(w.commit().ok());
  EXPECT_TRUE(w.waiting().empty());
  EXPECT_EQ(file.vectors(), (RowCounts{1, 1}));
}

TEST(WriterCommit, AnotherProcessesCommitIsBusyAndARetryAfterReopeningSucceeds) {
  WriterFile file;
  OwnedWriter w = file.writer();
  ASSERT_TRUE(w.put("docs", Key::u64(1), Record().text("body", "mine")).ok());
  {
    OpenRegistry elsewhere;
    // A separate registry gives a separate engine on the same file. Its commit changes the file
    // under this writer's engine.
    auto second = open_store_file(file.path(), elsewhere);
    ASSERT_TRUE(second.ok());
    EngineWriteGuard g = (*second)->write().value();
    g->engine_lock.assert_held();
    ASSERT_TRUE(create_collection(*g, "theirs").ok());
    ASSERT_TRUE(commit_and_refresh(*g).ok());
  }
  EXPECT_EQ(w.commit().error(),
            Error::busy("commit: the store file was changed by another writer since it was opened; reopen the store"));
  // The refused commit leaves the key uncommitted in this Store's index.
  EXPECT_FALSE(file.keys_of(file.store()).lookup(file.docs(), enc(Key::u64(1)))->committed);

  OpenRegistry fresh;
  // A fresh registry opens a new engine that reads the changed file, so a commit through it
  // succeeds.
  auto reopened = open_store_file(file.path(), fresh);
  ASSERT_TRUE(reopened.ok());
  auto store = Store::from_engine(*reopened, Durability::Buffered, true);
  ASSERT_TRUE(store.ok());
  file.declare(*store);
  OwnedWriter again = *store->try_writer();
  ASSERT_TRUE(again.put("docs", Key::u64(1), Record().text("body", "mine")).ok());
  ASSERT_TRUE(again.commit().ok());
  const KeyIndex keys = file.keys_of(*store);
  EXPECT_TRUE(keys.lookup(file.docs(), enc(Key::u64(1)))->committed);
}

}  // namespace
}  // namespace zorbet::db
