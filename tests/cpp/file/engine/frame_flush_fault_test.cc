// The early flush under faults: every system call it makes fails, is cut
// short or is interrupted in turn, and afterwards every staged frame must
// read back whole and no frame may name a segment the flush did not finish.
// Then the writer slot: a flush while another description holds byte 192.
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/engine/file_engine.h"
#include "file/engine/frame_ops.h"
#include "file/engine/writer_slot_hold.h"
#include "file/store/byte_range_lock.h"
#include "support/fault_layer.h"
#include "support/frame_store.h"
#include "support/sanitizer.h"
#include "testkit/text_payload.h"

namespace zorbet {
namespace {

using test::Call;
using test::Fault;
using test::FaultLayer;
using test::FrameStore;
using test::spec_of;

struct StagedFrame {
  uint64_t id = 0;
  Bytes payload;
  std::optional<Bytes> metadata;
};

constexpr size_t kMiB = 1024 * 1024;

// Stages four frames, 3 MiB and a little of payload, below the flush mark.
std::vector<StagedFrame> stage_below_the_mark(FileEngine& e) {
  std::vector<StagedFrame> frames;
  for (int i = 0; i < 4; ++i) {
    StagedFrame f;
    f.payload = test::text_like_payload(100 + i, i < 3 ? kMiB : 1000);
    if (i != 1) f.metadata = test::text_like_payload(200 + i, 8);
    auto id = put_frame(e, spec_of(1 + i % 2, f.payload, f.metadata));
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    f.id = id.ok() ? *id : 0;
    frames.push_back(std::move(f));
  }
  EXPECT_EQ(e.staging.pending_payloads.size(), 4u);
  return frames;
}

// The put that crosses 4 MiB and so flushes.
Result<uint64_t> put_crossing_the_mark(FileEngine& e, std::vector<StagedFrame>& frames) {
  StagedFrame f;
  f.payload = test::text_like_payload(999, kMiB);
  f.metadata = Bytes{9, 9, 9};
  Result<uint64_t> id = put_frame(e, spec_of(2, f.payload, f.metadata));
  // Staged whether or not its flush succeeds.
  f.id = e.catalog.ids.frame - 1;
  frames.push_back(std::move(f));
  return id;
}

// Every staged frame reads back whole, and every reference names a
// registered segment.
void expect_frames_whole(FileEngine& e, const std::vector<StagedFrame>& frames) {
  const SegmentRegistry& registry = e.segment_registry.registry();
  for (const StagedFrame& f : frames) {
    SCOPED_TRACE(f.id);
    auto row = frame_full(e, f.id);
    ASSERT_TRUE(row.ok()) << row.error().to_string();
    if (row->payload_ref) {
      EXPECT_NE(registry.find_entry(row->payload_ref->segment_id), nullptr);
    }
    if (row->metadata_ref) {
      EXPECT_NE(registry.find_entry(row->metadata_ref->segment_id), nullptr);
    }
    auto p = frame_payload(e, f.id);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    EXPECT_EQ(*p, f.payload);
    auto m = read_metadata_ref(e, f.id);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    EXPECT_EQ(*m, f.metadata);
  }
}

// The staging as a failed flush must leave it.
struct StagingMark {
  size_t registry_rows;
  SegmentIdSet dirty_segments;
  std::vector<PendingPayload> payloads;
  std::vector<PendingPayload> metadata;
  size_t payload_bytes;
  size_t metadata_bytes;
};
StagingMark mark_of(const FileEngine& e) {
  return {e.segment_registry.registry().entries().size(),
          e.staging.dirty_segment_ids,
          e.staging.pending_payloads,
          e.staging.pending_metadata,
          e.staging.pending_payload_bytes.size(),
          e.staging.pending_metadata_bytes.size()};
}

// A call of the flush by its place in the clean run.
struct FlushCall {
  Call call;
  uint64_t nth;  // among the calls of its kind
};

std::vector<FlushCall> calls_of_a_clean_flush() {
  FrameStore store(Durability::SyncAll);
  std::vector<StagedFrame> frames = stage_below_the_mark(store.e());
  FaultLayer layer;
  auto id = put_crossing_the_mark(store.e(), frames);
  EXPECT_TRUE(id.ok());
  std::vector<FlushCall> out;
  std::vector<uint64_t> seen(test::kCallKinds, 0);
  for (const test::CallRecord& r : layer.log()) {
    if (r.call == Call::Getpid) continue;
    out.push_back({r.call, seen[static_cast<size_t>(r.call)]++});
  }
  return out;
}

struct Injected {
  const char* name;
  Fault fault;
  bool recovers;  // the call is repeated or continued and the flush succeeds
};

std::vector<Injected> faults_for(Call call) {
  switch (call) {
    case Call::Write:
      return {{"EIO", Fault::fail(EIO), false},
              {"ENOSPC", Fault::fail(ENOSPC), false},
              {"no progress", Fault::limit(0), false},
              {"short", Fault::limit(100), true},
              {"EINTR", Fault::interrupt(), true}};
    case Call::Fsync: return {{"EIO", Fault::fail(EIO), false}, {"EINTR", Fault::interrupt(), true}};
    case Call::FcntlLock: return {{"EIO", Fault::fail(EIO), false}, {"EINTR", Fault::interrupt(), true}};
    default: return {{"EIO", Fault::fail(EIO), false}};
  }
}

TEST(EarlyFlushFaults, EveryCallOfTheFlushFailsInTurn) {
  const std::vector<FlushCall> calls = calls_of_a_clean_flush();
  // The lock, the appends of five Payload segments (the payloads of 1 MiB
  // each alone in one, the short one in another) synced once, the Metadata
  // segment's append synced, and the unlock.
  std::string order;
  for (const FlushCall& f : calls) order += std::string(test::call_name(f.call)) + " ";
  std::string payload_appends;
  for (int i = 0; i < 5; ++i) payload_appends += "fstat lseek write write ";
  ASSERT_EQ(order, "fcntl_lock " + payload_appends + "fsync fstat lseek write write fsync fcntl_lock ");
  size_t runs = 0;
  for (const FlushCall& at : calls) {
    for (const Injected& inj : faults_for(at.call)) {
      SCOPED_TRACE(std::string(test::call_name(at.call)) + " #" + std::to_string(at.nth) + ": " + inj.name);
      const size_t run = runs++;
      // Every third case under AddressSanitizer, where each costs 25 times
      // as much; the build without it runs them all.
      if (ZORBET_ADDRESS_SANITIZER && run % 3 != 0) continue;
      FrameStore store(Durability::SyncAll);
      FileEngine& e = store.e();
      std::vector<StagedFrame> frames = stage_below_the_mark(e);
      const StagingMark before = mark_of(e);
      Result<uint64_t> put = Error::other("not run");
      {
        FaultLayer layer;
        layer.at(at.call, at.nth, inj.fault);
        put = put_crossing_the_mark(e, frames);
      }
      EXPECT_EQ(e.writer_slot.holds, 0u);
      expect_frames_whole(e, frames);
      if (inj.recovers) {
        ASSERT_TRUE(put.ok()) << put.error().to_string();
        EXPECT_TRUE(e.staging.pending_payloads.empty());
        continue;
      }
      ASSERT_FALSE(put.ok());
      EXPECT_EQ(put.error().kind(), ErrorKind::Io) << put.error().to_string();
      // Nothing of the failed flush is referenced or registered, and
      // everything staged is staged still, the crossing frame included.
      const StagingMark after = mark_of(e);
      EXPECT_EQ(after.registry_rows, before.registry_rows);
      EXPECT_EQ(after.dirty_segments, before.dirty_segments);
      EXPECT_EQ(after.payloads.size(), before.payloads.size() + 1);
      EXPECT_TRUE(std::equal(before.payloads.begin(), before.payloads.end(), after.payloads.begin()));
      EXPECT_EQ(after.metadata.size(), before.metadata.size() + 1);
      EXPECT_EQ(after.payload_bytes, before.payload_bytes + kMiB);
      for (const StagedFrame& f : frames) EXPECT_FALSE(frame_full(e, f.id)->payload_ref.has_value());

      if (at.call == Call::Fsync) {
        // The data written before a failed sync may be gone: every mutator
        // is refused from now on.
        const std::string latched = test::latched_message();
        const Bytes one = {1};
        Status flushed = flush_pending_payloads(e);
        ASSERT_FALSE(flushed.ok());
        EXPECT_EQ(flushed.error().message(), latched);
        Status deleted = delete_frame(e, frames[0].id);
        ASSERT_FALSE(deleted.ok());
        EXPECT_EQ(deleted.error().message(), latched);
        auto again = put_frame(e, spec_of(1, one));
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().message(), latched);
        expect_frames_whole(e, frames);
        continue;
      }
      // Anything else can be retried: the next flush writes every frame.
      Status retried = flush_pending_payloads(e);
      ASSERT_TRUE(retried.ok()) << retried.error().to_string();
      for (const StagedFrame& f : frames) EXPECT_TRUE(frame_full(e, f.id)->payload_ref.has_value());
      expect_frames_whole(e, frames);
    }
  }
  EXPECT_GE(runs, 20u);
}

// ------------------------------------------------------------ writer slot

class FlushBesideAnotherWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    // A second engine on the same file, through its own description.
    auto other = open_store_file(store_.path(), other_registry_);
    ASSERT_TRUE(other.ok()) << other.error().to_string();
    other_ = *other;
    ASSERT_NE(&other_->engine(), &store_.e());
    store_.e().writer_slot.sleep_micros = [this](uint64_t us) { sleeps_.push_back(us); };
  }

  bool slot_free_for_other() {
    FileEngine& o = other_->engine();
    auto got = try_lock_byte(o.fd, kWriterLockByteOffset, o.owner);
    EXPECT_TRUE(got.ok());
    if (!got.ok() || *got != LockAttempt::Acquired) return false;
    EXPECT_TRUE(unlock_byte(o.fd, kWriterLockByteOffset, o.owner).ok());
    return true;
  }

  FrameStore store_{Durability::SyncAll};
  OpenRegistry other_registry_;
  std::shared_ptr<SharedEngine> other_;
  std::vector<uint64_t> sleeps_;
};

TEST_F(FlushBesideAnotherWriter, EarlyFlushIsBusyAndWritesNothing) {
  FileEngine& e = store_.e();
  std::vector<StagedFrame> frames = stage_below_the_mark(e);
  auto held = WriterSlotHold::acquire(other_->engine());
  ASSERT_TRUE(held.ok());
  const uint64_t size_before = test::read_file(store_.path()).size();

  Result<uint64_t> put = Error::other("not run");
  {
    FaultLayer layer;
    put = put_crossing_the_mark(e, frames);
    EXPECT_EQ(layer.count(test::kWriteCalls | test::kSyncCalls), 0u);
  }
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(put.error().message(), "writer slot lock contended past max attempts");
  ASSERT_EQ(sleeps_.size(), static_cast<size_t>(kWriterSlotMaxAttempts));
  for (size_t i = 0; i < sleeps_.size(); ++i) ASSERT_EQ(sleeps_[i], writer_slot_backoff_micros(int(i)));
  EXPECT_EQ(test::read_file(store_.path()).size(), size_before);
  EXPECT_EQ(e.staging.pending_payloads.size(), frames.size());
  EXPECT_EQ(e.writer_slot.holds, 0u);
  expect_frames_whole(e, frames);

  // Once the other writer is done, the flush goes through.
  ASSERT_TRUE(held->release().ok());
  sleeps_.clear();
  ASSERT_TRUE(flush_pending_payloads(e).ok());
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_GT(test::read_file(store_.path()).size(), size_before);
  expect_frames_whole(e, frames);
  EXPECT_TRUE(slot_free_for_other());
}

TEST_F(FlushBesideAnotherWriter, FlushInsideAnOuterHoldKeepsIt) {
  FileEngine& e = store_.e();
  std::vector<StagedFrame> frames = stage_below_the_mark(e);
  // As a commit does: the hold first, then the flush.
  auto outer = WriterSlotHold::acquire(e);
  ASSERT_TRUE(outer.ok());
  FaultLayer layer;
  ASSERT_TRUE(flush_pending_payloads(e).ok());
  // No lock call of its own, so no unlock either.
  EXPECT_EQ(layer.count(Call::FcntlLock), 0u);
  EXPECT_EQ(e.writer_slot.holds, 1u);
  EXPECT_FALSE(slot_free_for_other());
  ASSERT_TRUE(outer->release().ok());
  EXPECT_TRUE(slot_free_for_other());
  expect_frames_whole(e, frames);
}

}  // namespace
}  // namespace zorbet
