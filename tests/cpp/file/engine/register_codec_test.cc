// register_codec and codec_params: the CodecParams segment, its reference
// and digest, the refusals in order, a fault at every system call the
// registration makes, a writer of another description holding the slot, and
// the registered rows read back by an open.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/blake3/blake3.h"
#include "base/sys_io.h"
#include "file/engine/file_engine.h"
#include "file/engine/registration.h"
#include "file/engine/writer_slot_hold.h"
#include "file/store/byte_range_lock.h"
#include "file/store/segment_io.h"
#include "support/fault_layer.h"
#include "support/no_codec_staged.h"
#include "support/store_fixture.h"
#include "support/test_codec.h"
#include "support/two_engines.h"

namespace zorbet {
namespace {

using test::Call;
using test::expect_no_codec_staged;
using test::Fault;
using test::FaultLayer;
using test::ReopenableStore;
using test::TestCodecParams;

// Current length of the store file. Taken before a registration, it is the offset where that
// registration's segment is appended.
uint64_t size_of(const FileEngine& e) { return sys::file_size(e.fd).value(); }

CreateOptions with_mode(Durability mode) {
  CreateOptions o;
  o.durability = mode;
  return o;
}

// The digest a codec row carries, computed apart from the engine's helper.
Digest32 independent_digest(CodecFamily family, const Bytes& encoded) {
  // BLAKE3 over the family as four little-endian bytes, then the params version 1 as two
  // little-endian bytes, then the encoded parameters. Only the low byte of the family value is
  // written; the other three bytes are zero.
  Blake3Hasher h;
  const uint8_t family_le[4] = {static_cast<uint8_t>(family), 0, 0, 0};
  const uint8_t version_le[2] = {1, 0};
  h.update(family_le);
  h.update(version_le);
  h.update(encoded);
  return h.finalize();
}

TEST(RegisterCodec, SegmentReferenceAndDigest) {
  test::TestCodecDecoders decoders;
  ReopenableStore store;
  FileEngine& e = store.engine();
  const TestCodecParams params(CodecFamily::Upq, 6, {1, 2, 3});
  const Bytes encoded = params.encode().value();

  // The same parameters twice: two ids, two segments, equal payloads and
  // digests.
  std::vector<uint64_t> offsets;
  // The same parameters are registered twice. The file size before each call is recorded as the
  // offset where its segment should land.
  for (uint32_t want : {1u, 2u}) {
    offsets.push_back(size_of(e));
    ASSERT_EQ(register_codec(e, params).value(), want);
  }
  const auto& rows = e.catalog.tables.codecs.rows();
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const CodecDesc& row = rows[i];
    EXPECT_EQ(row.family, CodecFamily::Upq);
    EXPECT_EQ(row.params_version, 1);
    EXPECT_EQ(row.digest, independent_digest(CodecFamily::Upq, encoded));
    // Segment and codec ids both start at 1 here, so row i refers to segment i + 1. The stored
    // length is the payload plus 76 bytes, and the checksum is BLAKE3 of the payload.
    const SegmentRef expect_ref{i + 1, offsets[i], encoded.size() + 76, blake3(encoded)};
    EXPECT_EQ(row.params_ref, expect_ref);

    // The segment is read back through the row's reference, naming CodecParams as the type
    // expected there.
    auto seg = read_segment_at(e.fd, row.params_ref, SegmentType::CodecParams);
    ASSERT_TRUE(seg.ok()) << seg.error().to_string();
    EXPECT_EQ(seg->payload, encoded);
    EXPECT_EQ(seg->header.item_count, 1u);
    EXPECT_EQ(seg->header.compression, SegmentCompression::None);

    const SegmentCatalogEntry* entry = e.segment_registry.registry().find_entry(i + 1);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->segment_type, SegmentType::CodecParams);
    EXPECT_EQ(entry->root, expect_ref);
    EXPECT_EQ(entry->item_count, 1u);

    ASSERT_EQ(e.caches.codec_cache.count(row.id), 1u);
    EXPECT_EQ(e.caches.codec_cache.at(row.id)->dim(), 6u);
    EXPECT_EQ(e.caches.codec_cache.at(row.id)->family(), CodecFamily::Upq);

    // codec_params decodes the stored segment with the test decoders installed at the top of the
    // test.
    auto back = codec_params(e, row.id);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    const auto* fake = dynamic_cast<const TestCodecParams*>(back->get());
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->fam, CodecFamily::Upq);
    EXPECT_EQ(fake->dim, 6u);
    EXPECT_EQ(fake->extra, params.extra);
  }
  // Neither the id nor the offset enters the digest, so identical parameters give identical
  // digests.
  EXPECT_EQ(rows[0].digest, rows[1].digest);
  // Both registrations stay staged as dirty until a commit, and each released the writer slot it
  // took.
  EXPECT_EQ(e.staging.dirty_segment_ids, (SegmentIdSet{1, 2}));
  EXPECT_EQ(e.staging.dirty_codec_ids, (DirtyIds32{1, 2}));
  EXPECT_TRUE(e.staging.dirty);
  EXPECT_EQ(e.writer_slot.holds, 0u);
}

TEST(RegisterCodec, RefusalsInOrder) {
  TestCodecParams bad(CodecFamily::QamLloydMax, 8);
  bad.encode_error = Error::format("TestCodecParams: dimension must be even");
  const TestCodecParams good(CodecFamily::QamLloydMax, 8);
  struct Case {
    const char* name;
    const TestCodecParams* params;
    bool read_only;
    uint64_t segment_counter;
    uint32_t codec_counter;
    ErrorKind kind;
    std::string message;
    uint64_t segment_after;  // the counters afterwards: which ids were spent
    uint32_t codec_after;
  };
  // Order of the refusals: read-only first, then the encode, then the segment counter, then the
  // codec counter. When the segment counter passes and the codec counter fails, the segment
  // counter has already moved on (5 to 6), so one segment id is spent while the file stays the
  // same size.
  const Case cases[] = {
      {"read-only", &bad, true, 0, 0, ErrorKind::Unsupported, "file opened read-only", 0, 0},
      {"encode", &bad, false, 0, 0, ErrorKind::Format, "TestCodecParams: dimension must be even", 0, 0},
      {"encode before ids", &bad, false, 1, 1, ErrorKind::Format, "TestCodecParams: dimension must be even", 1, 1},
      {"next segment 0", &good, false, 0, UINT32_MAX, ErrorKind::Format, "next segment id must be non-zero", 0,
       UINT32_MAX},
      {"segments exhausted", &good, false, UINT64_MAX, 1, ErrorKind::Format, "segment id space exhausted", UINT64_MAX,
       1},
      {"next codec 0", &good, false, 5, 0, ErrorKind::Format, "next codec id must be non-zero", 6, 0},
      {"codecs exhausted", &good, false, 5, UINT32_MAX, ErrorKind::Format, "codec id space exhausted", 6, UINT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReopenableStore store;
    FileEngine& e = store.engine();
    e.io.writable = !c.read_only;
    // The counters are set directly to reach the zero and maximum edge values.
    e.catalog.ids.segment = c.segment_counter;
    e.catalog.ids.codec = c.codec_counter;
    // Nothing may be appended: the file size is compared again after the refused call.
    const uint64_t size = size_of(e);
    FaultLayer layer;
    auto got = register_codec(e, *c.params);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(e.catalog.ids.segment, c.segment_after);
    EXPECT_EQ(e.catalog.ids.codec, c.codec_after);
    EXPECT_EQ(size_of(e), size);
    // No write or sync call is made for any refusal, so each one is decided before the file is
    // touched.
    EXPECT_EQ(layer.count(test::kWriteCalls | test::kSyncCalls), 0u);
    expect_no_codec_staged(e);
  }
}

TEST(RegisterCodec, FailedEncodeDrawsNoSegmentId) {
  ReopenableStore store;
  FileEngine& e = store.engine();
  TestCodecParams bad(CodecFamily::Upq, 8);
  bad.encode_error = Error::format("TestCodecParams: refused");
  // The whole allocator is copied, so any id drawn by the failed encode would show up in the
  // comparison.
  const IdAllocator before = e.catalog.ids;
  FaultLayer layer;
  ASSERT_FALSE(register_codec(e, bad).ok());
  EXPECT_EQ(e.catalog.ids, before);
  // Not even the writer slot was asked for.
  EXPECT_EQ(layer.count(Call::FcntlLock), 0u);
  // The next registration takes the first ids.
  EXPECT_EQ(register_codec(e, TestCodecParams(CodecFamily::Upq, 8)).value(), 1u);
  EXPECT_EQ(e.catalog.tables.codecs.rows()[0].params_ref.segment_id, 1u);
}

// A build failure comes after the row and its segment are staged. The row and its dirty ids
// remain, but the codec cache stays empty.
TEST(RegisterCodec, FailedBuildKeepsTheRowWithoutACodec) {
  ReopenableStore store;
  FileEngine& e = store.engine();
  TestCodecParams params(CodecFamily::QamLloydMax, 8);
  params.build_fails = true;
  auto got = register_codec(e, params);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), Error::format(TestCodecParams::kBuildFailure));
  ASSERT_EQ(e.catalog.tables.codecs.size(), 1u);
  EXPECT_EQ(e.staging.dirty_codec_ids, DirtyIds32{1});
  EXPECT_EQ(e.staging.dirty_segment_ids, SegmentIdSet{1});
  EXPECT_TRUE(e.caches.codec_cache.empty());
}

TEST(RegisterCodec, CodecParamsRefusals) {
  ReopenableStore store;
  FileEngine& e = store.engine();
  ASSERT_TRUE(register_codec(e, TestCodecParams(CodecFamily::QamLloydMax, 8)).ok());

  // Id 9 was never registered; only id 1 exists.
  auto unknown = codec_params(e, 9);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), Error::format("codec_params: unknown codec 9"));
  // Without a decoder for the family the parameters cannot be read.
  const CodecParamsDecoders none{};
  ScopedCodecParamsDecoders no_decoders(none);
  auto undecoded = codec_params(e, 1);
  ASSERT_FALSE(undecoded.ok());
  EXPECT_EQ(undecoded.error(), Error::unsupported("vector codecs are not built in this version"));
  // The read checks the segment against the row's reference.
  e.catalog.tables.codecs.find_mut(1)->params_ref.checksum[0] ^= 1;
  // With decoders back in place, the read gets past decoding and fails on the altered checksum
  // instead.
  test::TestCodecDecoders decoders;
  auto damaged = codec_params(e, 1);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error(), Error::integrity("segment root checksum mismatch"));
}

TEST(RegisterCodec, SyncsOncePerDurabilityMode) {
  struct Case {
    Durability mode;
    uint64_t fsyncs;
  };
  // SyncAll and FullSync each make one fsync per registration and Buffered makes none; no mode
  // syncs the directory.
  for (const Case& c : {Case{Durability::SyncAll, 1}, Case{Durability::FullSync, 1}, Case{Durability::Buffered, 0}}) {
    SCOPED_TRACE(durability_name(c.mode));
    ReopenableStore store(with_mode(c.mode));
    FaultLayer layer;
    ASSERT_TRUE(register_codec(store.engine(), TestCodecParams(CodecFamily::Upq, 4)).ok());
    EXPECT_EQ(layer.count(Call::Fsync), c.fsyncs);
    EXPECT_EQ(layer.count(Call::FsyncDir), 0u);
    // The byte-192 lock is taken and let go once each.
    EXPECT_EQ(layer.count(Call::FcntlLock), 2u);
  }
}

// ------------------------------------------------------------ faults

// One fault at one system call of a registration.
struct Injection {
  Call call;
  uint64_t nth;  // among the calls of that kind
  Fault fault;
  // Names the call, its index and the fault, for SCOPED_TRACE.
  std::string label;
};

// Every call the registration makes (but getpid), each met with every fault
// that fits its kind.
std::vector<Injection> injections_for(const std::vector<test::CallRecord>& calls) {
  // Every recorded call except getpid gets EIO and EINTR. A write also gets ENOSPC, a short write
  // of 5 bytes and a write of 0 bytes. A log of one write and one fsync therefore yields 5 + 2 = 7
  // injections.
  std::vector<Injection> out;
  std::map<Call, uint64_t> seen;
  for (const test::CallRecord& r : calls) {
    if (r.call == Call::Getpid) continue;
    // Numbers the first call of each kind 0, the second 1, and so on.
    const uint64_t nth = seen[r.call]++;
    const std::string at = std::string(test::call_name(r.call)) + " #" + std::to_string(nth);
    out.push_back({r.call, nth, Fault::fail(EIO), at + " EIO"});
    out.push_back({r.call, nth, Fault::interrupt(), at + " EINTR"});
    if (r.call == Call::Write) {
      out.push_back({r.call, nth, Fault::fail(ENOSPC), at + " ENOSPC"});
      out.push_back({r.call, nth, Fault::limit(5), at + " short"});
      out.push_back({r.call, nth, Fault::limit(0), at + " no progress"});
    }
  }
  return out;
}

TEST(RegisterCodec, FaultAtEverySystemCall) {
  test::TestCodecDecoders decoders;
  const TestCodecParams params(CodecFamily::QamLloydMax, 8, Bytes(40, 7));

  // A clean run under SyncAll records the calls one registration makes. Every injection then
  // replays against a fresh store in the same mode.
  std::vector<test::CallRecord> calls;
  {
    ReopenableStore store(with_mode(Durability::SyncAll));
    FaultLayer layer;
    ASSERT_TRUE(register_codec(store.engine(), params).ok());
    calls = layer.log();
  }
  const std::vector<Injection> injections = injections_for(calls);
  // At least 20 injections are required, so a log that recorded too few calls fails here rather
  // than testing little.
  ASSERT_GE(injections.size(), 20u);

  for (const Injection& inj : injections) {
    SCOPED_TRACE(inj.label);
    ReopenableStore store(with_mode(Durability::SyncAll));
    FileEngine& e = store.engine();
    const uint64_t size = size_of(e);
    Result<uint32_t> got = Error::other("not run");
    {
      // The layer ends with the registration, so the checks below run without faults.
      FaultLayer layer;
      layer.at(inj.call, inj.nth, inj.fault);
      got = register_codec(e, params);
    }
    // Interrupted calls that the engine repeats, and a short write that it
    // continues, succeed.
    const bool retried = inj.fault.action() == Fault::Action::Limit ? inj.fault.value() > 0
                         : inj.fault.value() == EINTR
                             ? inj.call == Call::Write || inj.call == Call::Fsync || inj.call == Call::FcntlLock
                             : false;
    // A short write that made progress, and EINTR on write, fsync or the lock call, must end in
    // success. Every other fault may succeed or fail, and both outcomes are checked below.
    if (retried) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
    }
    // On success there is exactly one row, its segment sits at the file's former end with the
    // right payload, a codec is built and the slot is released.
    if (got.ok()) {
      ASSERT_EQ(e.catalog.tables.codecs.size(), 1u);
      const CodecDesc& row = e.catalog.tables.codecs.rows()[0];
      EXPECT_EQ(row.params_ref.offset, size);
      auto seg = read_segment_at(e.fd, row.params_ref, SegmentType::CodecParams);
      ASSERT_TRUE(seg.ok()) << seg.error().to_string();
      EXPECT_EQ(seg->payload, params.encode().value());
      EXPECT_EQ(e.caches.codec_cache.size(), 1u);
      EXPECT_EQ(e.writer_slot.holds, 0u);
      continue;
    }
    // Nothing refers to the segment that failed: no row, no registry entry,
    // no dirty id, no cache entry; the slot is let go.
    expect_no_codec_staged(e);
    // Only a failed fsync latches; a failure of any other call leaves the latch clear.
    const bool sync_failed = inj.call == Call::Fsync;
    EXPECT_EQ(e.sync_latch.failed(), sync_failed);
    if (sync_failed) {
      // After a failed sync every mutator is refused with the latch's error.
      const Error latched = e.sync_latch.check().error();
      // The failing call itself reports the raw I/O error; only later calls get the latch's own
      // message.
      EXPECT_EQ(got.error(), Error::io(EIO));
      EXPECT_EQ(create_collection(e, "c").error(), latched);
      EXPECT_EQ(create_collection_at(e, "c", 1).error(), latched);
      EXPECT_EQ(register_analyzer(e, AnalyzerDesc::english(0)).error(), latched);
      EXPECT_EQ(register_field_schema(e, FieldSchemaDesc::single_body(0)).error(), latched);
      EXPECT_EQ(register_retrieval_profile(e, RetrievalProfileDesc::default_bm25(0)).error(), latched);
      EXPECT_EQ(register_text_space(e, TextSpaceDesc{}).error(), latched);
      EXPECT_EQ(register_codec(e, params).error(), latched);
      EXPECT_EQ(register_embedding_space(e, EmbeddingSpaceDesc{}).error(), latched);
      // The refused create_collection calls added no collection.
      EXPECT_TRUE(e.catalog.tables.collections.empty());
      continue;
    }
    // Otherwise the engine goes on: the next registration lands whole after
    // whatever the failed one left, and only its segment is referenced.
    const uint64_t spent = e.catalog.ids.segment;
    auto next = register_codec(e, params);
    ASSERT_TRUE(next.ok()) << next.error().to_string();
    ASSERT_EQ(e.catalog.tables.codecs.size(), 1u);
    const SegmentRef& ref = e.catalog.tables.codecs.rows()[0].params_ref;
    EXPECT_EQ(ref.segment_id, spent);
    // A single registry entry: the failed attempt's segment was not registered.
    EXPECT_EQ(e.segment_registry.registry().entries().size(), 1u);
    EXPECT_EQ(e.staging.dirty_segment_ids, SegmentIdSet{spent});
    EXPECT_TRUE(read_segment_at(e.fd, ref, SegmentType::CodecParams).ok());
  }
}

// ------------------------------------------------------------ contention

using TwoWriters = test::TwoEngines;

// b holds the writer slot, so a's registration backs off and then gives up as busy.
TEST_F(TwoWriters, CodecWhileTheOtherHoldsTheSlotIsBusyAndWritesNothing) {
  FileEngine& a = a_->engine();
  FileEngine& b = b_->engine();
  auto held = WriterSlotHold::acquire(b);
  ASSERT_TRUE(held.ok()) << held.error().to_string();

  const IdAllocator ids = a.catalog.ids;
  const uint64_t size = size_of(a);
  FaultLayer layer;
  auto got = register_codec(a, TestCodecParams(CodecFamily::Upq, 8));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), Error::busy("writer slot lock contended past max attempts"));
  // The commit's backoff, then nothing written and no id spent.
  ASSERT_EQ(sleeps_a_.size(), static_cast<size_t>(kWriterSlotMaxAttempts));
  for (size_t i = 0; i < sleeps_a_.size(); ++i) ASSERT_EQ(sleeps_a_[i], writer_slot_backoff_micros(int(i))) << i;
  EXPECT_EQ(layer.count(test::kWriteCalls | test::kSyncCalls), 0u);
  EXPECT_EQ(size_of(a), size);
  // No id is spent, no row is added, nothing is staged and no hold is left over.
  EXPECT_EQ(a.catalog.ids, ids);
  EXPECT_TRUE(a.catalog.tables.codecs.empty());
  EXPECT_FALSE(a.staging.dirty);
  EXPECT_EQ(a.writer_slot.holds, 0u);

  // Once the other writer lets go, the registration goes through; while it
  // runs the slot is taken, and afterwards free again.
  ASSERT_TRUE(held->release().ok());
  // Cleared so the second run's sleeps are seen alone. None at all means the slot was taken on the
  // first attempt.
  sleeps_a_.clear();
  ASSERT_EQ(register_codec(a, TestCodecParams(CodecFamily::Upq, 8)).value(), 1u);
  EXPECT_TRUE(sleeps_a_.empty());
  // The segment lands at the size taken before the busy attempt, so that attempt appended nothing.
  EXPECT_EQ(a.catalog.tables.codecs.rows()[0].params_ref.offset, size);
  // b can take the lock byte, so a let go of the slot. b releases the byte again at once.
  auto probe = try_lock_byte(b.fd, kWriterLockByteOffset, b.owner);
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(*probe, LockAttempt::Acquired);
  ASSERT_TRUE(unlock_byte(b.fd, kWriterLockByteOffset, b.owner).ok());
}

TEST_F(TwoWriters, CodecInsideAnOuterHoldKeepsIt) {
  // A registration made while the engine already holds the slot (a commit
  // that registers its calibrated codec) neither takes nor drops the lock.
  FileEngine& a = a_->engine();
  FileEngine& b = b_->engine();
  auto outer = WriterSlotHold::acquire(a);
  ASSERT_TRUE(outer.ok());
  FaultLayer layer;
  ASSERT_TRUE(register_codec(a, TestCodecParams(CodecFamily::Upq, 8)).ok());
  // No lock call at all: the registration reused the outer hold, whose count is still 1
  // afterwards.
  EXPECT_EQ(layer.count(Call::FcntlLock), 0u);
  EXPECT_EQ(a.writer_slot.holds, 1u);
  layer.clear_log();
  // b finds the byte contended, so the slot is still held by a after the registration.
  auto probe = try_lock_byte(b.fd, kWriterLockByteOffset, b.owner);
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(*probe, LockAttempt::Contended);
  ASSERT_TRUE(outer->release().ok());
}

}  // namespace
}  // namespace zorbet
