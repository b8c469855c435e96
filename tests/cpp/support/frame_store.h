// A store opened for the frame tests: a ReopenableStore given commits made
// with the testkit (two collections by default), then reopened, so each
// fixture has an engine of its own.
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "file/engine/commit.h"
#include "file/engine/file_engine.h"
#include "file/engine/frame_ops.h"
#include "file/engine/lifecycle.h"
#include "support/store_fixture.h"
#include "testkit/test_commit.h"

namespace zorbet::test {

// Collections 1 "a" and 2 "b".
inline CommitPlan two_collections() {
  CommitPlan plan;
  plan.collections = {test_collection(1, "a"), test_collection(2, "b")};
  return plan;
}

class FrameStore {
 public:
  explicit FrameStore(Durability mode = Durability::Buffered)
      : FrameStore(std::vector<CommitPlan>{two_collections()}, mode) {}
  FrameStore(const std::vector<CommitPlan>& plans, Durability mode) {
    store_.close();
    for (const CommitPlan& plan : plans) {
      auto out = append_test_commit(path(), plan);
      EXPECT_TRUE(out.ok()) << out.error().to_string();
      if (out.ok()) commits_.push_back(*out);
    }
    reopen(mode);
  }

  // Drops this fixture's engine and opens the file anew.
  void reopen(Durability mode = Durability::Buffered) { store_.reopen(mode); }

  FileEngine& e() { return store_.engine(); }
  const std::shared_ptr<SharedEngine>& shared() const { return store_.shared_ptr(); }

  // Stages a frame of a two-byte payload with the metadata given; its id, or
  // 0 after a failure (reported).
  uint64_t put(uint32_t collection, const std::optional<Bytes>& metadata = std::nullopt);
  // Commits what is staged (a failure is reported).
  void commit();
  const std::string& path() const { return store_.path(); }
  const std::vector<AppendedCommit>& commits() const { return commits_; }

 private:
  ReopenableStore store_;
  std::vector<AppendedCommit> commits_;
};

// The sync latch's refusal after a failed fsync (EIO). Built by appending:
// GCC 12 at -O3 misreads `"..." + std::string` as an overlapping copy.
inline std::string latched_message() {
  std::string m = "an earlier sync of this file failed (";
  m += Error::io(EIO).message();
  m += "); reopen the store before committing again";
  return m;
}

// What a put asks for: the collection and the bytes, times left to the clock.
// It views the caller's bytes, which must outlive it.
inline FrameSpec spec_of(uint32_t collection, const Bytes& payload) {
  FrameSpec spec;
  spec.collection_id = collection;
  spec.payload = payload;
  return spec;
}
inline FrameSpec spec_of(uint32_t collection, const Bytes& payload, const Bytes& metadata) {
  FrameSpec spec = spec_of(collection, payload);
  spec.metadata = ByteSpan(metadata);
  return spec;
}
inline FrameSpec spec_of(uint32_t collection, const Bytes& payload, const std::optional<Bytes>& metadata) {
  FrameSpec spec = spec_of(collection, payload);
  if (metadata) spec.metadata = ByteSpan(*metadata);
  return spec;
}

inline uint64_t FrameStore::put(uint32_t collection, const std::optional<Bytes>& metadata) {
  const Bytes payload = {9, 9};
  auto id = put_frame(e(), spec_of(collection, payload, metadata));
  EXPECT_TRUE(id.ok()) << id.error().to_string();
  return id.ok() ? *id : 0;
}

inline void FrameStore::commit() {
  auto done = store_.commit();
  EXPECT_TRUE(done.ok()) << done.error().to_string();
}

}  // namespace zorbet::test
