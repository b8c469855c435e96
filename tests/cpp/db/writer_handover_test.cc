// A writer's vectors of spaces not calibrated yet wait with its file from
// the put on, beside the frames and texts it staged there; every commit of
// the file, by a writer of the same Store or of another Store of it, open
// or ended, writes every record whole:
//   - the table: (closed, dropped) x (next commit by the same Store, by
//     another Store) x (the space calibrated already, not yet): after a
//     reopen each record has its text and exactly the vectors it was put
//     with, as the codec reconstructs them;
//   - a bare commit of another Store takes them, and the Store that put them
//     learns their ids (its key can be replaced at once);
//   - a key deleted or put again before that commit keeps no stale vector;
//   - one calibration serves the vectors of several writers;
//   - a put of a space another Store declared otherwise is refused; a
//     record whose Store's catalog lost its space is still written whole;
//   - writers ending on one thread while another Store's writers commit on
//     another leave every record whole in every committed snapshot;
//   - compaction refuses while vectors wait, and copies them once
//     committed;
//   - a commit that takes them fails at each system call in turn: the retry
//     (or, when the engine refuses writes, a reopen) shows every record
//     whole or absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/file_key_map.h"
#include "db/writer_fixture.h"
#include "file/engine/mutator_guard.h"
#include "support/fault_layer.h"

namespace zorbet::db {
namespace {

using test::kEmbDim;
using test::kLateDim;
using test::vec;
using test::WriterFile;
using zorbet::test::Call;
using zorbet::test::CallSet;
using zorbet::test::FaultLayer;

// One record as put: its text and its vectors by space ("emb" is
// calibrated from the start, "late" is planned).
struct Put {
  std::string text;
  std::map<std::string, std::vector<float>> vectors;
};

// Key -> record, for the keys of "docs".
using Puts = std::map<Bytes, Put>;

Record record_of(const Put& p) {
  Record r;
  r.text("body", p.text);
  for (const auto& [space, values] : p.vectors) r.vector(space, values);
  return r;
}

Put put_of(uint64_t seed, bool late = true) {
  Put p{"record " + std::to_string(seed), {{"emb", vec(seed, kEmbDim)}}};
  if (late) p.vectors["late"] = vec(1000 + seed, kLateDim);
  return p;
}

// A record whose one vector is of "late": while it waits, its key can be
// deleted or put again (a staged vector of "emb" would refuse both until
// the commit).
Put late_only(uint64_t seed) { return Put{"record " + std::to_string(seed), {{"late", vec(1000 + seed, kLateDim)}}}; }

void put(OwnedWriter& w, Puts& puts, const std::string& key, const Put& p) {
  ASSERT_TRUE(w.put("docs", Key::str(key), record_of(p)).ok());
  puts[Key::str(key).encode()] = p;
}

// What a reopen finds of a record: its text and its vectors decoded, by
// space name.
struct Found {
  std::string text;
  std::map<std::string, std::vector<std::vector<float>>> vectors;
};

struct Reopened {
  std::map<Bytes, Found> records;
  std::map<std::string, int> spaces;
};

std::optional<Reopened> reopen(const std::string& path, uint32_t docs_collection) {
  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  if (!opened.ok()) {
    ADD_FAILURE() << "reopen: " << opened.error().to_string();
    return std::nullopt;
  }
  EngineReadGuard g = (*opened)->read().value();
  const FileEngine& e = *g;
  e.engine_lock.assert_held_shared();
  KeyIndex keys;
  Status rebuilt = keys.rebuild(e);
  if (!rebuilt.ok()) {
    ADD_FAILURE() << "rebuild: " << rebuilt.error().to_string();
    return std::nullopt;
  }
  Reopened out;
  for (const EmbeddingSpaceDesc& s : embedding_space_rows(e)) ++out.spaces[s.name];
  auto docs = keys.by_collection.find(docs_collection);
  if (docs == keys.by_collection.end()) return out;
  for (const auto& [key, entry] : docs->second) {
    Found found;
    Bytes payload = frame_payload(e, entry.frame).value();
    found.text.assign(payload.begin(), payload.end());
    for (const auto& [space, vector] : entry.vectors) {
      ReadVectorResult read = read_vector(e, vector, true).value();
      found.vectors[embedding_space_row(e, space)->name].push_back(std::move(read).expect_f32().value());
    }
    out.records[Bytes(key.begin(), key.end())] = std::move(found);
  }
  return out;
}

std::optional<Reopened> reopen(WriterFile& file) { return reopen(file.path(), file.docs()); }

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  if (a.size() != b.size()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return dot / std::sqrt(na * nb);
}

// Every record of `puts` that the reopen shows holds its text and one
// reconstruction of each vector it was put with, nearer to that vector than
// to any other record's; none is shown that was not put. `absent` lists the
// keys that may be missing, whole.
void expect_whole(const Reopened& seen, const Puts& puts, const std::vector<Bytes>& absent = {}) {
  for (const auto& [key, found] : seen.records) {
    auto p = puts.find(key);
    ASSERT_NE(p, puts.end()) << "a record nobody put";
    EXPECT_EQ(found.text, p->second.text);
    ASSERT_EQ(found.vectors.size(), p->second.vectors.size()) << p->second.text;
    for (const auto& [space, values] : p->second.vectors) {
      auto got = found.vectors.find(space);
      ASSERT_NE(got, found.vectors.end()) << p->second.text << " lacks its " << space << " vector";
      ASSERT_EQ(got->second.size(), 1u);
      const double own = cosine(got->second[0], values);
      EXPECT_GT(own, 0.9) << p->second.text << " " << space;
      for (const auto& [other_key, other] : puts) {
        if (other_key == key || !other.vectors.contains(space)) continue;
        if (other.vectors.at(space).size() != values.size()) continue;
        EXPECT_GT(own, cosine(got->second[0], other.vectors.at(space))) << p->second.text << " " << space;
      }
    }
  }
  for (const auto& [key, p] : puts) {
    if (seen.records.contains(key)) continue;
    EXPECT_NE(std::find(absent.begin(), absent.end(), key), absent.end()) << p.text << " is missing";
  }
}

enum class End { Closed, Dropped };
enum class Next { SameStore, OtherStore };
enum class Late { Calibrated, Planned };

struct Case {
  End end;
  Next next;
  Late late;
};

std::string name_of(const Case& c) {
  return std::string(c.end == End::Closed ? "closed" : "dropped") + "/" +
         (c.next == Next::SameStore ? "same store" : "other store") + "/" +
         (c.late == Late::Calibrated ? "calibrated" : "planned");
}

TEST(WriterHandover, EveryRecordOfAnEndedWriterIsCommittedWhole) {
  for (End end : {End::Closed, End::Dropped}) {
    for (Next next : {Next::SameStore, Next::OtherStore}) {
      for (Late late : {Late::Calibrated, Late::Planned}) {
        const Case c{end, next, late};
        SCOPED_TRACE(name_of(c));
        WriterFile file;
        Store other = file.new_store();
        Puts puts;
        if (late == Late::Calibrated) {
          // Another Store calibrates "late", for the file: the first
          // Store's puts stage its vectors at once.
          OwnedWriter seed = *other.try_writer();
          put(seed, puts, "seed", put_of(90));
          ASSERT_TRUE(seed.commit().ok());
        }
        {
          OwnedWriter w = file.writer();
          for (uint64_t i = 0; i < 3; ++i) put(w, puts, "k" + std::to_string(i), put_of(i));
          EXPECT_EQ(w.waiting().size(), late == Late::Calibrated ? 0u : 3u);
          if (end == End::Closed) w.close();
        }
        Store& committer = next == Next::SameStore ? file.store() : other;
        OwnedWriter w2 = *committer.try_writer();
        put(w2, puts, "n", put_of(50));
        ASSERT_TRUE(w2.commit().ok());
        EXPECT_TRUE(w2.waiting().empty());
        if (HasFatalFailure()) return;

        std::optional<Reopened> seen = reopen(file);
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->records.size(), puts.size());
        expect_whole(*seen, puts);
        EXPECT_EQ(seen->spaces, (std::map<std::string, int>{{"emb", 1}, {"late", 1}}));
      }
    }
  }
}

TEST(WriterHandover, ABareCommitOfAnotherStoreTakesThemAndTheirStoreLearnsTheIds) {
  WriterFile file;
  Store other = file.new_store();
  Puts puts;
  {
    OwnedWriter w = file.writer();
    put(w, puts, "a", put_of(1));
  }
  OwnedWriter b = *other.try_writer();
  ASSERT_TRUE(b.commit().ok());

  // The first Store's entry lists both vectors and is committed, so the key
  // can be replaced at once, its old vectors tombstoned.
  const KeyIndex keys = file.keys_of(file.store());
  const KeyEntry* entry = keys.lookup(file.docs(), Key::str("a").encode());
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->committed);
  EXPECT_EQ(entry->vectors.size(), 2u);
  OwnedWriter w = file.writer();
  put(w, puts, "a", put_of(2));
  ASSERT_TRUE(w.commit().ok());
  EXPECT_EQ(file.vectors(), (RowCounts{4, 2}));
  std::optional<Reopened> seen = reopen(file);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->records.size(), 1u);
  expect_whole(*seen, puts);
}

TEST(WriterHandover, AKeyDeletedOrPutAgainBeforeTheCommitKeepsNoStaleVector) {
  WriterFile file;
  Puts puts;
  {
    OwnedWriter w = file.writer();
    put(w, puts, "gone", late_only(1));
    put(w, puts, "again", late_only(2));
    put(w, puts, "kept", late_only(3));
  }
  OwnedWriter w = file.writer();
  Result<bool> deleted = w.delete_key("docs", Key::str("gone"));
  ASSERT_TRUE(deleted.ok()) << deleted.error().to_string();
  EXPECT_TRUE(*deleted);
  puts.erase(Key::str("gone").encode());
  // The new record of "again" has no vector of "late": the old one must not
  // come back with it.
  put(w, puts, "again", put_of(4, false));
  ASSERT_TRUE(w.commit().ok());
  EXPECT_EQ(file.vectors().active, 2u);
  std::optional<Reopened> seen = reopen(file);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->records.size(), 2u);
  expect_whole(*seen, puts);
}

TEST(WriterHandover, OneCalibrationServesTheVectorsOfSeveralWriters) {
  WriterFile file;
  file.late_sample = 4;
  Store other = file.new_store();
  Puts puts;
  {
    OwnedWriter w = file.writer();
    put(w, puts, "a0", put_of(1));
    put(w, puts, "a1", put_of(2));
  }
  {
    OwnedWriter w = *other.try_writer();
    put(w, puts, "b0", put_of(3));
  }
  OwnedWriter w = file.writer();
  put(w, puts, "c0", put_of(4));
  put(w, puts, "c1", put_of(5));
  ASSERT_TRUE(w.commit().ok());
  std::optional<Reopened> seen = reopen(file);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->spaces, (std::map<std::string, int>{{"emb", 1}, {"late", 1}}));
  EXPECT_EQ(seen->records.size(), 5u);
  expect_whole(*seen, puts);
  // Both Stores now put "late" vectors straight into the engine.
  w.close();
  OwnedWriter again = file.writer();
  ASSERT_TRUE(again.put("docs", Key::str("d"), record_of(put_of(6))).ok());
  EXPECT_TRUE(again.waiting().empty());
  again.close();
  OwnedWriter b = *other.try_writer();
  ASSERT_TRUE(b.put("docs", Key::str("e"), record_of(put_of(7))).ok());
  EXPECT_TRUE(b.waiting().empty());
}

TEST(WriterHandover, APutOfASpaceAnotherStoreDeclaredOtherwiseIsRefused) {
  WriterFile file;
  Store other = file.new_store();
  constexpr uint32_t kOtherDim = 16;
  {
    const std::shared_ptr<const StoreState> state = other.state();
    MutexLock lock(state->catalog->mutex);
    DbCatalog& c = state->catalog->catalog;
    c.vector_spaces.insert_or_assign(
        "late", VectorSpaceEntry{VectorSpaceEntry::Planned{Codec::qam(), 1000}, kOtherDim, Metric::Cosine});
    for (FieldBinding& f : *c.collections.find("docs")->second.fields) {
      if (f.name == "late") f.dim = kOtherDim;
    }
  }
  Puts puts;
  {
    OwnedWriter b = *other.try_writer();
    put(b, puts, "narrow", Put{"narrow", {{"late", vec(1, kOtherDim)}}});
  }
  OwnedWriter w = file.writer();
  const RowCounts frames = file.frames();
  EXPECT_EQ(
      w.put("docs", Key::str("wide"), record_of(put_of(2))).error(),
      Error::format("put: vector space 'late' is declared with another dim or metric by another Store of this file"));
  EXPECT_EQ(file.frames(), frames);
  // The commit writes the other Store's record whole, in its space.
  Result<uint64_t> committed = w.commit();
  ASSERT_TRUE(committed.ok()) << committed.error().to_string();
  std::optional<Reopened> seen = reopen(file);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->records.size(), 1u);
  expect_whole(*seen, puts);
  // Calibrated so, the space refuses this Store's vectors at once.
  EXPECT_EQ(w.put("docs", Key::str("wide"), record_of(put_of(2))).error(),
            Error::format("put: vector space 'late' is registered in this file with another dim or metric"));
  EXPECT_EQ(file.frames().total, frames.total);
}

TEST(WriterHandover, ARecordWhoseStoreLostItsSpaceIsWrittenWhole) {
  WriterFile file;
  Store other = file.new_store();
  Puts puts;
  {
    OwnedWriter b = *other.try_writer();
    put(b, puts, "kept", late_only(1));
    put(b, puts, "plain", put_of(2, false));
    const std::shared_ptr<const StoreState> state = other.state();
    MutexLock lock(state->catalog->mutex);
    state->catalog->catalog.vector_spaces.erase("late");
  }
  OwnedWriter b = *other.try_writer();
  Result<uint64_t> committed = b.commit();
  ASSERT_TRUE(committed.ok()) << committed.error().to_string();
  EXPECT_TRUE(b.waiting().empty());
  std::optional<Reopened> seen = reopen(file);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->records.size(), 2u);
  expect_whole(*seen, puts);
}

TEST(WriterHandover, CompactionRefusesWhileVectorsWaitAndCopiesThemOnceCommitted) {
  WriterFile file;
  Puts puts;
  {
    OwnedWriter w = file.writer();
    put(w, puts, "old", put_of(1, false));
    ASSERT_TRUE(w.commit().ok());
    put(w, puts, "old", put_of(2, false));
    ASSERT_TRUE(w.commit().ok());
    put(w, puts, "held", late_only(3));
  }
  const Error busy = Error::busy(
      "compact: records staged in this file wait for the calibration of their vectors' space; commit() first");
  Result<CompactReport> refused = file.store().compact(false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), busy);
  // So while another Store's writer that put them is still open.
  {
    Store other = file.new_store();
    OwnedWriter b = *other.try_writer();
    put(b, puts, "open", late_only(4));
    refused = file.store().compact(false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), busy);
  }
  ASSERT_TRUE(file.writer().commit().ok());
  const std::shared_ptr<FileKeyMap> held = FileKeyMap::existing(file.engine());
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(held->holds_vectors());
  Result<CompactReport> report = file.store().compact(false);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(report->compacted);
  std::optional<Reopened> seen = reopen(file);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->records.size(), 3u);
  expect_whole(*seen, puts);
}

// A held vector whose record is gone does not hold compaction up.
TEST(WriterHandover, AHeldVectorOfADeletedKeyDoesNotCount) {
  WriterFile file;
  {
    OwnedWriter w = file.writer();
    ASSERT_TRUE(w.put("docs", Key::str("x"), record_of(late_only(1))).ok());
  }
  {
    OwnedWriter w = file.writer();
    Result<bool> deleted = w.delete_key("docs", Key::str("x"));
    ASSERT_TRUE(deleted.ok()) << deleted.error().to_string();
    EXPECT_TRUE(*deleted);
  }
  const std::shared_ptr<FileKeyMap> held = FileKeyMap::existing(file.engine());
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(held->holds_vectors());
  MutexLock gate(held->gate());
  EXPECT_TRUE(held->take_waiting().empty());
}

// One thread's writers of the first Store put records and end without a
// commit while another thread's writers of a second Store put and commit:
// each committed snapshot, read from a copy of the file taken right after
// the commit, holds every record of the second Store committed so far, and
// only whole records of the first.
TEST(TwoStores, HandOversAndCommitsFromTwoThreadsLeaveEveryRecordWhole) {
  WriterFile file;
  Store other = file.new_store();
  constexpr int kRounds = 20;
  Puts first_puts;
  Puts second_puts;
  std::vector<std::string> snapshots;
  std::thread ending([&] {
    for (int r = 0; r < kRounds; ++r) {
      std::optional<OwnedWriter> w;
      while (!w) w = file.store().try_writer();
      for (int i = 0; i < 3; ++i) put(*w, first_puts, "a" + std::to_string(r * 3 + i), late_only(r * 3 + i));
      if (r % 2 == 0) w->close();
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    OwnedWriter w = *other.try_writer();
    put(w, second_puts, "b" + std::to_string(r), late_only(500 + r));
    ASSERT_TRUE(w.commit().ok());
    // Only this thread commits: the header names this commit until the next.
    snapshots.push_back(file.path() + ".gen" + std::to_string(r));
    std::filesystem::copy_file(file.path(), snapshots.back());
  }
  ending.join();
  ASSERT_TRUE(other.try_writer()->commit().ok());
  Puts puts = first_puts;
  puts.insert(second_puts.begin(), second_puts.end());
  std::vector<Bytes> first_keys;
  for (const auto& [key, p] : first_puts) first_keys.push_back(key);
  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE("snapshot of commit " + std::to_string(r));
    std::optional<Reopened> seen = reopen(snapshots[r], file.docs());
    ASSERT_TRUE(seen.has_value());
    std::vector<Bytes> may_be_absent = first_keys;
    for (int later = r + 1; later < kRounds; ++later)
      may_be_absent.push_back(Key::str("b" + std::to_string(later)).encode());
    expect_whole(*seen, puts, may_be_absent);
  }
  std::optional<Reopened> seen = reopen(file);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->records.size(), puts.size());
  expect_whole(*seen, puts);
  EXPECT_EQ(seen->spaces, (std::map<std::string, int>{{"emb", 1}, {"late", 1}}));
}

const CallSet kFaultable{
    Call::Open,       Call::Close,  Call::Read,   Call::Write,           Call::Pread,     Call::Pwrite,
    Call::Lseek,      Call::Fstat,  Call::Fsync,  Call::FsyncDir,        Call::Ftruncate, Call::FcntlLock,
    Call::DupCloexec, Call::Unlink, Call::Rename, Call::RenameNoReplace, Call::Link};

// Three records handed over by a dropped writer of the first Store, then
// the committing writer of `committer` with a record of its own.
OwnedWriter stage_handover(WriterFile& file, Store& committer, Puts& puts) {
  {
    OwnedWriter first = file.writer();
    for (uint64_t i = 0; i < 3; ++i) put(first, puts, "k" + std::to_string(i), put_of(i));
  }
  OwnedWriter w = *committer.try_writer();
  put(w, puts, "n", put_of(9));
  return w;
}

uint64_t calls_of_a_handover_commit(Next next) {
  WriterFile file("/dev/shm");
  Store other = file.new_store();
  Puts puts;
  OwnedWriter w = stage_handover(file, next == Next::SameStore ? file.store() : other, puts);
  FaultLayer layer;
  EXPECT_TRUE(w.commit().ok());
  return layer.count(kFaultable);
}

TEST(WriterHandoverFaults, EveryCallOfACommitThatTakesHeldVectors) {
  for (Next next : {Next::SameStore, Next::OtherStore}) {
    const uint64_t calls = calls_of_a_handover_commit(next);
    ASSERT_GT(calls, 10u);
    int retried = 0;
    int refused = 0;
    for (int err : {EIO, ENOSPC}) {
      for (uint64_t k = 0; k < calls; ++k) {
        SCOPED_TRACE(std::string(next == Next::SameStore ? "same store" : "other store") + " errno " +
                     std::to_string(err) + " at call " + std::to_string(k));
        WriterFile file("/dev/shm");
        Store other = file.new_store();
        Store& committer = next == Next::SameStore ? file.store() : other;
        Puts puts;
        std::optional<OwnedWriter> w(stage_handover(file, committer, puts));
        if (HasFatalFailure()) return;
        Result<uint64_t> first = Error::other("not run");
        {
          FaultLayer layer;
          layer.fail(kFaultable, k, err);
          first = w->commit();
        }
        // A commit that succeeded, at once or on the retry, shows every
        // record; one the engine refused leaves each whole or absent.
        std::vector<Bytes> may_be_absent;
        if (!first.ok()) {
          Status mutable_now = ok_status();
          {
            EngineReadGuard g = file.engine().read().value();
            g->engine_lock.assert_held_shared();
            mutable_now = check_mutable(*g);
          }
          if (mutable_now.ok()) {
            ++retried;
            Result<uint64_t> again = w->commit();
            ASSERT_TRUE(again.ok()) << again.error().to_string() << " (first: " << first.error().to_string() << ")";
            EXPECT_TRUE(w->waiting().empty());
          } else {
            ++refused;
            w.reset();
            for (const auto& [key, p] : puts) may_be_absent.push_back(key);
          }
        }
        std::optional<Reopened> seen = reopen(file);
        ASSERT_TRUE(seen.has_value());
        expect_whole(*seen, puts, may_be_absent);
      }
    }
    EXPECT_GT(retried, 0);
    EXPECT_GT(refused, 0);
  }
}

}  // namespace
}  // namespace zorbet::db
