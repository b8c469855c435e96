// Frames: put, delete, flush and the reads, on a store made with the testkit
// and opened through a private registry. The refusals are tables, in the
// order the operations check them.
#include "file/engine/frame_ops.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/blake3/blake3.h"
#include "file/catalog/catalog_io.h"
#include "file/catalog/catalog_table.h"
#include "file/engine/commit.h"
#include "file/engine/commit/index_writers.h"
#include "file/engine/file_engine.h"
#include "file/store/segment_zstd.h"
#include "support/fault_layer.h"
#include "support/frame_store.h"
#include "testkit/text_payload.h"

namespace zorbet {
namespace {

using test::Call;
using test::FaultLayer;
using test::FrameStore;
using test::spec_of;

// The message every frame mutator gives when getpid reports a process other than the one that
// opened the store; the "another process" case below produces it by making getpid return its own
// pid plus one.
constexpr const char* kInherited = "store handle was inherited across fork; open the store again in this process";
// The refusal for changing frames while the catalog is in the legacy record form; the table
// produces it by setting FrameCatalogForm::Legacy on the engine directly.
constexpr const char* kLegacy =
    "frame catalog is in the legacy record form; compact the store before changing frames or vectors";
// 2^60 = 1152921504606846976. Times from -kLimit to kLimit inclusive are accepted, so kLimit + 1
// is the smallest refused value and prints as 1152921504606846977 in the expected messages.
constexpr int64_t kLimit = int64_t{1} << 60;

using test::latched_message;

// Checks the kind and the exact message. A failed ASSERT here returns only from this helper, so
// the calling test goes on with the failure already recorded.
void expect_error(const Status& s, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(s.ok()) << "expected: " << message;
  EXPECT_EQ(s.error().kind(), kind) << s.error().to_string();
  EXPECT_EQ(s.error().message(), message);
}
// The same check for a Result<T>, so a test can pass put_frame or frame_payload's return directly.
template <class T>
void expect_error(const Result<T>& r, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(r.ok()) << "expected: " << message;
  EXPECT_EQ(r.error().kind(), kind) << r.error().to_string();
  EXPECT_EQ(r.error().message(), message);
}

// Drops the value and keeps only success or the error, so read lambdas with different result types
// all fit one std::function<Status()>.
template <class T>
Status status_of(const Result<T>& r) {
  return r.ok() ? ok_status() : Status(r.error());
}

// What a refusal must leave alone.
struct StagedView {
  // Size of the catalog's frame table.
  size_t rows;
  // Staged payload records not yet flushed.
  size_t pending;
  size_t dirty_frames;
  // The id the next put would take; a refused put must not use it up.
  uint64_t next_frame;
  bool dirty;
  // A refused delete must not bump this counter.
  uint64_t deleted;
};
// Copies sizes and scalars only, so two equal views mean nothing was added or counted, not that no
// entry's contents changed.
StagedView view(const FileEngine& e) {
  return {e.catalog.tables.frames.size(),
          e.staging.pending_payloads.size(),
          e.staging.dirty_frame_ids.size(),
          e.catalog.ids.frame,
          e.staging.dirty,
          e.catalog.deleted_frame_count};
}
// Field by field, so a failure names the field that moved.
void expect_same(const StagedView& a, const StagedView& b) {
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.pending, b.pending);
  EXPECT_EQ(a.dirty_frames, b.dirty_frames);
  EXPECT_EQ(a.next_frame, b.next_frame);
  EXPECT_EQ(a.dirty, b.dirty);
  EXPECT_EQ(a.deleted, b.deleted);
}

// One refusal: what to do to the engine and the fault layer first, and the
// error expected.
struct Refusal {
  const char* name;
  // Null when the case is made by changing the input rather than the engine; the loops pick those
  // cases by name.
  std::function<void(FileEngine&, FaultLayer&)> setup;
  ErrorKind kind;
  // Compared exactly, so any change of wording breaks the table.
  std::string message;
};

// The refusals every frame mutator shares, in their order.
std::vector<Refusal> mutator_refusals() {
  // Each setup leaves one condition unmet on an otherwise fit engine, run on a fresh store, so the
  // expected error also shows that no other check fires on that engine first.
  return {
      {"read-only", [](FileEngine& e, FaultLayer&) { e.io.writable = false; }, ErrorKind::Unsupported,
       "file opened read-only"},
      {"another process",
       [](FileEngine&, FaultLayer& layer) { layer.always(Call::Getpid, test::Fault::returns(::getpid() + 1)); },
       ErrorKind::Unsupported, kInherited},
      {"sync failure latched", [](FileEngine& e, FaultLayer&) { e.sync_latch.record(Error::io(EIO)); }, ErrorKind::Io,
       latched_message()},
      {"legacy frame catalog", [](FileEngine& e, FaultLayer&) { e.catalog.frame_form = FrameCatalogForm::Legacy; },
       ErrorKind::Unsupported, kLegacy},
      {"registry load fails",
       [](FileEngine& e, FaultLayer& layer) {
         // Not loaded yet (the open loads it; a later load may still fail).
         e.segment_registry.registry() = SegmentRegistry{};
         // From here every read call fails with EIO, so the registry load the emptied registry
         // needs fails and the mutator returns that error unchanged; the expected message is taken
         // from Error::io(EIO) so it tracks whatever text that gives.
         layer.always(test::kReadCalls, test::Fault::fail(EIO));
       },
       ErrorKind::Io, Error::io(EIO).message()},
  };
}

// The shared refusals, then put's own checks of its input and of the frame counter; the input
// cases have a null setup and get their change from the name inside the loop.
TEST(PutFrame, RefusalsInOrder) {
  std::vector<Refusal> cases = mutator_refusals();
  // 9 names no collection of the store, so the lookup fails once the shared checks pass.
  cases.push_back({"unknown collection", nullptr, ErrorKind::Format, "unknown collection id: 9"});
  cases.push_back({"created_at past 2^60", nullptr, ErrorKind::Format,
                   "put_frame: created_at 1152921504606846977 is outside the supported range of -2^60..=2^60 "
                   "seconds"});
  cases.push_back({"created_at before -2^60", nullptr, ErrorKind::Format,
                   "put_frame: created_at -1152921504606846977 is outside the supported range of -2^60..=2^60 "
                   "seconds"});
  // created_at is left to the clock here, so only updated_at is out of range; INT64_MAX is far
  // past 2^60.
  cases.push_back({"updated_at past 2^60", nullptr, ErrorKind::Format,
                   "put_frame: updated_at 9223372036854775807 is outside the supported range of -2^60..=2^60 "
                   "seconds"});
  // A zero counter is refused rather than handed out as an id.
  cases.push_back({"frame counter at zero", [](FileEngine& e, FaultLayer&) { e.catalog.ids.frame = 0; },
                   ErrorKind::Format, "next frame id must be non-zero"});
  // With the counter at UINT64_MAX it cannot advance past the id it would hand out, so the put is
  // refused.
  cases.push_back({"frame ids used up", [](FileEngine& e, FaultLayer&) { e.catalog.ids.frame = UINT64_MAX; },
                   ErrorKind::Format, "frame id space exhausted"});

  const Bytes payload = {1, 2, 3};
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    FrameStore store;
    FileEngine& e = store.e();
    FrameSpec spec = spec_of(1, payload);
    const std::string name = c.name;
    // These names must match the table's exactly; a mismatch leaves the spec valid, the put
    // succeeds and expect_error fails.
    if (name == "unknown collection") spec.collection_id = 9;
    if (name == "created_at past 2^60") spec.created_at = kLimit + 1;
    if (name == "created_at before -2^60") spec.created_at = -kLimit - 1;
    if (name == "updated_at past 2^60") spec.updated_at = INT64_MAX;
    // Made before the setup because some setups install rules on it; it also records every call
    // for the write and sync count below.
    FaultLayer layer;
    if (c.setup) c.setup(e, layer);
    const StagedView before = view(e);
    // The put is refused, the staged view is unchanged and no write or sync was issued.
    expect_error(put_frame(e, spec), c.kind, c.message);
    expect_same(before, view(e));
    EXPECT_EQ(layer.count(test::kWriteCalls | test::kSyncCalls), 0u);
  }
}

// Exactly ±2^60 is accepted, so both ends of the range are inclusive; opposite signs for the two
// fields try each bound on each field.
TEST(PutFrame, TimesAtTheLimitsAreTaken) {
  FrameStore store;
  FileEngine& e = store.e();
  const Bytes payload = {9};
  for (int64_t t : {kLimit, -kLimit}) {
    FrameSpec spec = spec_of(2, payload);
    spec.created_at = t;
    spec.updated_at = -t;
    auto id = put_frame(e, spec);
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    auto row = frame_full(e, *id);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->created_at, t);
    EXPECT_EQ(row->updated_at, -t);
  }
}

TEST(PutFrame, StagesTheRowAsGiven) {
  FrameStore store;
  FileEngine& e = store.e();
  const Bytes payload = {1, 2};
  const Bytes metadata = {7};
  FrameSpec spec = spec_of(2, payload, metadata);
  spec.created_at = 100;
  spec.updated_at = 200;
  spec.parent_frame_id = 55;
  spec.reserved_u32_1 = 3;
  spec.reserved_u32_2 = 4;
  spec.role = FrameRole::Child;
  // The returned id is the counter's value before the put, and the counter then moves up by one.
  const uint64_t next = e.catalog.ids.frame;
  auto id = put_frame(e, spec);
  ASSERT_TRUE(id.ok()) << id.error().to_string();
  EXPECT_EQ(*id, next);
  EXPECT_EQ(e.catalog.ids.frame, next + 1);

  FrameDesc want;
  want.frame_id = *id;
  want.collection_id = 2;
  want.role = FrameRole::Child;
  want.created_at = 100;
  want.updated_at = 200;
  want.parent_frame_id = 55;
  want.reserved_u32_1 = 3;
  want.reserved_u32_2 = 4;
  auto row = frame_full(e, *id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(*row, want);
  EXPECT_EQ(e.catalog.tables.frames.find_stub(*id)->status, FrameStatus::Active);
  EXPECT_TRUE(e.staging.dirty_frame_ids.count(*id));
  EXPECT_TRUE(e.staging.dirty);
  // One record each for the payload and the metadata: the frame id, 0 and the byte count, 2 for
  // the payload and 1 for the metadata.
  EXPECT_EQ(e.staging.pending_payloads, (std::vector<PendingPayload>{{*id, 0, 2}}));
  EXPECT_EQ(e.staging.pending_metadata, (std::vector<PendingPayload>{{*id, 0, 1}}));

  // Absent times are the clock's, the same reading for both.
  auto clocked = put_frame(e, spec_of(1, payload));
  ASSERT_TRUE(clocked.ok());
  auto clocked_row = frame_full(e, *clocked);
  ASSERT_TRUE(clocked_row.ok());
  // A clock reading well above zero shows the time was filled in, and both fields carry the same
  // reading.
  EXPECT_GT(clocked_row->created_at, 1600000000);
  EXPECT_EQ(clocked_row->created_at, clocked_row->updated_at);
}

// The shared refusals, then an id never put (77) and a second delete of frame 1; every case first
// puts frame 1, so the store has exactly one frame.
TEST(DeleteFrame, RefusalsInOrder) {
  std::vector<Refusal> cases = mutator_refusals();
  cases.push_back({"unknown id", nullptr, ErrorKind::Format, "unknown active frame id: 77"});
  cases.push_back({"deleted twice", nullptr, ErrorKind::Format, "unknown active frame id: 1"});
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    FrameStore store;
    FileEngine& e = store.e();
    const Bytes payload = {1};
    auto id = put_frame(e, spec_of(1, payload));
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(*id, 1u);
    uint64_t target = *id;
    if (std::string(c.name) == "unknown id") target = 77;
    // After the first delete the row is Deleted, so the second finds no active frame 1 and reports
    // it like an unknown id.
    if (std::string(c.name) == "deleted twice") {
      ASSERT_TRUE(delete_frame(e, target).ok());
    }
    FaultLayer layer;
    if (c.setup) c.setup(e, layer);
    const StagedView before = view(e);
    // The row itself, not only the counts, must survive a refused delete.
    const auto row_before = e.catalog.tables.frames.get(*id);
    expect_error(delete_frame(e, target), c.kind, c.message);
    expect_same(before, view(e));
    EXPECT_EQ(e.catalog.tables.frames.get(*id), row_before);
  }
}

TEST(DeleteFrame, MarksTheRowAndKeepsItsBytes) {
  FrameStore store;
  FileEngine& e = store.e();
  const Bytes payload = {4, 5, 6};
  const Bytes metadata = {8, 9};
  // The first frame is never deleted; it is there so the flush below has more than the target
  // frame to write.
  auto staged = put_frame(e, spec_of(1, payload, metadata));
  auto flushed = put_frame(e, spec_of(2, payload, metadata));
  ASSERT_TRUE(staged.ok() && flushed.ok());
  ASSERT_TRUE(flush_pending_payloads(e).ok());
  // Put after the flush, so of the two deleted frames one has its bytes in a segment and one only
  // in staging.
  auto still_staged = put_frame(e, spec_of(1, payload, metadata));
  ASSERT_TRUE(still_staged.ok());
  // Cleared so the checks below see only what the delete itself marks.
  e.staging.dirty_frame_ids.clear();
  e.staging.dirty = false;

  for (uint64_t id : {*flushed, *still_staged}) {
    SCOPED_TRACE(id);
    const uint64_t deleted_before = e.catalog.deleted_frame_count;
    ASSERT_TRUE(delete_frame(e, id).ok());
    auto row = frame_full(e, id);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->status, FrameStatus::Deleted);
    // A delete rewrites the role to Tombstone as well as the status.
    EXPECT_EQ(row->role, FrameRole::Tombstone);
    EXPECT_GT(row->updated_at, 1600000000);
    EXPECT_EQ(e.catalog.tables.frames.find_stub(id)->status, FrameStatus::Deleted);
    EXPECT_EQ(e.catalog.deleted_frame_count, deleted_before + 1);
    EXPECT_TRUE(e.staging.dirty_frame_ids.count(id));
    EXPECT_TRUE(e.staging.dirty);
    // A deleted frame keeps its payload and metadata, staged or flushed.
    auto p = frame_payload(e, id);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    EXPECT_EQ(*p, payload);
    auto m = read_metadata_ref(e, id);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    EXPECT_EQ(*m, std::optional<Bytes>(metadata));
  }
  // A still-staged deleted frame is flushed like any other.
  ASSERT_TRUE(flush_pending_payloads(e).ok());
  auto p = frame_payload(e, *still_staged);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, payload);
}

// ------------------------------------------------------------------- reads

TEST(FrameReads, RefusalsInOrder) {
  // One frame is flushed with 3000 payload bytes and 4 metadata bytes; each case damages a copy of
  // its row, reads through one function and puts the good row back.
  FrameStore store;
  FileEngine& e = store.e();
  const Bytes payload = test::text_like_payload(1, 3000);
  const Bytes metadata = {1, 2, 3, 4};
  auto id = put_frame(e, spec_of(1, payload, metadata));
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(flush_pending_payloads(e).ok());
  const FrameDesc good = *frame_full(e, *id);
  // The metadata segment's id and offset appear in the checksum message below.
  const SegmentRef metadata_segment = e.segment_registry.find(good.metadata_ref->segment_id).value();

  struct Case {
    const char* name;
    std::function<void(FrameDesc&)> change;  // to the frame's row
    std::function<Status()> read;
    ErrorKind kind;
    std::string message;
  };
  auto payload_read = [&] { return status_of(frame_payload(e, *id)); };
  auto metadata_read = [&] { return status_of(read_metadata_ref(e, *id)); };
  const std::vector<Case> cases = {
      {"frame_full: unknown id", nullptr, [&] { return status_of(frame_full(e, 999)); }, ErrorKind::Format,
       "frame_full: unknown frame_id 999"},
      {"frame_payload: unknown id", nullptr, [&] { return status_of(frame_payload(e, 999)); }, ErrorKind::Format,
       "frame_full: unknown frame_id 999"},
      {"frame_payload: compressed encoding", [](FrameDesc& d) { d.payload_encoding = PayloadEncoding::ReservedZstd; },
       payload_read, ErrorKind::Unsupported, "compressed frame payloads are not implemented in v0.1-alpha"},
      {"frame_payload: no payload ref", [](FrameDesc& d) { d.payload_ref.reset(); }, payload_read, ErrorKind::Format,
       "frame has no materialized payload"},
      {"frame_payload: segment not registered", [](FrameDesc& d) { d.payload_ref->segment_id = 4040; }, payload_read,
       ErrorKind::Integrity, "frame_payload: segment 4040 missing from registry"},
      {"frame_payload: range overflow", [](FrameDesc& d) { d.payload_ref->offset = UINT64_MAX; }, payload_read,
       ErrorKind::Format, "payload ref range overflow"},
      {"frame_payload: range past the payload", [&](FrameDesc& d) { d.payload_ref->length = payload.size() + 1; },
       payload_read, ErrorKind::Integrity, "payload ref exceeds segment uncompressed length"},
      {"read_metadata_ref: unknown id", nullptr, [&] { return status_of(read_metadata_ref(e, 999)); },
       ErrorKind::Format, "frame_full: unknown frame_id 999"},
      {"read_metadata_ref: segment not registered", [](FrameDesc& d) { d.metadata_ref->segment_id = 4041; },
       metadata_read, ErrorKind::Integrity, "read_metadata_ref: segment 4041 missing from registry"},
      {"read_metadata_ref: range overflow", [](FrameDesc& d) { d.metadata_ref->offset = UINT64_MAX; }, metadata_read,
       ErrorKind::Integrity, "read_metadata_ref: range overflow"},
      {"read_metadata_ref: range past the segment", [](FrameDesc& d) { d.metadata_ref->offset = 2; }, metadata_read,
       ErrorKind::Integrity, "read_metadata_ref: range 2..6 out of segment payload len 4"},
      {"read_metadata_ref: checksum", [](FrameDesc& d) { d.metadata_ref->checksum[0] ^= 1; }, metadata_read,
       ErrorKind::Integrity,
       "read_metadata_ref: Metadata segment " + std::to_string(metadata_segment.segment_id) + " at offset " +
           std::to_string(metadata_segment.offset) + " is damaged: metadata checksum mismatch"},
  };
  // Each case starts from the good row and restores it afterwards; expect_error returns normally
  // even when it fails, so the restore always runs and the next case starts clean.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDesc row = good;
    if (c.change) c.change(row);
    // The damaged row replaces the frame's row in the catalog table in memory; nothing is written
    // to the file.
    e.catalog.tables.frames.upsert(row);
    expect_error(c.read(), c.kind, c.message);
    e.catalog.tables.frames.upsert(good);
  }
  // The untouched row reads back.
  auto p = frame_payload(e, *id);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, payload);
}

// -------------------------------------------------------------- edge cases

TEST(FrameEdges, TwoHandlesOfOneFileSeeTheSameStagedFrames) {
  // Opened twice in one registry, so both handles share the live engine, and what one stages the
  // other reads before any flush.
  test::ScratchDir dir;
  const std::string path = dir.path("s.zbs");
  test::create_store(path);
  ASSERT_TRUE(test::append_test_commit(path, test::two_collections()).ok());
  OpenRegistry registry;
  auto first = open_store_file(path, registry);
  auto second = open_store_file(path, registry);
  ASSERT_TRUE(first.ok() && second.ok());
  const Bytes payload = {3, 1, 4};
  const Bytes metadata = {1, 5};
  auto id = put_frame((*first)->engine(), spec_of(1, payload, metadata));
  ASSERT_TRUE(id.ok());
  auto p = frame_payload((*second)->engine(), *id);
  auto m = read_metadata_ref((*second)->engine(), *id);
  ASSERT_TRUE(p.ok() && m.ok());
  EXPECT_EQ(*p, payload);
  EXPECT_EQ(*m, std::optional<Bytes>(metadata));
}

// An empty payload still gets a reference after the flush, of length 0; no metadata gives no
// reference, and reading it gives nullopt rather than an error.
TEST(FrameEdges, EmptyPayloadAndNoMetadata) {
  FrameStore store;
  FileEngine& e = store.e();
  const Bytes empty;
  const Bytes some = {1, 2, 3};
  auto a = put_frame(e, spec_of(1, empty));
  auto b = put_frame(e, spec_of(1, some));
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(flush_pending_payloads(e).ok());
  for (uint64_t id : {*a, *b}) {
    auto row = frame_full(e, id);
    ASSERT_TRUE(row.ok());
    ASSERT_TRUE(row->payload_ref.has_value());
    EXPECT_FALSE(row->metadata_ref.has_value());
    auto m = read_metadata_ref(e, id);
    ASSERT_TRUE(m.ok());
    EXPECT_FALSE(m->has_value());
  }
  EXPECT_EQ(frame_full(e, *a)->payload_ref->length, 0u);
  auto p = frame_payload(e, *a);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_TRUE(p->empty());

  // A batch of empty payloads only: one empty zstd stream.
  auto c = put_frame(e, spec_of(2, empty));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(flush_pending_payloads(e).ok());
  auto q = frame_payload(e, *c);
  ASSERT_TRUE(q.ok()) << q.error().to_string();
  EXPECT_TRUE(q->empty());
}

// 4 MiB is 4194304 bytes. {4194303} stays pending with no segment; {4194303, 1} reaches 4194304
// exactly on the second put and flushes two segments; {4194304} flushes alone in one; {4194300, 3,
// 0, 1} stages three and the last byte reaches the mark, so the flush starts on reaching 4 MiB,
// not only on passing it.
TEST(FrameEdges, PendingBytesFlushAtFourMebibytes) {
  struct Case {
    std::vector<size_t> sizes;
    std::vector<size_t> pending_after;  // pending records after each put
    size_t segments;                    // Payload segments the flush wrote
  };
  const std::vector<Case> cases = {
      {{4194303}, {1}, 0},
      {{4194303, 1}, {1, 0}, 2},
      {{4194304}, {0}, 1},
      {{4194300, 3, 0, 1}, {1, 2, 3, 0}, 2},
  };
  for (const Case& c : cases) {
    FrameStore store;
    FileEngine& e = store.e();
    // Counted before the puts, so the difference is only what the flush registered.
    const size_t registered = e.segment_registry.registry().entries().size();
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      // Each frame's bytes are its own letter, so a read from the wrong frame shows.
      const Bytes payload(c.sizes[i], static_cast<uint8_t>('a' + i));
      auto id = put_frame(e, spec_of(1, payload));
      ASSERT_TRUE(id.ok()) << id.error().to_string();
      ids.push_back(*id);
      EXPECT_EQ(e.staging.pending_payloads.size(), c.pending_after[i]) << i;
    }
    // In every case a flush happens, if at all, on the last put, so either every frame has a
    // reference or none has.
    const bool flushed = c.pending_after.back() == 0;
    EXPECT_EQ(e.segment_registry.registry().entries().size(), registered + c.segments);
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(frame_full(e, ids[i])->payload_ref.has_value(), flushed);
      auto p = frame_payload(e, ids[i]);
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(*p, Bytes(c.sizes[i], static_cast<uint8_t>('a' + i)));
    }
  }
}

// Frames still staged are read from staging memory: the layer records no system call at all.
TEST(FrameEdges, StagedReadsTouchNoFile) {
  FrameStore store;
  FileEngine& e = store.e();
  const Bytes payload = {5, 6, 7};
  const Bytes metadata = {1};
  auto id = put_frame(e, spec_of(1, payload, metadata));
  auto bare = put_frame(e, spec_of(1, payload));
  ASSERT_TRUE(id.ok() && bare.ok());
  FaultLayer layer;
  auto p = frame_payload(e, *id);
  auto m = read_metadata_ref(e, *id);
  auto none = read_metadata_ref(e, *bare);
  ASSERT_TRUE(p.ok() && m.ok() && none.ok());
  EXPECT_EQ(*p, payload);
  EXPECT_EQ(*m, std::optional<Bytes>(metadata));
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(layer.log().empty());
}

// What the file holds at `ref`: its header and stored payload.
struct SegmentOnDisk {
  SegmentHeader header;
  Bytes stored;
};
// ref.length covers the header and the stored bytes, so the stored part is ref.length minus
// kSegmentHeaderLen bytes after the header.
SegmentOnDisk segment_on_disk(const std::string& path, const SegmentRef& ref) {
  const Bytes file = test::read_file(path);
  EXPECT_LE(ref.offset + ref.length, file.size());
  auto header =
      SegmentHeader::decode(std::span<const uint8_t, kSegmentHeaderLen>(file.data() + ref.offset, kSegmentHeaderLen));
  EXPECT_TRUE(header.ok());
  auto first = file.begin() + static_cast<std::ptrdiff_t>(ref.offset + kSegmentHeaderLen);
  return {*header, Bytes(first, first + static_cast<std::ptrdiff_t>(ref.length - kSegmentHeaderLen))};
}

// SyncAll and FullSync sync once after the Payload segment and once more after the Metadata
// segment, so 2 with metadata and 1 without; Buffered never syncs during the flush.
TEST(FrameFlush, WritesOnePayloadAndOneMetadataSegmentSyncedPerMode) {
  struct Case {
    Durability mode;
    bool metadata;
    uint64_t syncs;
  };
  const std::vector<Case> cases = {
      {Durability::SyncAll, true, 2},   {Durability::SyncAll, false, 1}, {Durability::FullSync, true, 2},
      {Durability::FullSync, false, 1}, {Durability::Buffered, true, 0}, {Durability::Buffered, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(durability_name(c.mode)) + (c.metadata ? " with metadata" : " without"));
    FrameStore store(c.mode);
    FileEngine& e = store.e();
    // Three payloads of 700, 0 and 300 bytes; metadata of 2 bytes, none and 1 byte.
    std::vector<Bytes> payloads = {test::text_like_payload(1, 700), {}, test::text_like_payload(2, 300)};
    std::vector<std::optional<Bytes>> metadata = {Bytes{1, 2}, std::nullopt, Bytes{3}};
    if (!c.metadata) metadata = {std::nullopt, std::nullopt, std::nullopt};
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < payloads.size(); ++i) {
      auto id = put_frame(e, spec_of(1, payloads[i], metadata[i]));
      ASSERT_TRUE(id.ok());
      ids.push_back(*id);
    }
    // Cleared so the later check sees that the flush itself marks every frame it gives references.
    e.staging.dirty_frame_ids.clear();
    const uint64_t size_before = test::read_file(store.path()).size();
    // The Payload segment takes this id and the Metadata segment the next.
    const uint64_t next_segment = e.catalog.ids.segment;

    FaultLayer layer;
    ASSERT_TRUE(flush_pending_payloads(e).ok());
    EXPECT_EQ(layer.count(Call::Fsync), c.syncs);
    layer.clear_rules();

    // The segments, their registry rows and nothing else.
    const SegmentRegistry& registry = e.segment_registry.registry();
    const SegmentCatalogEntry* pay = registry.find_entry(next_segment);
    ASSERT_NE(pay, nullptr);
    // The flush appends: the Payload segment starts at the old end of the file.
    EXPECT_EQ(pay->root.offset, size_before);
    Bytes concatenated;
    for (const Bytes& p : payloads) concatenated.insert(concatenated.end(), p.begin(), p.end());
    const SegmentOnDisk pay_disk = segment_on_disk(store.path(), pay->root);
    EXPECT_EQ(pay_disk.header.segment_type, SegmentType::Payload);
    EXPECT_EQ(pay_disk.header.segment_id, next_segment);
    EXPECT_EQ(pay_disk.header.compression, SegmentCompression::Zstd);
    // The empty payload counts as an item, so 3, and the uncompressed length is 700 + 0 + 300 =
    // 1000.
    EXPECT_EQ(pay_disk.header.item_count, 3u);
    EXPECT_EQ(pay_disk.header.uncompressed_length, concatenated.size());
    EXPECT_EQ(pay_disk.header.payload_length, pay_disk.stored.size());
    // The checksum covers the stored, compressed bytes, not the payloads before compression.
    EXPECT_EQ(pay_disk.header.checksum, blake3(pay_disk.stored));
    auto decoded = zstd_decode_exact(pay_disk.stored, concatenated.size());
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, concatenated);
    EXPECT_EQ(pay->compression, SegmentCompression::Zstd);
    EXPECT_EQ(pay->item_count, 3u);
    EXPECT_EQ(pay->uncompressed_length, concatenated.size());

    uint64_t end = pay->root.offset + pay->root.length;
    std::set<uint64_t> want_dirty_segments = {next_segment};
    if (c.metadata) {
      const SegmentCatalogEntry* meta = registry.find_entry(next_segment + 1);
      ASSERT_NE(meta, nullptr);
      EXPECT_EQ(meta->root.offset, end);
      const SegmentOnDisk meta_disk = segment_on_disk(store.path(), meta->root);
      EXPECT_EQ(meta_disk.header.segment_type, SegmentType::Metadata);
      EXPECT_EQ(meta_disk.header.compression, SegmentCompression::None);
      // Only the two frames with metadata are items, stored uncompressed as {1, 2} followed by
      // {3}.
      EXPECT_EQ(meta_disk.header.item_count, 2u);
      EXPECT_EQ(meta_disk.stored, (Bytes{1, 2, 3}));
      EXPECT_EQ(meta_disk.header.checksum, blake3(meta_disk.stored));
      end += meta->root.length;
      want_dirty_segments.insert(next_segment + 1);
      EXPECT_EQ(e.catalog.ids.segment, next_segment + 2);
    } else {
      EXPECT_EQ(registry.find_entry(next_segment + 1), nullptr);
      EXPECT_EQ(e.catalog.ids.segment, next_segment + 1);
    }
    // The file ends right after the last segment, so the flush wrote nothing else.
    EXPECT_EQ(test::read_file(store.path()).size(), end);
    EXPECT_EQ(e.staging.dirty_segment_ids, want_dirty_segments);

    // Every staged frame has its references and is marked changed.
    uint64_t offset = 0;
    uint64_t meta_offset = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      const FrameDesc row = *frame_full(e, ids[i]);
      // Offsets run through the concatenation: 0 with length 700, 700 with length 0, and 700 with
      // length 300.
      EXPECT_EQ(row.payload_ref, (PayloadRef{next_segment, offset, payloads[i].size()}));
      offset += payloads[i].size();
      if (metadata[i]) {
        // Metadata offsets are 0 and then 2, and each reference carries the blake3 hash of its own
        // bytes.
        EXPECT_EQ(row.metadata_ref,
                  (MetadataRef{next_segment + 1, meta_offset, metadata[i]->size(), blake3(*metadata[i])}));
        meta_offset += metadata[i]->size();
      } else {
        EXPECT_FALSE(row.metadata_ref.has_value());
      }
      EXPECT_TRUE(e.staging.dirty_frame_ids.count(ids[i]));
      auto p = frame_payload(e, ids[i]);
      ASSERT_TRUE(p.ok()) << p.error().to_string();
      EXPECT_EQ(*p, payloads[i]);
      auto m = read_metadata_ref(e, ids[i]);
      ASSERT_TRUE(m.ok()) << m.error().to_string();
      EXPECT_EQ(*m, metadata[i]);
    }
    EXPECT_TRUE(e.staging.pending_payloads.empty());
    EXPECT_TRUE(e.staging.pending_payload_bytes.empty());
    EXPECT_TRUE(e.staging.pending_metadata.empty());
    EXPECT_TRUE(e.staging.pending_metadata_bytes.empty());
    EXPECT_EQ(e.writer_slot.holds, 0u);

    // Nothing pending: a flush writes nothing.
    layer.clear_log();
    ASSERT_TRUE(flush_pending_payloads(e).ok());
    EXPECT_EQ(layer.count(test::kWriteCalls | test::kSyncCalls | Call::FcntlLock), 0u);
  }
}

// Reads of frames just flushed come from the bytes the flush wrote, which
// the flush leaves in the payload cache: nothing is read from the file, even
// after the stored bytes are damaged behind the engine's back. Without room
// in the cache, every read goes to the file, decodes, and finds the damage.
TEST(FrameReads, JustFlushedFramesAreServedFromWhatTheFlushWrote) {
  struct Case {
    const char* name;
    uint64_t budget;
    bool damage_stored;  // flip a stored byte of the segment after the flush
  };
  const std::vector<Case> cases = {
      {"cached", PayloadCache::kDefaultBudget, false},
      {"cached, stored byte damaged", PayloadCache::kDefaultBudget, true},
      {"no room", 0, false},
      {"no room, stored byte damaged", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameStore store;
    FileEngine& e = store.e();
    // A budget of 0 leaves no room, so every read goes to the file.
    set_payload_cache_budget(e, c.budget);
    std::vector<uint64_t> ids;
    std::vector<Bytes> payloads;
    // 40 payloads of 2000 bytes, enough for the flush to spread them over several segments.
    for (uint32_t i = 0; i < 40; ++i) {
      payloads.push_back(test::text_like_payload(i, 2000));
      auto id = put_frame(e, spec_of(1, payloads.back()));
      ASSERT_TRUE(id.ok()) << id.error().to_string();
      ids.push_back(*id);
    }
    ASSERT_TRUE(flush_pending_payloads(e).ok());
    const PayloadRef first_ref = *frame_full(e, ids[0])->payload_ref;
    const std::optional<SegmentCatalogEntry> entry = e.segment_registry.find_entry(first_ref.segment_id);
    ASSERT_TRUE(entry.has_value());
    ASSERT_EQ(entry->compression, SegmentCompression::Zstd);
    if (c.damage_stored) {
      // One byte overwritten 10 bytes past the header, inside the stored bytes of the first
      // segment.
      const uint8_t flipped = 0xA5;
      ASSERT_EQ(::pwrite(e.fd, &flipped, 1, static_cast<off_t>(entry->root.offset + kSegmentHeaderLen + 10)), 1);
    }

    // The flush wrote several segments; the damage is in the first.
    ASSERT_NE(frame_full(e, ids.back())->payload_ref->segment_id, first_ref.segment_id);
    FaultLayer layer;
    size_t damaged = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      auto p = frame_payload(e, ids[i]);
      // Only frames of the damaged segment fail, and only when they are read from the file.
      if (c.damage_stored && c.budget == 0 && frame_full(e, ids[i])->payload_ref->segment_id == entry->segment_id) {
        expect_error(p, ErrorKind::Integrity,
                     "frame_payload: Payload segment " + std::to_string(entry->segment_id) + " at offset " +
                         std::to_string(entry->root.offset) + " is damaged: payload checksum mismatch");
        ++damaged;
        continue;
      }
      ASSERT_TRUE(p.ok()) << i << ": " << p.error().to_string();
      EXPECT_EQ(*p, payloads[i]) << i;
    }
    if (c.budget == 0) {
      // 40 frames give 80 read calls; nothing read is kept for the next read.
      EXPECT_EQ(layer.count(test::kReadCalls), ids.size() * 2);  // header and stored bytes, every time
      EXPECT_EQ(damaged > 0, c.damage_stored);
      // Each readable frame is decoded once; a damaged one is refused before its decode counts.
      EXPECT_EQ(e.payload_cache->decodes(), ids.size() - damaged);
    } else {
      // With room, every read is served from what the flush left in the cache: no read call and no
      // decode.
      EXPECT_EQ(layer.count(test::kReadCalls), 0u);
      EXPECT_EQ(e.payload_cache->decodes(), 0u);
    }
  }
}

// The frame catalog segment a commit writes is, byte for byte, the encoding
// of the changed rows as FrameDescs, whatever fields they carry.
TEST(FrameCommit, CatalogSegmentIsTheEncodingOfTheChangedRows) {
  FrameStore store;
  FileEngine& e = store.e();
  const Bytes payload = test::text_like_payload(3, 40);
  const Bytes metadata = {9, 8, 7};
  std::vector<FrameSpec> specs;
  specs.push_back(spec_of(1, payload));
  specs.push_back(spec_of(2, payload, metadata));
  FrameSpec timed = spec_of(1, payload);
  // A negative creation time and an explicit updated_at, so the encoding is tried on signed and
  // given times.
  timed.created_at = -5;
  timed.updated_at = 1000;
  specs.push_back(timed);
  FrameSpec reserved = spec_of(1, payload, metadata);
  reserved.reserved_u32_1 = 7;
  // 0 set explicitly, to see an explicit zero in a field encoded alike.
  reserved.reserved_u32_2 = 0;
  specs.push_back(reserved);
  std::vector<uint64_t> ids;
  for (const FrameSpec& spec : specs) {
    auto id = put_frame(e, spec);
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    ids.push_back(*id);
  }
  // A child with an empty payload whose parent is the first frame.
  FrameSpec child = spec_of(2, Bytes{});
  child.parent_frame_id = ids[0];
  child.role = FrameRole::Child;
  auto child_id = put_frame(e, child);
  ASSERT_TRUE(child_id.ok()) << child_id.error().to_string();
  ids.push_back(*child_id);
  // Deleted before the first commit, so the first catalog segment already carries a deleted row.
  ASSERT_TRUE(delete_frame(e, ids[1]).ok());

  // Two commits: the second changes an older row (a delete) and adds one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      ASSERT_TRUE(delete_frame(e, ids[2]).ok());
      auto id = put_frame(e, spec_of(1, payload, metadata));
      ASSERT_TRUE(id.ok());
      // The second commit's changed rows are only the newly deleted frame and the new one, so only
      // they are expected in its segment.
      ids = {ids[2], *id};
    }
    std::vector<FrameDesc> rows;
    for (uint64_t id : ids) rows.push_back(*frame_full(e, id));
    // The catalog root before this commit, which the expected encoding takes along with the rows.
    const std::optional<SegmentRef> before = CatalogTable<FrameDesc>::root(e.io.footer.body);
    auto committed = commit_and_refresh(e);
    ASSERT_TRUE(committed.ok()) << committed.error().to_string();
    // The rows as committed: payload references filled in by the flush.
    for (FrameDesc& row : rows) row = *frame_full(e, row.frame_id);
    const std::optional<SegmentRef> root = CatalogTable<FrameDesc>::root(e.io.footer.body);
    ASSERT_TRUE(root.has_value());
    auto stored = read_catalog_payload(e.fd, *root, SegmentType::FrameCatalog);
    ASSERT_TRUE(stored.ok()) << stored.error().to_string();
    auto want = FrameCatalogSegment::encode(before, rows);
    ASSERT_TRUE(want.ok()) << want.error().to_string();
    // Byte for byte: any change to field order or encoding of any row shows here.
    EXPECT_EQ(*stored, *want);
  }
}

TEST(FrameReads, PlainPayloadSegmentIsServedFromTheMapping) {
  FrameStore store;
  FileEngine& e = store.e();
  const Bytes payload = {1};
  auto id = put_frame(e, spec_of(1, payload));
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(flush_pending_payloads(e).ok());

  // A plain Payload segment of an earlier writer, mapped and registered.
  const Bytes stored = test::text_like_payload(9, 500);
  // An id of the test's choosing for a segment written outside the engine's flush.
  const uint64_t seg = 900;
  // Written through the descriptor with item count 2 and the stored bytes unencoded.
  auto ref = write_segment_bytes(e.fd, seg, SegmentType::Payload, 2, stored);
  ASSERT_TRUE(ref.ok());
  auto row = SegmentCatalogEntry::for_plain(seg, SegmentType::Payload, 2, stored, *ref);
  ASSERT_TRUE(row.ok());
  // Registering also adds the id to the dirty segments.
  e.segment_registry.registry().insert(*row, e.staging.dirty_segment_ids);
  auto mapping = mmap_readonly(e.fd);
  ASSERT_TRUE(mapping.ok());
  // Mapped after the write, so the mapping covers the new segment.
  e.io.mapping = *mapping;
  FrameDesc desc = *frame_full(e, *id);
  // Bytes 100..150 of the 500 stored.
  desc.payload_ref = PayloadRef{seg, 100, 50};
  e.catalog.tables.frames.upsert(desc);
  const Bytes want(stored.begin() + 100, stored.begin() + 150);

  {
    FaultLayer layer;
    auto p = frame_payload(e, *id);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    EXPECT_EQ(*p, want);
    // Served from the mapping: no read call, and the segment is recorded as verified.
    EXPECT_EQ(layer.count(test::kReadCalls), 0u);
    EXPECT_TRUE(e.verified_segments->contains(seg));
  }
  // Without a mapping that covers it, through the descriptor.
  e.io.mapping.reset();
  auto p = frame_payload(e, *id);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(*p, want);
  e.io.mapping = *mapping;

  // Offset UINT64_MAX wraps when the length is added and is a Format error; 400 + 101 = 501 passes
  // the 500-byte end and is an Integrity error.
  const std::vector<std::tuple<PayloadRef, ErrorKind, std::string>> refusals = {
      {PayloadRef{seg, UINT64_MAX, 2}, ErrorKind::Format, "payload ref range overflow"},
      {PayloadRef{seg, 400, 101}, ErrorKind::Integrity, "payload ref exceeds segment length"},
  };
  for (const auto& [bad, kind, message] : refusals) {
    desc.payload_ref = bad;
    e.catalog.tables.frames.upsert(desc);
    expect_error(frame_payload(e, *id), kind, message);
  }
  // 400 + 100 ends exactly at byte 500, which is allowed.
  desc.payload_ref = PayloadRef{seg, 400, 100};
  e.catalog.tables.frames.upsert(desc);
  auto last = frame_payload(e, *id);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, Bytes(stored.begin() + 400, stored.end()));
}

// Ids 1..3 get times 30, -5 and 30; the second is deleted; the answer follows the asked order, not
// id order.
TEST(FrameCreatedAt, LooksUpEachIdInOrder) {
  FrameStore store;
  FileEngine& e = store.e();
  const Bytes payload = {1};
  std::vector<uint64_t> ids;
  for (int64_t t : {30, -5, 30}) {
    FrameSpec spec = spec_of(1, payload);
    spec.created_at = t;
    auto id = put_frame(e, spec);
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  ASSERT_TRUE(delete_frame(e, ids[1]).ok());

  // An empty list gives an empty answer, not an error.
  auto none = frame_created_at(e, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  const std::vector<uint64_t> ask = {ids[2], ids[1], ids[0]};
  auto got = frame_created_at(e, ask);
  ASSERT_TRUE(got.ok());
  // A deleted frame still has its creation time.
  EXPECT_EQ(*got, (std::vector<std::pair<uint64_t, int64_t>>{{ids[2], 30}, {ids[1], -5}, {ids[0], 30}}));
  // The first unknown id fails the whole call; 4343 is never reached, so only 4242 is named.
  const std::vector<uint64_t> second_unknown = {ids[0], 4242, 4343};
  expect_error(frame_created_at(e, second_unknown), ErrorKind::Format, "frame_created_at: unknown frame_id 4242");
}

// --------------------------------------------------------- reference check

// The time entries a commit would leave for the engine's frames.
std::vector<TimeIndexEntry> committed_time_entries(const FileEngine& e) {
  // Active rows in the order a commit sorts them, so the cached index can be set as a commit would
  // leave it.
  std::vector<TimeIndexEntry> rows = active_time_index_rows(e.catalog.tables.frames);
  sort_time_index_rows(rows);
  return rows;
}

TEST(FrameReference, RandomPutsDeletesAndFlushesReadBackAsPut) {
  FrameStore store;
  FileEngine& e = store.e();
  // A fixed seed, so a failing run repeats exactly.
  std::mt19937_64 rng(20240611);
  // Metadata as a flag and bytes: GCC 12 at -O3 warns, wrongly, of an
  // uninitialised std::optional<Bytes> here.
  struct Model {
    Bytes payload;
    bool has_metadata = false;
    Bytes metadata;
    int64_t created_at = 0;
    uint32_t collection = 0;
    bool deleted = false;
    std::optional<Bytes> metadata_read() const { return has_metadata ? std::optional<Bytes>(metadata) : std::nullopt; }
  };
  // The expected state of every frame ever put, keyed by id; deleted frames stay in it and must
  // still read back.
  std::map<uint64_t, Model> model;
  // A put after which nothing is pending must have crossed 4 MiB and flushed everything, itself
  // included.
  size_t early_flushes = 0;

  auto check_all = [&] {
    for (const auto& [id, m] : model) {
      auto p = frame_payload(e, id);
      ASSERT_TRUE(p.ok()) << id << ": " << p.error().to_string();
      ASSERT_EQ(*p, m.payload) << id;
      auto md = read_metadata_ref(e, id);
      ASSERT_TRUE(md.ok()) << id << ": " << md.error().to_string();
      ASSERT_EQ(*md, m.metadata_read()) << id;
      auto row = frame_full(e, id);
      ASSERT_TRUE(row.ok());
      ASSERT_EQ(row->status, m.deleted ? FrameStatus::Deleted : FrameStatus::Active);
      ASSERT_EQ(row->created_at, m.created_at);
    }
  };

  for (int op = 0; op < 600; ++op) {
    const uint64_t r = rng();
    // 75 in 100 operations put (all of them while nothing is put yet), 22 delete and 3 flush.
    const uint64_t kind = r % 100;
    if (kind < 75 || model.empty()) {
      // Mostly small texts; now and then a large one, so that 4 MiB fill up.
      const size_t size = (r >> 8) % 20 == 0 ? 500000 + rng() % 1500000 : rng() % 3000;
      Model m;
      m.payload = test::text_like_payload(rng(), size);
      m.has_metadata = rng() % 3 != 0;
      if (m.has_metadata) m.metadata = test::text_like_payload(rng(), rng() % 24);
      // Creation times from -10 to 29.
      m.created_at = static_cast<int64_t>(rng() % 40) - 10;
      m.collection = 1 + static_cast<uint32_t>(rng() % 2);
      FrameSpec spec = spec_of(m.collection, m.payload);
      if (m.has_metadata) spec.metadata = ByteSpan(m.metadata);
      spec.created_at = m.created_at;
      auto id = put_frame(e, spec);
      ASSERT_TRUE(id.ok()) << id.error().to_string();
      if (e.staging.pending_payloads.empty()) ++early_flushes;
      model[*id] = std::move(m);
    } else if (kind < 97) {
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      Status s = delete_frame(e, it->first);
      // A frame already deleted is refused with the unknown active id message.
      if (it->second.deleted) {
        expect_error(s, ErrorKind::Format, "unknown active frame id: " + std::to_string(it->first));
      } else {
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        it->second.deleted = true;
      }
    } else {
      ASSERT_TRUE(flush_pending_payloads(e).ok());
    }
    // Every 300 operations, so reads are checked mid-run as well as at the end.
    if (op % 300 == 299) check_all();
  }
  EXPECT_GE(early_flushes, 2u);
  check_all();
  // After a final flush every frame reads from a segment; the model must still match.
  ASSERT_TRUE(flush_pending_payloads(e).ok());
  check_all();
  uint64_t deleted = 0;
  for (const auto& [id, m] : model) deleted += m.deleted;
  // The engine's deleted count equals the frames deleted in the model.
  EXPECT_EQ(e.catalog.deleted_frame_count, deleted);

  // The time index a commit would leave, and ranges over it.
  e.caches.time_index = committed_time_entries(e);
  const std::vector<TimeIndexEntry>& entries = e.caches.time_index;
  for (int q = 0; q < 300; ++q) {
    TimeRangeFilter f;
    // Bounds from -15 to 34, wider than the -10..29 of the creation times, so some ranges fall
    // past every frame.
    f.from = static_cast<int64_t>(rng() % 50) - 15;
    // Every fifth query is a single second; the others may have from above to and so be empty.
    f.to = q % 5 == 0 ? f.from : static_cast<int64_t>(rng() % 50) - 15;
    // A third of the queries filter by collection 1 to 3; 3 has no frames.
    if (q % 3 == 0) f.collection_id = 1 + static_cast<uint32_t>(rng() % 3);
    std::vector<uint64_t> want;
    for (const TimeIndexEntry& t : entries) {
      // Both ends inclusive and the index's order kept, which the engine's answer must match.
      if (t.created_at >= f.from && t.created_at <= f.to && (!f.collection_id || t.collection_id == *f.collection_id))
        want.push_back(t.frame_id);
    }
    ASSERT_EQ(frames_in_time_range(e, f), want) << f.from << ".." << f.to;
  }
}

TEST(FramesInTimeRange, EdgesOfTheRange) {
  FrameStore store;
  FileEngine& e = store.e();
  // An empty index gives nothing even for the widest range.
  EXPECT_TRUE(frames_in_time_range(e, {std::nullopt, INT64_MIN, INT64_MAX}).empty());
  // In these entries the first field is the frame id, the second the time compared with the range
  // and the fourth the collection.
  e.caches.time_index = {{5, 10, 10, 1}, {3, 20, 20, 2}, {4, 20, 21, 1}, {1, 30, 30, 1}};
  using Ids = std::vector<uint64_t>;
  // Both ends inclusive: frames 3 and 4 at 20 are found.
  EXPECT_EQ(frames_in_time_range(e, {std::nullopt, 20, 20}), (Ids{3, 4}));
  EXPECT_EQ(frames_in_time_range(e, {1u, 20, 20}), (Ids{4}));
  // A range with from above to is empty.
  EXPECT_EQ(frames_in_time_range(e, {std::nullopt, 21, 20}), Ids{});
  // Results come in index order, 5 3 4 1, not sorted by id.
  EXPECT_EQ(frames_in_time_range(e, {std::nullopt, INT64_MIN, INT64_MAX}), (Ids{5, 3, 4, 1}));
  // Only frame 3 is in collection 2 between 0 and 29.
  EXPECT_EQ(frames_in_time_range(e, {2u, 0, 29}), (Ids{3}));
  // A collection with no entries gives nothing.
  EXPECT_EQ(frames_in_time_range(e, {7u, INT64_MIN, INT64_MAX}), Ids{});
  // Frames put since the last commit are not in its index.
  const Bytes payload = {1};
  FrameSpec spec = spec_of(1, payload);
  spec.created_at = 20;
  ASSERT_TRUE(put_frame(e, spec).ok());
  // The frame just put at 20 is absent from the result until a commit rebuilds the index.
  EXPECT_EQ(frames_in_time_range(e, {std::nullopt, 20, 20}), (Ids{3, 4}));
}

}  // namespace
}  // namespace zorbet
