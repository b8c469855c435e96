// for_each_frame_metadata against read_metadata_ref, frame by frame: over
// committed, flushed, staged, deleted and metadata-less frames, and over the
// errors of damaged references and segments.
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/engine/api.h"
#include "file/engine/file_engine.h"
#include "file/engine/open_registry.h"
#include "support/frame_store.h"
#include "support/walk_column.h"

namespace zorbet {
namespace {

struct Seen {
  uint64_t frame_id = 0;
  uint32_t collection_id = 0;
  FrameStatus status = FrameStatus::Active;
  std::optional<Bytes> metadata;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> walk(const FileEngine& engine, bool active_only, Status* status = nullptr,
                       size_t stop_after = SIZE_MAX) {
  std::vector<Seen> out;
  Status s = for_each_frame_metadata(
      engine,
      [&](const FrameMetadata& f) {
        std::optional<Bytes> bytes;
        if (f.metadata) bytes = Bytes(f.metadata->begin(), f.metadata->end());
        out.push_back(Seen{f.frame_id, f.collection_id, f.status, bytes});
        return out.size() < stop_after;
      },
      active_only);
  if (status != nullptr) {
    *status = s;
  } else {
    EXPECT_TRUE(s.ok()) << s.error().to_string();
  }
  return out;
}

// What read_metadata_ref and frame_full give for every frame.
std::vector<Seen> one_by_one(const FileEngine& engine, bool active_only) {
  std::vector<Seen> out;
  EXPECT_TRUE(for_each_frame(
                  engine,
                  [&](const FrameDesc& row) {
                    auto m = read_metadata_ref(engine, row.frame_id);
                    EXPECT_TRUE(m.ok()) << m.error().to_string();
                    out.push_back(Seen{row.frame_id, row.collection_id, row.status, m.ok() ? *m : std::nullopt});
                    return true;
                  },
                  active_only)
                  .ok());
  return out;
}

class MetadataWalk : public ::testing::Test {
 protected:
  FileEngine& e() { return store_.e(); }
  uint64_t put(uint32_t collection, const std::optional<Bytes>& metadata = std::nullopt) {
    return store_.put(collection, metadata);
  }
  void commit() { store_.commit(); }
  // Frames of every kind: committed in two commits (two Metadata segments),
  // flushed since (a segment beyond the mapping), staged, deleted, and
  // without metadata among each.
  void fill() {
    put(1, Bytes{1, 1});
    put(2, std::nullopt);
    put(1, Bytes{});
    commit();
    put(2, Bytes{4, 4, 4, 4});
    const uint64_t deleted = put(1, Bytes{5});
    commit();
    put(1, Bytes{6, 6});
    put(2, std::nullopt);
    ASSERT_TRUE(flush_pending_payloads(e()).ok());
    put(2, Bytes{8});
    put(1, std::nullopt);
    put(1, Bytes{10, 10, 10});
    ASSERT_TRUE(delete_frame(e(), deleted).ok());
    ASSERT_TRUE(delete_frame(e(), 2).ok());
  }
  // The file offset of the first byte of a frame's metadata.
  uint64_t metadata_offset(uint64_t frame_id) {
    const FrameTable& frames = e().catalog.tables.frames;
    const MetadataRef mref = *frames.metadata_ref(*frames.find(frame_id));
    return e().segment_registry.find_entry(mref.segment_id)->root.offset + kSegmentHeaderLen + mref.offset;
  }

  test::FrameStore store_;  // collections 1 "a" and 2 "b"
};

TEST_F(MetadataWalk, EqualsReadMetadataRefFrameByFrame) {
  fill();
  for (bool active_only : {false, true}) {
    SCOPED_TRACE(active_only);
    const std::vector<Seen> want = one_by_one(e(), active_only);
    ASSERT_EQ(want.size(), active_only ? 8u : 10u);
    EXPECT_EQ(walk(e(), active_only), want);
  }
  // The visitor stops the walk.
  EXPECT_EQ(walk(e(), false, nullptr, 3).size(), 3u);
  // The same once everything is committed and read from a fresh mapping.
  commit();
  store_.reopen();
  EXPECT_EQ(walk(e(), false), one_by_one(e(), false));
  // An empty store visits nothing.
  test::FrameStore empty;
  EXPECT_TRUE(walk(empty.e(), false).empty());
}

// The frame table's walk column, which the walk reads, stays in step with
// the rows through puts, flushes, deletes, commits, a fresh open, and a
// fresh open after another writer's commit.
TEST_F(MetadataWalk, WalkColumnStaysInStepWithTheRows) {
  auto expect_in_step = [&](const FileEngine& engine, const char* when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(test::walk_column_matches(engine.catalog.tables.frames));
    EXPECT_EQ(walk(engine, false), one_by_one(engine, false));
  };
  fill();
  expect_in_step(e(), "staged, flushed and deleted");
  commit();
  expect_in_step(e(), "committed");
  store_.reopen();
  expect_in_step(e(), "reopened");
  {
    // Another writer, through an open file of its own, adds, deletes and
    // commits.
    OpenRegistry registry;
    auto other = open_store_file(store_.path(), registry);
    ASSERT_TRUE(other.ok()) << other.error().to_string();
    FileEngine& o = (*other)->engine();
    const Bytes payload = {3}, metadata = {7, 7, 7};
    for (uint32_t collection : {1u, 2u}) {
      ASSERT_TRUE(put_frame(o, test::spec_of(collection, payload, metadata)).ok());
    }
    ASSERT_TRUE(delete_frame(o, 1).ok());
    ASSERT_TRUE(commit_and_refresh(o).ok());
    expect_in_step(o, "the other writer's commit");
  }
  store_.reopen();
  expect_in_step(e(), "reopened after the other writer's commit");
  EXPECT_EQ(e().catalog.tables.frames.walk_column().back().status, FrameStatus::Active);
  EXPECT_EQ(e().catalog.tables.frames.walk_column().front().status, FrameStatus::Deleted);
}

// A segment large enough to be hashed on the worker pool fails as a small
// one does, naming the segment, before any of its frames is visited, on
// every walk. An intact one is hashed by the first walk of an engine only.
TEST_F(MetadataWalk, FlippedByteOfALargeSegmentIsNamedMismatch) {
  constexpr uint64_t kFrames = 80000;  // 16 bytes each: 1.25 MiB of metadata
  Bytes value(16);
  for (uint64_t i = 0; i < kFrames; ++i) {
    value[0] = static_cast<uint8_t>(i);
    put(1, value);
  }
  commit();
  // A later commit, so that the open does not hash the large segment itself.
  put(2, Bytes{1});
  commit();
  store_.reopen();
  const FrameTable& frames = e().catalog.tables.frames;
  const uint64_t last = kFrames;
  const uint64_t segment = frames.metadata_ref(*frames.find(last))->segment_id;
  ASSERT_EQ(frames.metadata_ref(*frames.find(1))->segment_id, segment);
  ASSERT_GE(e().segment_registry.find_entry(segment)->root.length, uint64_t{1} << 20);
  EXPECT_FALSE(e().verified_segments->contains(segment));
  ASSERT_EQ(walk(e(), true).size(), kFrames + 1);
  EXPECT_TRUE(e().verified_segments->contains(segment));

  const int fd = ::open(store_.path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const uint8_t flipped = 0x5A;
  ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(metadata_offset(last) + 9)), 1);
  ::close(fd);
  // The engine that hashed the segment does not hash it again.
  ASSERT_EQ(walk(e(), true).size(), kFrames + 1);
  // A fresh one finds the damage, on every walk.
  store_.reopen();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    Status s;
    EXPECT_TRUE(walk(e(), true, &s).empty());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::Integrity);
    EXPECT_EQ(s.error().message(), "read_metadata_ref: Metadata segment " + std::to_string(segment) + " at offset " +
                                       std::to_string(e().segment_registry.find_entry(segment)->root.offset) +
                                       " is damaged: metadata checksum mismatch");
    ASSERT_TRUE(s.error().segment().has_value());
    EXPECT_EQ(s.error().segment()->segment_id, segment);
    EXPECT_FALSE(e().verified_segments->contains(segment));
  }
}

TEST_F(MetadataWalk, FlippedSegmentByteIsNamedMismatch) {
  put(1, Bytes{1, 2, 3});
  put(1, Bytes{4, 5, 6});
  commit();
  put(2, Bytes{7});
  commit();
  const FrameTable& frames = e().catalog.tables.frames;
  const uint64_t segment = frames.metadata_ref(*frames.find(2))->segment_id;
  const uint64_t segment_offset = e().segment_registry.find_entry(segment)->root.offset;
  // The last byte of frame 2's value. Frames 1 and 2 share the segment, which
  // is checked whole when frame 1 needs it: nothing is visited.
  const uint64_t at = metadata_offset(2) + 2;
  const int fd = ::open(store_.path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const uint8_t flipped = 6 ^ 0x40;
  ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(at)), 1);
  ::close(fd);

  const std::string named = "read_metadata_ref: Metadata segment " + std::to_string(segment) + " at offset " +
                            std::to_string(segment_offset) + " is damaged: metadata checksum mismatch";
  Status s;
  const std::vector<Seen> seen = walk(e(), false, &s);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Integrity);
  EXPECT_EQ(s.error().message(), named);
  ASSERT_TRUE(s.error().segment().has_value());
  EXPECT_EQ(s.error().segment()->segment_id, segment);
  EXPECT_EQ(s.error().segment()->offset, segment_offset);
  EXPECT_TRUE(seen.empty());
  // The read of the damaged value says the same.
  auto one = read_metadata_ref(e(), 2);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().message(), named);
  // Frame 3's segment is intact, yet the walk never reaches it.
  EXPECT_TRUE(read_metadata_ref(e(), 3).ok());
}

TEST_F(MetadataWalk, DamagedReferencesFailAsTheyReadOneByOne) {
  put(1, Bytes{1, 2, 3});
  put(1, Bytes{4, 5});
  commit();
  const FrameTable& frames = e().catalog.tables.frames;
  const MetadataRef good = *frames.metadata_ref(*frames.find(2));
  struct Case {
    const char* name;
    MetadataRef ref;
    std::string message;
  };
  MetadataRef unknown = good;
  unknown.segment_id = 999;
  MetadataRef past = good;
  past.length = 10;
  MetadataRef overflow = good;
  overflow.offset = UINT64_MAX;
  const std::vector<Case> cases = {
      {"segment missing", unknown, "read_metadata_ref: segment 999 missing from registry"},
      {"range past the payload", past, "read_metadata_ref: range 3..13 out of segment payload len 5"},
      {"range overflow", overflow, "read_metadata_ref: range overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(e().catalog.tables.frames.set_metadata_ref(2, c.ref));
    Status s;
    const std::vector<Seen> seen = walk(e(), false, &s);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::Integrity);
    EXPECT_EQ(s.error().message(), c.message);
    auto one = read_metadata_ref(e(), 2);
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error(), s.error());
    // Frame 1 came first and was visited.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].metadata, (Bytes{1, 2, 3}));
  }
}

}  // namespace
}  // namespace zorbet
