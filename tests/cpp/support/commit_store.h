// A store for commit tests: a ReopenableStore created empty and reopened at
// once (so each fixture has an engine of its own, with the group commit
// sequencer an open installs), with helpers that stage frames under the
// engine lock, commit through commit_with_group_sync, and read back what a
// fresh open of the file shows.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "file/engine/commit.h"
#include "file/engine/file_engine.h"
#include "file/engine/frame_ops.h"
#include "file/engine/lifecycle.h"
#include "file/engine/open_registry.h"
#include "file/engine/registration.h"
#include "support/store_fixture.h"

namespace zorbet::test {

// What a reader of the file sees of one frame.
struct SeenFrame {
  uint32_t collection_id = 0;
  FrameStatus status = FrameStatus::Active;
  Bytes payload;
  std::optional<Bytes> metadata;
  bool operator==(const SeenFrame&) const = default;
};
using SeenFrames = std::map<uint64_t, SeenFrame>;

// Every frame row of `engine` with its payload and metadata.
inline SeenFrames seen_frames(FileEngine& engine) {
  SeenFrames out;
  for (const FrameRow& row : engine.catalog.tables.frames.rows()) {
    SeenFrame f;
    f.collection_id = row.collection_id;
    f.status = row.status;
    Result<Bytes> payload = frame_payload(engine, row.frame_id);
    EXPECT_TRUE(payload.ok()) << row.frame_id << ": " << payload.error().to_string();
    if (payload.ok()) f.payload = *payload;
    Result<std::optional<Bytes>> metadata = read_metadata_ref(engine, row.frame_id);
    EXPECT_TRUE(metadata.ok()) << row.frame_id << ": " << metadata.error().to_string();
    if (metadata.ok()) f.metadata = *metadata;
    out[row.frame_id] = std::move(f);
  }
  return out;
}

// Whether another open file description can take the writer slot byte of
// the file at `path` right now (it is released again at once). Uses the
// system directly, out of sight of a fault layer.
inline bool writer_byte_free(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lk = {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = static_cast<off_t>(kWriterLockByteOffset);
  lk.l_len = 1;
  const bool taken = ::fcntl(fd, F_OFD_SETLK, &lk) == 0;
  ::close(fd);  // drops the lock with the description
  return taken;
}

class CommitStore {
 public:
  // `parent`: where the scratch directory goes (sweeps that make thousands
  // of stores pass a memory-backed file system, /dev/shm).
  explicit CommitStore(Durability mode = Durability::Buffered, const std::string& parent = "/tmp")
      : store_(CreateOptions{}, parent), mode_(mode) {
    reopen();
  }

  void reopen() { store_.reopen(mode_); }
  void close() { store_.close(); }

  FileEngine& e() { return store_.engine(); }
  SharedEngine& shared() { return store_.shared(); }
  const std::string& path() const { return store_.path(); }
  // The file opened through `registry` (ReopenableStore::open_in).
  Result<std::shared_ptr<SharedEngine>> open_in(OpenRegistry& registry) const { return store_.open_in(registry); }

  uint32_t collection(const std::string& name) {
    std::unique_lock<ReadMostlyMutex> lock(shared().engine_lock());
    auto id = create_collection(e(), name);
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    return id.ok() ? *id : 0;
  }

  // Stages one frame; returns its id (0 on failure).
  uint64_t put(uint32_t collection, const Bytes& payload, const std::optional<Bytes>& metadata = std::nullopt,
               std::optional<int64_t> created_at = std::nullopt) {
    std::unique_lock<ReadMostlyMutex> lock(shared().engine_lock());
    FrameSpec spec;
    spec.collection_id = collection;
    spec.payload = payload;
    if (metadata) spec.metadata = ByteSpan(*metadata);
    spec.created_at = created_at;
    spec.updated_at = created_at;
    auto id = put_frame(e(), spec);
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    return id.ok() ? *id : 0;
  }

  void remove(uint64_t frame_id) {
    std::unique_lock<ReadMostlyMutex> lock(shared().engine_lock());
    Status s = delete_frame(e(), frame_id);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
  }

  Result<CommitResult> commit() { return commit_with_group_sync(shared()); }

  // The frames a fresh open of the file shows (through a registry of its
  // own), or nothing when the open fails.
  std::optional<SeenFrames> reopened_frames(uint64_t* generation = nullptr) const {
    OpenRegistry registry;
    auto opened = open_in(registry);
    if (!opened.ok()) {
      ADD_FAILURE() << "reopen: " << opened.error().to_string();
      return std::nullopt;
    }
    if (generation != nullptr) *generation = (*opened)->engine().generation();
    return seen_frames((*opened)->engine());
  }

 private:
  ReopenableStore store_;
  Durability mode_;
};

}  // namespace zorbet::test
