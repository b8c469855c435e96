// Two Stores of one file in one process: each has its own key index, and the
// file's key map keeps them from making two live records of one key (the
// loser's put or delete is Busy and stages nothing), from two threads too;
// their commits run one after the other, and a try of a put that needs the
// file's gate yields while another holds it. A reopen, in this process or in a
// fresh one, rebuilds the keys the writer kept: each entry's frame and set of
// vector ids.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/file_key_map.h"
#include "db/writer_fixture.h"

namespace zorbet::db {
namespace {

using test::kEmbDim;
using test::kLateDim;
using test::vec;
using test::WriterFile;

Bytes enc(const Key& k) { return k.encode(); }

const Error kPutBusy = Error::busy("put: key was changed through another handle of this file; reopen the store");
const Error kDeleteBusy = Error::busy("delete: key was changed through another handle of this file; reopen the store");

TEST(TwoStores, TheSecondPutOfAKeyIsBusyAndStagesNothing) {
  WriterFile file;
  Store other = file.new_store();
  OwnedWriter a = file.writer();
  OwnedWriter b = *other.try_writer();
  ASSERT_TRUE(a.put("docs", Key::str("x"), Record().text("body", "a")).ok());
  const RowCounts frames = file.frames();
  EXPECT_EQ(b.put("docs", Key::str("x"), Record().text("body", "b").vector("late", vec(1, kLateDim))).error(),
            kPutBusy);
  EXPECT_EQ(file.frames(), frames);
  EXPECT_TRUE(b.waiting().empty());
  EXPECT_EQ(file.keys_of(other).lookup(file.docs(), enc(Key::str("x"))), nullptr);
  // Other keys, and the same key in another collection, go through.
  ASSERT_TRUE(b.put("docs", Key::str("y"), Record().text("body", "b")).ok());
  ASSERT_TRUE(b.put("other", Key::str("x"), Record().text("body", "b")).ok());
  EXPECT_EQ(file.live(file.docs()).size(), 2u);

  // Once committed and seen by a Store opened afterwards, a replacement
  // through the first makes the newer Store's view stale.
  ASSERT_TRUE(a.commit().ok());
  ASSERT_TRUE(b.commit().ok());
  Store third = file.new_store();
  ASSERT_TRUE(a.put("docs", Key::str("x"), Record().text("body", "a2")).ok());
  a.close();
  b.close();
  OwnedWriter c = *third.try_writer();
  EXPECT_EQ(c.put("docs", Key::str("x"), Record().text("body", "c")).error(), kPutBusy);
  EXPECT_EQ(c.delete_key("docs", Key::str("x")).error(), kDeleteBusy);
  // A key deleted through another Store is Busy for a replacement.
  OwnedWriter b2 = *other.try_writer();
  ASSERT_TRUE(b2.delete_key("docs", Key::str("y")).value());
  EXPECT_EQ(c.put("docs", Key::str("y"), Record().text("body", "c")).error(), kPutBusy);
  const auto live = file.live(file.docs());
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].second, enc(Key::str("x")));
}

TEST(TwoStores, PutsOfTheSameKeysFromTwoThreadsLeaveOneLiveFramePerKey) {
  WriterFile file;
  Store other = file.new_store();
  constexpr int kKeys = 200;
  std::atomic<int> busy{0};
  std::vector<std::vector<int>> won(2);
  auto run = [&](Store& store, int me) {
    OwnedWriter w = *store.try_writer();
    for (int i = 0; i < kKeys; ++i) {
      Status s = w.put("docs", Key::u64(static_cast<uint64_t>(i)), Record().text("body", me == 0 ? "zero" : "one"));
      if (s.ok()) {
        won[me].push_back(i);
      } else {
        EXPECT_EQ(s.error(), kPutBusy);
        ++busy;
      }
    }
    EXPECT_TRUE(w.commit().ok());
  };
  std::thread t0([&] { run(file.store(), 0); });
  std::thread t1([&] { run(other, 1); });
  t0.join();
  t1.join();
  EXPECT_EQ(won[0].size() + won[1].size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(busy.load(), kKeys);
  std::set<Bytes> seen;
  for (const auto& [frame, key] : file.live(file.docs())) EXPECT_TRUE(seen.insert(key).second);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kKeys));
  // Each Store knows, committed, the keys it won.
  for (int me = 0; me < 2; ++me) {
    const KeyIndex keys = file.keys_of(me == 0 ? file.store() : other);
    for (int i : won[me]) {
      const KeyEntry* e = keys.lookup(file.docs(), enc(Key::u64(static_cast<uint64_t>(i))));
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(e->committed);
    }
  }
}

TEST(TwoStores, CommitsFromTwoThreadsRunOneAfterTheOther) {
  WriterFile file;
  Store other = file.new_store();
  OwnedWriter a = file.writer();
  OwnedWriter b = *other.try_writer();
  ASSERT_TRUE(a.put("docs", Key::str("a"), Record().text("body", "a")).ok());
  ASSERT_TRUE(b.put("docs", Key::str("b"), Record().text("body", "b")).ok());
  Result<uint64_t> ga = Error::other("not run");
  Result<uint64_t> gb = Error::other("not run");
  std::thread ta([&] { ga = a.commit(); });
  std::thread tb([&] { gb = b.commit(); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ga.ok()) << ga.error().to_string();
  ASSERT_TRUE(gb.ok()) << gb.error().to_string();
  // The first writes both records; the second finds nothing and returns the
  // same generation.
  EXPECT_EQ(*ga, *gb);
  EXPECT_TRUE(file.keys_of(file.store()).lookup(file.docs(), enc(Key::str("a")))->committed);
  EXPECT_TRUE(file.keys_of(other).lookup(file.docs(), enc(Key::str("b")))->committed);
}

// While a commit through one Store holds the file's gate (here a thread
// that holds it alone), a try of the other Store's put of a record with a
// vector of a space not calibrated yet yields, having staged nothing; a put
// without such a vector goes through; once the gate is free the try puts.
TEST(TwoStores, ATryPutYieldsWhileTheGateIsHeldAndStagesNothing) {
  WriterFile file;
  Store other = file.new_store();
  OwnedWriter a = file.writer();
  OwnedWriter b = *other.try_writer();
  // Makes the file's key map.
  ASSERT_TRUE(a.put("docs", Key::str("a"), Record().text("body", "a")).ok());
  std::shared_ptr<FileKeyMap> file_keys = FileKeyMap::existing(file.engine());
  ASSERT_NE(file_keys, nullptr);
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    MutexLock gate(file_keys->gate());
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  const std::vector<float> late = vec(5, kLateDim);
  const Record planned = Record().text("body", "b").vector("late", late);
  const uint64_t next = file.next_frame();
  Result<bool> yielded = b.try_put("docs", Key::str("b"), planned);
  ASSERT_TRUE(yielded.ok()) << yielded.error().to_string();
  EXPECT_FALSE(*yielded);
  EXPECT_EQ(file.next_frame(), next);
  EXPECT_TRUE(b.waiting().empty());
  EXPECT_EQ(file.keys_of(other).lookup(file.docs(), enc(Key::str("b"))), nullptr);
  Result<bool> plain = b.try_put("docs", Key::str("c"), Record().text("body", "c"));
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();
  EXPECT_TRUE(*plain);
  release = true;
  holder.join();
  Result<bool> put = b.try_put("docs", Key::str("b"), planned);
  ASSERT_TRUE(put.ok()) << put.error().to_string();
  EXPECT_TRUE(*put);
  EXPECT_EQ(b.waiting().size(), 1u);
}

// Each entry as a reopen can check it: frame and set of vector ids.
std::set<std::pair<uint64_t, std::set<std::pair<uint32_t, uint64_t>>>> shape(const KeyIndex& index) {
  std::set<std::pair<uint64_t, std::set<std::pair<uint32_t, uint64_t>>>> out;
  for (const auto& [collection, keys] : index.by_collection) {
    for (const auto& [key, entry] : keys) {
      out.emplace(entry.frame, std::set<std::pair<uint32_t, uint64_t>>(entry.vectors.begin(), entry.vectors.end()));
    }
  }
  return out;
}

// Puts over two collections with vectors in two spaces, a commit, replaces
// that swap the vectors and a delete, a second commit: 29 live keys.
void write_history(WriterFile& file) {
  OwnedWriter w = file.writer();
  for (uint64_t i = 0; i < 30; ++i) {
    // The record lends its values: they must outlive the put.
    const std::string text = "text " + std::to_string(i);
    const std::vector<float> emb = vec(100 + i, kEmbDim);
    const std::vector<float> late = vec(200 + i, kLateDim);
    Record r = Record().text("body", text);
    if (i % 2 == 0) r.vector("emb", emb);
    if (i % 3 == 0) r.vector("late", late);
    ASSERT_TRUE(w.put(i % 5 == 0 ? "other" : "docs", Key::u64(i), r).ok());
  }
  {
    auto c = w.commit();
    ASSERT_TRUE(c.ok()) << c.error().to_string();
  }
  for (uint64_t i = 0; i < 30; i += 4) {
    ASSERT_TRUE(w.put(i % 5 == 0 ? "other" : "docs", Key::u64(i),
                      Record().vector("late", vec(300 + i, kLateDim)).vector("emb", vec(400 + i, kEmbDim)))
                    .ok());
  }
  ASSERT_TRUE(w.delete_key("docs", Key::u64(7)).value());
  ASSERT_TRUE(w.commit().ok());
}

// The shape as one line, for a fresh process to compare with.
std::string shape_text(const KeyIndex& index) {
  std::ostringstream out;
  for (const auto& [frame, vectors] : shape(index)) {
    out << frame << ':';
    for (const auto& [space, id] : vectors) out << space << '/' << id << ',';
    out << ';';
  }
  return out.str();
}

TEST(Reopen, RebuildsTheKeysTheWriterKept) {
  WriterFile file;
  write_history(file);
  const KeyIndex kept = file.keys_of(file.store());

  OpenRegistry fresh;
  auto reopened = open_store_file(file.path(), fresh);
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  auto store = Store::from_engine(*reopened, Durability::Buffered, true);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  const KeyIndex rebuilt = file.keys_of(*store);
  EXPECT_EQ(shape(rebuilt), shape(kept));
  EXPECT_EQ(shape(kept).size(), 29u);
}

constexpr const char* kChildPath = "ZORBET_REOPEN_CHILD_PATH";
constexpr const char* kChildShape = "ZORBET_REOPEN_CHILD_SHAPE";

// A process of its own (this test binary again, running only the child test
// below) opens the file through the process-wide registry and rebuilds the
// same keys: nothing the writer's process kept in memory is needed.
TEST(Reopen, AFreshProcessRebuildsTheKeysTheWriterKept) {
  WriterFile file;
  write_history(file);
  const std::string want = shape_text(file.keys_of(file.store()));
  ASSERT_FALSE(want.empty());

  std::vector<std::string> env_lines;
  for (char** e = environ; *e != nullptr; ++e) env_lines.emplace_back(*e);
  env_lines.push_back(std::string(kChildPath) + "=" + file.path());
  env_lines.push_back(std::string(kChildShape) + "=" + want);
  std::vector<char*> envp;
  for (std::string& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=Reopen.ChildOfAFreshProcess";
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  // The child's own test output goes to this test's output.
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the fresh process found other keys";
}

// Runs only when the test above starts it.
TEST(Reopen, ChildOfAFreshProcess) {
  const char* path = ::getenv(kChildPath);
  const char* want = ::getenv(kChildShape);
  if (path == nullptr || want == nullptr) GTEST_SKIP() << "started by AFreshProcessRebuildsTheKeysTheWriterKept";
  auto opened = open_store_file(path);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto store = Store::from_engine(*opened, Durability::Buffered, true);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  const std::shared_ptr<const StoreState> state = store->state();
  const KeyIndex rebuilt = [&] {
    MutexLock lock(state->keys->mutex);
    return state->keys->index;
  }();
  EXPECT_EQ(shape_text(rebuilt), std::string(want));
}

}  // namespace
}  // namespace zorbet::db
