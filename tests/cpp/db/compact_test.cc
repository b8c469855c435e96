// Compaction of a Store: the cases where nothing is done, what a copy keeps
// and renumbers, the refusals that leave the store as it was, the work
// path, stores in the legacy frame form, and the handles that outlive the
// file they were opened on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/compact.h"
#include "db/compact_fixture.h"
#include "db/compact_work_file.h"
#include "db/schema_store.h"
#include "db/store.h"
#include "file/engine/api.h"
#include "support/frame_store.h"
#include "support/legacy_keyed_store.h"
#include "support/store_fixture.h"
#include "testkit/test_commit.h"

namespace zorbet::db {
namespace {

using test::CompactFile;
using test::exists;

constexpr const char* kReplaced = "store file was replaced by compaction; open it again";

uint64_t next_generation(CompactFile& file) {
  uint64_t generation = 0;
  EXPECT_TRUE(file.write(
                      [&](OwnedWriter& w) -> Status {
                        ZORBET_TRY(CompactFile::put(w, Key::str("generation probe"), 999));
                        ZORBET_ASSIGN_OR_RETURN(generation, w.commit());
                        return ok_status();
                      },
                      false)
                  .ok());
  return generation;
}

TEST(CompactWorkPath, ReplacesTheNamesExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.zbs", "a.zorbet.compacting"},
      {"notes", "notes.zorbet.compacting"},
      {".notes", ".notes.zorbet.compacting"},
      {"d.d/x", "d.d/x.zorbet.compacting"},
      {"a.b.c", "a.b.zorbet.compacting"},
      {"/data/notes.zbs", "/data/notes.zorbet.compacting"},
      {"/data/.notes", "/data/.notes.zorbet.compacting"},
  };
  for (const auto& [store, work] : cases) EXPECT_EQ(compaction_work_path(store), work) << store;
}

// Stores in which every row is Active are left alone: no work file, the
// same bytes, the counts of before as after.
TEST(Compact, NothingTombstonedIsNotCompacted) {
  struct Case {
    const char* name;
    std::function<void(CompactFile&)> make;
  };
  const std::vector<Case> cases = {
      {"empty store", [](CompactFile&) {}},
      {"declared, never committed", [](CompactFile& f) { f.declare(); }},
      {"committed records",
       [](CompactFile& f) {
         f.declare();
         f.fill(5);
       }},
      {"right after a compaction",
       [](CompactFile& f) {
         f.declare();
         f.fill(5);
         ASSERT_TRUE(
             f.write([](OwnedWriter& w) -> Status { return test::as_status(w.delete_key("docs", Key::u64(1))); }).ok());
         auto first = f.store().compact(false);
         ASSERT_TRUE(first.ok()) << first.error().to_string();
         ASSERT_TRUE(first->compacted);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactFile file;
    c.make(file);
    if (HasFatalFailure()) return;
    const Bytes before = zorbet::test::read_file(file.path());
    const auto state = file.store().state();
    auto report = file.store().compact(false);
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    EXPECT_FALSE(report->compacted);
    EXPECT_EQ(report->frames_before, report->frames_after);
    EXPECT_EQ(report->vectors_before, report->vectors_after);
    EXPECT_EQ(report->bytes_before, before.size());
    EXPECT_EQ(report->bytes_after, report->bytes_before);
    EXPECT_EQ(zorbet::test::read_file(file.path()), before);
    EXPECT_FALSE(exists(compaction_work_path(file.path())));
    EXPECT_EQ(file.store().state(), state);
  }
}

// A collection re-declared with one more field tombstones its previous
// schema document: the counts leave schema documents out, the test of
// whether to compact does not.
TEST(Compact, AReplacedSchemaDocumentAloneIsCompacted) {
  CompactFile file;
  file.declare("docs", Schema().text("body", Text::english()));
  file.declare("docs", Schema().text("body", Text::english()).vector("emb", Vector::with_dim(test::kDim)));
  ASSERT_TRUE(file.write([](OwnedWriter&) -> Status { return ok_status(); }).ok());
  auto report = file.store().compact(false);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(report->compacted);
  EXPECT_EQ(report->frames_before, 0u);
  EXPECT_EQ(report->frames_after, 0u);
  EXPECT_EQ(file.rows().first.total, file.rows().first.active);
  ASSERT_EQ(file.frames().size(), 1u);
}

TEST(Compact, AWriterOfTheStoreMakesItBusyUntilClosed) {
  CompactFile file;
  file.declare();
  file.fill(3);
  ASSERT_TRUE(
      file.write([](OwnedWriter& w) -> Status { return test::as_status(w.delete_key("docs", Key::u64(0))); }).ok());
  std::optional<OwnedWriter> w = file.store().try_writer();
  ASSERT_TRUE(w.has_value());
  auto busy = file.store().compact(false);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(busy.error().message(), "compact: a writer or another compaction is active; release it first");
  w->close();
  auto done = file.store().compact(false);
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_TRUE(done->compacted);
}

// What a compaction keeps: every key finds its text, creation time and
// vectors; a child whose parent was replaced loses the parent; collection
// ids are dense in the old order; update times are the copy's; the counts;
// the next commit is generation 3; the default contract; Buffered.
TEST(Compact, KeepsTheLiveRecordsAndRenumbers) {
  CompactFile file("s.zbs", Durability::FullSync);
  file.declare("first");
  file.declare("docs");
  file.declare("unused", Schema().text("t", Text::english()));
  ASSERT_TRUE(file.write([](OwnedWriter& w) -> Status {
                    for (uint64_t i = 0; i < 6; ++i) ZORBET_TRY(CompactFile::put(w, Key::u64(i), i));
                    ZORBET_TRY(CompactFile::put(w, Key::str("parent"), 10));
                    ZORBET_TRY(CompactFile::put(w, Key::str("kept child"), 11, Key::str("parent")));
                    ZORBET_TRY(CompactFile::put(w, Key::str("old parent"), 12));
                    ZORBET_TRY(CompactFile::put(w, Key::str("orphan"), 13, Key::str("old parent")));
                    ZORBET_TRY(CompactFile::put(w, Key::bytes({1, 2, 3}), 14, std::nullopt, "first"));
                    return ok_status();
                  })
                  .ok());
  ASSERT_TRUE(file.write([](OwnedWriter& w) -> Status {
                    ZORBET_TRY(w.delete_key("docs", Key::u64(2)));
                    ZORBET_TRY(CompactFile::put(w, Key::u64(3), 33));
                    return CompactFile::put(w, Key::str("old parent"), 15);
                  })
                  .ok());
  const auto records = file.records();
  const auto first_records = file.records("first");
  auto frames = file.frames();
  const auto vectors = file.vector_records();
  const auto [frame_rows, vector_rows] = file.rows();
  const auto old_state = file.store().state();
  const int64_t start = static_cast<int64_t>(::time(nullptr));

  auto report = file.store().compact(false);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(report->compacted);
  EXPECT_EQ(report->frames_before, 13u);
  EXPECT_EQ(report->frames_after, 10u);
  EXPECT_EQ(report->vectors_before, 13u);
  EXPECT_EQ(report->vectors_after, 10u);
  EXPECT_LT(report->bytes_after, report->bytes_before);
  struct stat st {};
  ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
  EXPECT_EQ(report->bytes_after, static_cast<uint64_t>(st.st_size));
  EXPECT_NE(file.store().state(), old_state);
  EXPECT_FALSE(exists(compaction_work_path(file.path())));

  EXPECT_EQ(file.records(), records);
  EXPECT_EQ(file.records("first"), first_records);
  EXPECT_EQ(file.vector_records(), vectors);
  // The orphan's parent frame was tombstoned and not copied.
  auto orphan = frames.find({"docs", Key::str("orphan").encode()});
  ASSERT_NE(orphan, frames.end());
  ASSERT_TRUE(orphan->second.parent_key.has_value());
  orphan->second.parent_key.reset();
  EXPECT_EQ(file.frames(), frames);
  const auto kept_child = std::make_pair(std::string("docs"), Key::str("kept child").encode());
  EXPECT_EQ(frames[kept_child].parent_key, Key::str("parent").encode());
  const auto [frames_after, vectors_after] = file.rows();
  EXPECT_EQ(frames_after.total, frames_after.active);
  EXPECT_EQ(frames_after.active, frame_rows.active);
  EXPECT_EQ(vectors_after.total, vectors_after.active);
  EXPECT_EQ(vectors_after.active, vector_rows.active);

  // Collection ids dense from 1 in the old order.
  const auto ids = file.collection_ids();
  ASSERT_EQ(ids.size(), 4u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i].second, i + 1);
  EXPECT_EQ(ids[0].first, "first");
  EXPECT_EQ(ids[1].first, kSchemaCollection);
  EXPECT_EQ(ids[2].first, "docs");

  {
    EngineReadGuard g = file.engine().read().value();
    const FileEngine& e = *g;
    e.engine_lock.assert_held_shared();
    EXPECT_EQ(durability(e), Durability::Buffered);
    EXPECT_EQ(e.generation(), 2u);
    EXPECT_TRUE(for_each_frame(e, [&](const FrameDesc& f) {
                  EXPECT_GE(f.updated_at, start);
                  return true;
                }).ok());
  }
  EXPECT_EQ(next_generation(file), 3u);
  // A reopen in another process state sees the same.
  OpenRegistry fresh;
  auto reopened = open_store_file(file.path(), fresh);
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  EXPECT_EQ(CompactFile::frames_of(**reopened).size(), file.frames().size());
}

// A vector row still Active while its frame is tombstoned (as a file written
// before delete_frame took a frame's vectors along may hold) is dropped; so
// is the frame.
TEST(Compact, DropsTheVectorsOfTombstonedFrames) {
  CompactFile file;
  file.declare();
  file.fill(4);
  {
    EngineWriteGuard g = file.engine().write().value();
    FileEngine& e = *g;
    e.engine_lock.assert_held();
    uint64_t victim = 0;
    ASSERT_TRUE(for_each_frame(
                    e,
                    [&](const FrameDesc& f) {
                      victim = f.frame_id;
                      return true;
                    },
                    true)
                    .ok());
    ASSERT_TRUE(delete_frame(e, victim).ok());
    // Such a file: the vector left Active.
    for (const VectorCatalogEntry& row : e.catalog.tables.vectors.rows()) {
      if (row.frame_id == victim) e.catalog.tables.vectors.find_mut(row.vector_id)->status = VectorStatus::Active;
    }
    ASSERT_TRUE(commit_and_refresh(e).ok());
  }
  ASSERT_EQ(file.rows().second.active, 4u);
  auto report = file.store().compact(false);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(report->compacted);
  EXPECT_EQ(file.rows().second, (RowCounts{3, 3}));
}

// Vectors staged and never committed (a writer closed before its commit)
// make compaction fail with read_vector's error; the store is unchanged.
TEST(Compact, StagedVectorsFailItAndChangeNothing) {
  CompactFile file;
  file.declare();
  file.fill(3);
  ASSERT_TRUE(file.write([](OwnedWriter& w) -> Status { return CompactFile::put(w, Key::u64(1), 50); }, false).ok());
  const Bytes before = zorbet::test::read_file(file.path());
  const auto state = file.store().state();
  auto report = file.store().compact(false);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), ErrorKind::Format);
  EXPECT_NE(report.error().message().find("not yet committed"), std::string::npos) << report.error().message();
  EXPECT_EQ(zorbet::test::read_file(file.path()), before);
  EXPECT_EQ(file.store().state(), state);
  // The store still writes and commits.
  EXPECT_TRUE(file.write([](OwnedWriter& w) -> Status { return CompactFile::put(w, Key::u64(7), 7); }).ok());
  auto again = file.store().compact(false);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_TRUE(again->compacted);
}

// Frames whose payload is still pending (a declared collection's schema
// document, a record put without a commit) are copied with their payload
// and key.
TEST(Compact, CopiesFramesStillPending) {
  CompactFile file;
  file.declare("docs", Schema().text("body", Text::english()));
  ASSERT_TRUE(file.write([](OwnedWriter& w) -> Status {
                    Record r;
                    r.text("body", "first words");
                    ZORBET_TRY(w.put("docs", Key::str("a"), r));
                    return w.put("docs", Key::str("a"), r);
                  })
                  .ok());
  file.declare("later", Schema().text("body", Text::english()));
  ASSERT_TRUE(file.write(
                      [](OwnedWriter& w) -> Status {
                        Record r;
                        r.text("body", "staged words");
                        return w.put("later", Key::str("b"), r);
                      },
                      false)
                  .ok());
  const auto frames = file.frames();
  ASSERT_EQ(frames.size(), 4u);
  auto report = file.store().compact(false);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  ASSERT_TRUE(report->compacted);
  EXPECT_EQ(file.frames(), frames);
  auto got = file.store().reader().get("later", Key::str("b"));
  ASSERT_TRUE(got.ok() && got->has_value()) << (got.ok() ? "none" : got.error().to_string());
  EXPECT_EQ((*got)->text, "staged words");
}

// A source made with another contract compacts into the default one; a
// space the default contract refuses fails it with the registration's
// error and the store stays as it was.
TEST(Compact, TheCopyHasTheDefaultContract) {
  CreateOptions wide = zorbet::test::buffered_create(8192);
  {
    CompactFile file("s.zbs", Durability::Buffered, wide);
    file.declare();
    file.fill(3);
    ASSERT_TRUE(
        file.write([](OwnedWriter& w) -> Status { return test::as_status(w.delete_key("docs", Key::u64(0))); }).ok());
    ASSERT_TRUE(file.store().compact(false).ok());
    EngineReadGuard g = file.engine().read().value();
    g->engine_lock.assert_held_shared();
    EXPECT_EQ(contract_max_dim(*g), 4096u);
  }
  CompactFile file("s.zbs", Durability::Buffered, wide);
  file.declare("big", Schema().vector("v", Vector::with_dim(4160).calibrate(Calibrate::automatic(2))));
  ASSERT_TRUE(file.write([](OwnedWriter& w) -> Status {
                    for (uint64_t i = 0; i < 3; ++i) {
                      const std::vector<float> v = zorbet::test::seeded_vectors(i, 1, 4160)[0];
                      Record r;
                      r.vector("v", v);
                      ZORBET_TRY(w.put("big", Key::u64(i), r));
                    }
                    return ok_status();
                  })
                  .ok());
  ASSERT_TRUE(
      file.write([](OwnedWriter& w) -> Status { return test::as_status(w.delete_key("big", Key::u64(0))); }).ok());
  const Bytes before = zorbet::test::read_file(file.path());
  auto report = file.store().compact(false);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().message(), "register_embedding_space: dimension 4160 exceeds contract.max_dim 4096");
  EXPECT_EQ(zorbet::test::read_file(file.path()), before);
}

// A leftover work file of a failed compaction is removed, also for a store
// path without an extension.
TEST(Compact, RemovesAStaleWorkFile) {
  CompactFile file("notes");
  file.declare();
  file.fill(3);
  ASSERT_TRUE(
      file.write([](OwnedWriter& w) -> Status { return test::as_status(w.delete_key("docs", Key::u64(0))); }).ok());
  const std::string work = file.dir_path("notes.zorbet.compacting");
  zorbet::test::write_file(work, Bytes(100, 7));
  auto report = file.store().compact(false);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(report->compacted);
  EXPECT_FALSE(exists(work));
  EXPECT_EQ(file.records().size(), 2u);
}

// A work file another compaction holds is never unlinked: Busy.
TEST(Compact, ALockedWorkFileIsBusy) {
  CompactFile file;
  file.declare();
  file.fill(3);
  ASSERT_TRUE(
      file.write([](OwnedWriter& w) -> Status { return test::as_status(w.delete_key("docs", Key::u64(0))); }).ok());
  const std::string work = compaction_work_path(file.path());
  zorbet::test::write_file(work, Bytes(10, 1));
  auto held = WorkFileLock::take(work);
  ASSERT_TRUE(held.ok()) << held.error().to_string();
  auto report = file.store().compact(false);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(report.error().message(), "compact: another compaction is using the work file");
  EXPECT_EQ(zorbet::test::read_file(work), Bytes(10, 1));
}

// Another Store of the file in this process keeps the replaced engine: it
// reads on, and its changes and commits are refused; a reopen sees the new
// file.
TEST(Compact, AnotherStoreOfTheProcessIsRefusedItsWrites) {
  CompactFile file;
  file.declare();
  file.fill(4);
  Store other = file.open();
  ASSERT_TRUE(
      file.write([](OwnedWriter& w) -> Status { return test::as_status(w.delete_key("docs", Key::u64(0))); }).ok());
  std::optional<OwnedWriter> ow = other.try_writer();
  ASSERT_TRUE(ow.has_value());
  Record staged;
  staged.text("body", "staged through the other store");
  ASSERT_TRUE(ow->put("docs", Key::u64(9), staged).ok());
  ow->close();  // staged without a commit: the compaction copies it

  auto compacted = file.store().compact(false);
  ASSERT_TRUE(compacted.ok()) << compacted.error().to_string();
  ow = other.try_writer();
  ASSERT_TRUE(ow.has_value());
  Status put = CompactFile::put(*ow, Key::u64(10), 10);
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(put.error().message(), kReplaced);
  auto committed = ow->commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().message(), kReplaced);
  ow->close();
  auto read = other.reader().get("docs", Key::u64(1));
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_TRUE(read->has_value());
  auto compact_other = other.compact(false);
  ASSERT_FALSE(compact_other.ok());
  EXPECT_EQ(compact_other.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(compact_other.error().message(), kReplaced);

  Store fresh = file.open();
  auto keys = fresh.reader().keys("docs");
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->size(), 4u);  // 1, 2, 3 and the staged 9
}

// The engine must still speak for the file: another description committed
// since it was opened, or the path names another file: Busy both, and
// nothing is written.
TEST(Compact, RefusesAnEngineThatNoLongerSpeaksForTheFile) {
  {
    CompactFile file;
    file.declare();
    file.fill(3);
    ASSERT_TRUE(
        file.write([](OwnedWriter& w) -> Status { return test::as_status(w.delete_key("docs", Key::u64(0))); }).ok());
    OpenRegistry elsewhere;
    auto engine = open_store_file(file.path(), elsewhere);
    ASSERT_TRUE(engine.ok());
    auto second = Store::from_engine(*engine, Durability::Buffered, true);
    ASSERT_TRUE(second.ok());
    std::optional<OwnedWriter> w = second->try_writer();
    ASSERT_TRUE(CompactFile::put(*w, Key::u64(5), 5).ok());
    ASSERT_TRUE(w->commit().ok());
    w->close();
    const Bytes before = zorbet::test::read_file(file.path());
    auto report = file.store().compact(false);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().kind(), ErrorKind::Busy);
    EXPECT_EQ(report.error().message(),
              "compact: the store file was changed by another writer since it was opened; reopen the store");
    EXPECT_EQ(zorbet::test::read_file(file.path()), before);
    EXPECT_FALSE(exists(compaction_work_path(file.path())));
  }
  CompactFile file;
  file.declare();
  file.fill(3);
  ASSERT_TRUE(
      file.write([](OwnedWriter& w) -> Status { return test::as_status(w.delete_key("docs", Key::u64(0))); }).ok());
  const Bytes image = zorbet::test::read_file(file.path());
  ASSERT_EQ(::unlink(file.path().c_str()), 0);
  zorbet::test::write_file(file.path(), image);
  auto report = file.store().compact(false);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(report.error().message(), "compact: the store file was removed or replaced since it was opened");
  EXPECT_EQ(zorbet::test::read_file(file.path()), image);
}

// A store whose frame catalog is in the legacy record form compacts into
// the current form: afterwards puts and deletes work and every record reads
// back.
TEST(Compact, ALegacyFrameCatalogCompactsIntoTheCurrentForm) {
  zorbet::test::ScratchDir dir;
  const std::string path = dir.path("legacy.zbs");
  zorbet::test::create_store(path);
  const std::vector<Bytes> keys = {Key::str("first").encode(), Key::u64(2).encode(), Key::bytes({3}).encode(),
                                   Key::str("fourth").encode()};
  auto written = zorbet::test::write_legacy_keyed_store(
      path, zorbet::test::two_collections(), keys, [](uint64_t) { return 1u; }, 2);
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  const std::vector<Bytes>& payloads = *written;

  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto store = Store::from_engine(*opened, Durability::Buffered, true);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  opened->reset();
  auto report = store->compact(false);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(report->compacted);
  EXPECT_EQ(report->frames_before, 4u);
  EXPECT_EQ(report->frames_after, 3u);

  ASSERT_TRUE(store->collection("a", Schema().text("body", Text::with_lang(Lang::Raw))).ok());
  Reader reader = store->reader();
  for (uint64_t i : {0u, 1u, 3u}) {
    auto got = reader.get("a", *Key::decode(keys[i]));
    ASSERT_TRUE(got.ok() && got->has_value()) << i;
    EXPECT_EQ((*got)->text, std::string(payloads[i].begin(), payloads[i].end()));
  }
  std::optional<OwnedWriter> w = store->try_writer();
  ASSERT_TRUE(w.has_value());
  Record r;
  r.text("body", "a new record");
  ASSERT_TRUE(w->put("a", Key::str("new"), r).ok());
  auto deleted = w->delete_key("a", Key::str("first"));
  ASSERT_TRUE(deleted.ok()) << deleted.error().to_string();
  EXPECT_TRUE(*deleted);
  ASSERT_TRUE(w->commit().ok());
  w->close();
  auto listed = reader.keys("a");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 3u);
}

}  // namespace
}  // namespace zorbet::db
