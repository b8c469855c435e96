// Commits of two engines on one file, each opened through a private open
// registry and so through its own open file description, as two processes
// would: the stale refusal, the writer slot backoff, commits after a
// scan-back open, and a path that no longer names the open file.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "file/engine/commit.h"
#include "file/engine/frame_ops.h"
#include "file/engine/writer_slot_hold.h"
#include "support/commit_store.h"
#include "support/fault_layer.h"
#include "support/store_fixture.h"
#include "support/two_engines.h"

namespace zorbet {
namespace {

using test::Call;
using test::FaultLayer;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Collection 1 exists in the fixture's store.
constexpr uint32_t kCollection = 1;

class TwoEngineCommits : public test::TwoEngines {
 protected:
  uint64_t put(SharedEngine& shared, const std::string& payload) {
    std::unique_lock<ReadMostlyMutex> lock(shared.engine_lock());
    Bytes bytes = bytes_of(payload);
    FrameSpec spec;
    spec.collection_id = kCollection;
    spec.payload = bytes;
    auto id = put_frame(shared.engine(), spec);
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    return id.ok() ? *id : 0;
  }
  // The payload of `frame_id` as a fresh open of the file shows it.
  std::optional<Bytes> reopened_payload(uint64_t frame_id) {
    OpenRegistry registry;
    auto opened = open_store_file(path_, registry);
    if (!opened.ok()) return std::nullopt;
    auto payload = frame_payload((*opened)->engine(), frame_id);
    if (!payload.ok()) return std::nullopt;
    return *payload;
  }
};

TEST_F(TwoEngineCommits, StaleEngineIsRefusedWritesNothingAndKeepsItsStaging) {
  const uint64_t from_a = put(*a_, "from a");
  auto committed = commit_with_group_sync(*a_);
  ASSERT_TRUE(committed.ok()) << committed.error().to_string();

  put(*b_, "from b");
  const Digest32 before = test::file_digest(path_);
  auto refused = commit_with_group_sync(*b_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(refused.error().message(),
            "commit: the store file was changed by another writer since it was opened; reopen the store");
  EXPECT_EQ(test::file_digest(path_), before);
  EXPECT_TRUE(b().staging.dirty);
  EXPECT_EQ(b().staging.pending_payloads.size(), 1u);
  EXPECT_TRUE(test::writer_byte_free(path_));
  // Refused again and again: the engine never catches up by itself.
  EXPECT_FALSE(commit_with_group_sync(*b_).ok());

  // A reopened engine commits on top of A's generation.
  b_.reset();
  auto reopened = open_store_file(path_, registry_b_);
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  b_ = *reopened;
  const uint64_t from_b = put(*b_, "from b, reopened");
  auto after = commit_with_group_sync(*b_);
  ASSERT_TRUE(after.ok()) << after.error().to_string();
  EXPECT_EQ(after->generation, committed->generation + 1);
  EXPECT_EQ(reopened_payload(from_a), bytes_of("from a"));
  EXPECT_EQ(reopened_payload(from_b), bytes_of("from b, reopened"));
}

TEST_F(TwoEngineCommits, ContendedSlotIsBusyAfterTheFullBackoffAndWritesNothing) {
  auto held = WriterSlotHold::acquire(b());
  ASSERT_TRUE(held.ok()) << held.error().to_string();
  put(*a_, "waiting");
  const Digest32 before = test::file_digest(path_);
  auto refused = commit_with_group_sync(*a_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(refused.error().message(), "writer slot lock contended past max attempts");
  EXPECT_EQ(test::file_digest(path_), before);

  // 1, 2, 4, ..., 1024 µs, then 2000 µs, 1024 sleeps in all.
  std::vector<uint64_t> expected;
  uint64_t total = 0;
  for (int i = 0; i < 1024; ++i) {
    expected.push_back(i < 11 ? uint64_t{1} << i : 2000);
    total += expected.back();
  }
  EXPECT_EQ(total, 2028047u);
  EXPECT_EQ(sleeps_a_, expected);

  ASSERT_TRUE(held->release().ok());
  auto retried = commit_with_group_sync(*a_);
  ASSERT_TRUE(retried.ok()) << retried.error().to_string();
  EXPECT_TRUE(retried->committed);
}

// The header names a generation its footer does not have (a torn rewrite):
// the open falls back by scanning, and the engine compares later header
// reads with what the header held, not with what the open chose.
TEST_F(TwoEngineCommits, CommitRightAfterAScanBackOpenSucceeds) {
  a_.reset();
  b_.reset();
  Bytes file = test::read_file(path_);
  const uint64_t generation = load_le64(file.data() + kHeaderGenerationOffset);
  store_le64(file.data() + kHeaderGenerationOffset, generation + 1);
  test::write_file(path_, file);

  OpenRegistry registry;
  auto opened = open_store_file(path_, registry);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ((*opened)->engine().generation(), generation);
  const uint64_t id = put(**opened, "after scan-back");
  auto committed = commit_with_group_sync(**opened);
  ASSERT_TRUE(committed.ok()) << committed.error().to_string();
  EXPECT_EQ(committed->generation, generation + 1);
  opened->reset();
  EXPECT_EQ(reopened_payload(id), bytes_of("after scan-back"));
}

TEST_F(TwoEngineCommits, PathThatNoLongerNamesTheOpenFileIsRefused) {
  struct Case {
    const char* name;
    bool replace;  // another file under the path; else no file at all
  };
  for (const Case c : {Case{"removed", false}, Case{"replaced by a copy", true}}) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    const std::string path = dir.path("s.zbs");
    test::build_store(path, 2);
    OpenRegistry registry;
    auto opened = open_store_file(path, registry);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    const Bytes copy = test::read_file(path);
    ASSERT_EQ(std::remove(path.c_str()), 0);
    if (c.replace) test::write_file(path, copy);
    put(**opened, "lost");
    auto refused = commit_with_group_sync(**opened);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Busy);
    EXPECT_EQ(refused.error().message(), "commit: the store file was removed or replaced since it was opened");
    if (c.replace) {
      EXPECT_EQ(test::read_file(path), copy);
    }
  }
}

// The path looked up while the commit checks that it still names the open
// file: only a path that leads nowhere is a removed file (Busy); any other
// failure to look it up, such as no descriptor left, is its Io, and nothing
// is written. Either way the retry with the lookup working commits.
TEST_F(TwoEngineCommits, LookupOfThePathThatFailsIsItsIoUnlessThePathIsGone) {
  struct Case {
    int err;
    ErrorKind kind;
  };
  const Case cases[] = {{EMFILE, ErrorKind::Io}, {ENFILE, ErrorKind::Io},   {EACCES, ErrorKind::Io},
                        {ENOMEM, ErrorKind::Io}, {ENOENT, ErrorKind::Busy}, {ENOTDIR, ErrorKind::Busy}};
  for (const Case c : cases) {
    SCOPED_TRACE(errno_name(c.err));
    const uint64_t id = put(*a_, std::string("put before ") + errno_name(c.err));
    const Digest32 before = test::file_digest(path_);
    std::optional<Result<CommitResult>> refused;
    {
      FaultLayer layer;
      layer.always(Call::Open, test::Fault::fail(c.err));
      refused.emplace(commit_with_group_sync(*a_));
      // The failed open is the lookup of the store's path.
      const std::vector<test::CallRecord> opens = layer.log(Call::Open);
      ASSERT_FALSE(opens.empty());
      EXPECT_EQ(opens.front().path, path_);
      EXPECT_NE(opens.front().flags & O_PATH, 0);
    }
    ASSERT_FALSE(refused->ok());
    const Error& error = refused->error();
    EXPECT_EQ(error.kind(), c.kind) << error.to_string();
    if (c.kind == ErrorKind::Io) {
      EXPECT_EQ(error.io_errno(), c.err);
      EXPECT_EQ(error.path(), path_);
    } else {
      EXPECT_EQ(error.message(), "commit: the store file was removed or replaced since it was opened");
    }
    EXPECT_EQ(test::file_digest(path_), before);
    EXPECT_TRUE(test::writer_byte_free(path_));

    auto retried = commit_with_group_sync(*a_);
    ASSERT_TRUE(retried.ok()) << retried.error().to_string();
    EXPECT_TRUE(retried->committed);
    EXPECT_EQ(reopened_payload(id), bytes_of(std::string("put before ") + errno_name(c.err)));
  }
}

}  // namespace
}  // namespace zorbet
