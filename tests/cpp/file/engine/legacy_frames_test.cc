// A store whose frame catalog is in the legacy record form: frames cannot be
// put or deleted (a columnar delta over the legacy chain would make the next
// open fail), yet every frame reads back through its locator: its row, its
// payload and its metadata.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/blake3/blake3.h"
#include "file/engine/catalog_views.h"
#include "file/engine/file_engine.h"
#include "file/engine/frame_ops.h"
#include "file/engine/lifecycle.h"
#include "support/frame_store.h"
#include "support/store_fixture.h"
#include "testkit/test_commit.h"
#include "testkit/text_payload.h"

namespace zorbet {
namespace {

constexpr const char* kLegacy =
    "frame catalog is in the legacy record form; compact the store before changing frames or vectors";

class LegacyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path("legacy.zbs");
    test::create_store(path_);
    // The first commit writes the bytes the frames point at.
    test::CommitPlan bytes = test::two_collections();
    payloads_ = {test::text_like_payload(1, 900), test::text_like_payload(2, 0), test::text_like_payload(3, 40)};
    metadata_ = {Bytes{1, 2, 3}, Bytes{}, Bytes{7}};
    for (const Bytes& p : payloads_) bytes.payloads.insert(bytes.payloads.end(), p.begin(), p.end());
    for (const Bytes& m : metadata_) bytes.metadata.insert(bytes.metadata.end(), m.begin(), m.end());
    bytes.payload_count = 3;
    auto first = test::append_test_commit(path_, bytes);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    const uint64_t payload_segment = first->payload_segment->segment_id;
    const uint64_t metadata_segment = first->metadata_segment->segment_id;

    // The second writes the frames as legacy records: frame 3 has no
    // metadata and is deleted.
    test::CommitPlan frames;
    frames.legacy_frames = true;
    uint64_t offset = 0;
    uint64_t meta_offset = 0;
    for (uint64_t i = 0; i < 3; ++i) {
      FrameDesc f = test::test_frame(i + 1, 1 + static_cast<uint32_t>(i % 2));
      f.payload_ref = PayloadRef{payload_segment, offset, payloads_[i].size()};
      offset += payloads_[i].size();
      if (i != 2) {
        f.metadata_ref = MetadataRef{metadata_segment, meta_offset, metadata_[i].size(), blake3(metadata_[i])};
      }
      meta_offset += metadata_[i].size();
      if (i == 2) {
        f.status = FrameStatus::Deleted;
        f.role = FrameRole::Tombstone;
      }
      if (i == 1) f.parent_frame_id = 1;
      rows_.push_back(f);
    }
    frames.frames = rows_;
    auto second = test::append_test_commit(path_, frames);
    ASSERT_TRUE(second.ok()) << second.error().to_string();

    auto opened = open_store_file(path_, registry_);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    shared_ = *opened;
    ASSERT_EQ(e().catalog.frame_form, FrameCatalogForm::Legacy);
    ASSERT_EQ(e().catalog.frame_locators.size(), 3u);
  }

  FileEngine& e() { return shared_->engine(); }

  // What each frame reads back as: its payload and its metadata.
  void expect_reads() {
    for (size_t i = 0; i < rows_.size(); ++i) {
      SCOPED_TRACE(i);
      auto row = frame_full(e(), rows_[i].frame_id);
      ASSERT_TRUE(row.ok()) << row.error().to_string();
      EXPECT_EQ(*row, rows_[i]);
      auto p = frame_payload(e(), rows_[i].frame_id);
      ASSERT_TRUE(p.ok()) << p.error().to_string();
      EXPECT_EQ(*p, payloads_[i]);
      auto m = read_metadata_ref(e(), rows_[i].frame_id);
      ASSERT_TRUE(m.ok()) << m.error().to_string();
      EXPECT_EQ(*m, i == 2 ? std::nullopt : std::optional<Bytes>(metadata_[i]));
    }
  }

  test::ScratchDir dir_;
  std::string path_;
  std::vector<Bytes> payloads_;
  std::vector<Bytes> metadata_;
  std::vector<FrameDesc> rows_;
  OpenRegistry registry_;
  std::shared_ptr<SharedEngine> shared_;
};

TEST_F(LegacyStore, RefusesFrameChangesYetServesEveryRead) {
  const Bytes payload = {1};
  const uint64_t next_frame = e().catalog.ids.frame;
  for (const Status& s : {[&] {
                            auto r = put_frame(e(), test::spec_of(1, payload));
                            return r.ok() ? ok_status() : Status(r.error());
                          }(),
                          delete_frame(e(), 1)}) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(s.error().message(), kLegacy);
  }
  EXPECT_EQ(e().catalog.ids.frame, next_frame);
  EXPECT_FALSE(e().staging.dirty);
  EXPECT_TRUE(e().staging.dirty_frame_ids.empty());
  EXPECT_TRUE(e().staging.pending_payloads.empty());

  // Through the mapping, and through the descriptor when the mapping does
  // not reach the record's segment.
  expect_reads();
  e().io.mapping.reset();
  expect_reads();
  auto unknown = frame_full(e(), 44);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::Format);
  EXPECT_EQ(unknown.error().message(), "frame_full: unknown frame_id 44");
}

TEST_F(LegacyStore, FrameViewsReadRowsThroughTheirRecords) {
  for (bool active_only : {false, true}) {
    SCOPED_TRACE(active_only);
    std::vector<FrameDesc> seen;
    ASSERT_TRUE(for_each_frame(
                    e(),
                    [&](const FrameDesc& row) {
                      seen.push_back(row);
                      return true;
                    },
                    active_only)
                    .ok());
    std::vector<FrameDesc> want = rows_;
    if (active_only) want.pop_back();  // frame 3 is deleted
    EXPECT_EQ(seen, want);
  }
  // Frames 1 and 3 are in collection 1, frame 2 in collection 2.
  EXPECT_EQ(count_frames(e()).value(), (RowCounts{3, 2}));
  EXPECT_EQ(count_frames(e(), 1).value(), (RowCounts{1, 1}));
  EXPECT_EQ(count_frames(e(), 2).value(), (RowCounts{2, 1}));

  // The metadata walk gives what read_metadata_ref gives, frame by frame.
  for (bool active_only : {false, true}) {
    SCOPED_TRACE(active_only);
    size_t visited = 0;
    ASSERT_TRUE(for_each_frame_metadata(
                    e(),
                    [&](const FrameMetadata& f) {
                      const FrameDesc& want = rows_[visited++];
                      EXPECT_EQ(f.frame_id, want.frame_id);
                      EXPECT_EQ(f.collection_id, want.collection_id);
                      EXPECT_EQ(f.status, want.status);
                      auto one = read_metadata_ref(e(), f.frame_id);
                      EXPECT_TRUE(one.ok());
                      EXPECT_EQ(f.metadata.has_value(), one->has_value());
                      if (f.metadata && *one) {
                        EXPECT_EQ(Bytes(f.metadata->begin(), f.metadata->end()), **one);
                      }
                      return true;
                    },
                    active_only)
                    .ok());
    EXPECT_EQ(visited, active_only ? 2u : 3u);
  }

  // A record that cannot be read ends the walk with its error.
  e().catalog.frame_locators[2] = e().catalog.frame_locators.at(1);
  size_t visited = 0;
  Status walk = for_each_frame(e(), [&](const FrameDesc&) { return ++visited > 0; });
  ASSERT_FALSE(walk.ok());
  EXPECT_EQ(walk.error().message(), "frame_full: locator pointed at frame_id 1 but expected 2");
  EXPECT_EQ(visited, 1u);
  auto counted = count_frames(e(), 2);
  ASSERT_FALSE(counted.ok());
  EXPECT_EQ(counted.error(), walk.error());
  // Counting every frame needs only the status index.
  EXPECT_TRUE(count_frames(e()).ok());
}

TEST_F(LegacyStore, LocatorRefusals) {
  const FrameLocator good = e().catalog.frame_locators.at(2);
  const FrameLocator first = e().catalog.frame_locators.at(1);
  // The frame records' segment is plain: its payload follows the header.
  const uint64_t payload_len = good.segment.length - kSegmentHeaderLen;
  struct Case {
    const char* name;
    FrameLocator locator;
    ErrorKind kind;
    std::string message;  // empty: the decoder's own
  };
  FrameLocator overflow = good;
  overflow.offset = UINT64_MAX;
  FrameLocator past = good;
  past.length = payload_len - good.offset + 1;
  FrameLocator tail = good;  // the segment's last byte alone
  tail.offset = payload_len - 1;
  tail.length = 1;
  const std::vector<Case> cases = {
      // The record of frame 1 under frame 2's key.
      {"decoded id differs", first, ErrorKind::Integrity, "frame_full: locator pointed at frame_id 1 but expected 2"},
      {"offset overflow", overflow, ErrorKind::Integrity, "frame_full: locator offset overflow"},
      {"past the payload", past, ErrorKind::Integrity,
       "frame_full: locator out of range (payload len " + std::to_string(payload_len) + ", locator end " +
           std::to_string(payload_len + 1) + ")"},
      {"not a record", tail, ErrorKind::Serde, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e().catalog.frame_locators[2] = c.locator;
    auto row = frame_full(e(), 2);
    ASSERT_FALSE(row.ok());
    EXPECT_EQ(row.error().kind(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(row.error().message(), c.message);
    }
    // The payload and metadata reads go through the row and fail alike.
    auto p = frame_payload(e(), 2);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), row.error());
    auto m = read_metadata_ref(e(), 2);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), row.error());
  }
  e().catalog.frame_locators[2] = good;
  auto row = frame_full(e(), 2);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(*row, rows_[1]);
}

}  // namespace
}  // namespace zorbet
